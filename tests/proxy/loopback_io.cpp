/*
 * Socket, timing and file helpers shared by the relay tests, all on IPv4 loopback. The socket
 * helpers work on raw descriptors and report failure as -1, false, 0 or a short string, never by
 * throwing. Timed waits measure the time left from a fixed steady-clock deadline, so retries after
 * EINTR do not stretch the total. ThreadCount reads /proc/self/task and so needs Linux.
 */
#include "loopback_io.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace RelayTest {

namespace {

sockaddr_in Loopback(unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The result is clamped to 0 because a negative poll timeout would mean waiting forever; an
    // expired deadline makes poll return at once.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// Binds to port 0, reads back the port the kernel chose and closes the socket, so the port is free
// only until something else takes it. Returns 0 if socket, bind or getsockname fails.
unsigned short FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr = Loopback(0);
    socklen_t length = sizeof addr;
    unsigned short port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

int ConnectLoopback(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr = Loopback(port);
    // A refused connection gives -1, which the tests use to show that nothing listens on the port.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAllFd(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the process. A return of 0 also counts as failure, so the loop cannot
        // spin.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Returns fewer than size bytes on timeout, poll error, receive error or peer close. Each read is
// capped at the bytes still wanted, so nothing past size is taken from the socket.
std::string RecvExact(int fd, std::size_t size, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string data;
    char buf[16384];
    while (data.size() < size) {
        pollfd entry{fd, POLLIN, 0};
        const int rc = ::poll(&entry, 1, RemainingMs(deadline));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, size - data.size()), 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

// Reads and discards data until recv gives 0 (orderly close) or an error, then returns true; it
// returns false only when the deadline passes with the peer still open.
bool WaitPeerEnd(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[16384];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const int rc = ::poll(&entry, 1, RemainingMs(deadline));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
}

bool StaysSilent(int fd, std::chrono::milliseconds timeout) {
    pollfd entry{fd, POLLIN, 0};
    // True only when nothing becomes readable in time. A closed peer counts as readable and so as
    // not silent.
    return ::poll(&entry, 1, static_cast<int>(timeout.count())) == 0;
}

// Checks the condition every 20 ms, and once more after the deadline, so a change that arrives
// just at the end still counts.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int ThreadCount() {
    int count = 0;
    // Each entry that does not start with a dot is one thread of this process; the count is 0 if
    // the directory cannot be opened.
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
    }
    return count;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts the lines that contain needle anywhere, not only lines that equal it.
int CountLines(const std::string& text, const std::string& needle) {
    std::istringstream in(text);
    int count = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) ++count;
    }
    return count;
}

// Uses TMPDIR when it is set and /tmp otherwise. mkdtemp needs a writable buffer, hence the copy
// into a vector. Returns an empty string on failure.
std::string MakeTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/relay-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return ::mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : std::string();
}

}  // namespace RelayTest
