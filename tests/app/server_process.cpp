/*
 * Runs helper programs for tests through posix_spawnp, with no shell. Start makes a few tries,
 * each with a port the kernel just released: it lets the caller's Prepare write the configuration
 * and return a command, spawns it, then polls every 20 ms. Polling stops when the port accepts a
 * connection, the child exits or the start timeout passes. Stop sends SIGTERM, escalates to
 * SIGKILL after its own timeout and reaps the child. Run waits for a command to exit, with its
 * output sent to /dev/null.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace AppTest {

namespace {

using Clock = std::chrono::steady_clock;

// The machine may be loaded: a server gets this long to open its port.
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(10);
// Attempts Start makes before giving up; each attempt gets a new port.
constexpr int kTries = 3;

sockaddr_in Loopback(unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

/// Whether the child has ended; reaps it if so.
bool Ended(pid_t pid) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so only a reaped child counts as
    // ended.
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

CServerProcess::~CServerProcess() { Stop(); }

unsigned short CServerProcess::FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // Binding to port 0 lets the kernel choose the port, and getsockname reads which one it chose.
    // The socket is closed before returning, so the port is free but not reserved, and another
    // process can take it before the server binds.
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof(addr);
    unsigned short port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

bool CServerProcess::Accepts(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in addr = Loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

int CServerProcess::Run(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // argv points into `command`'s strings, which outlive the spawn; stdout and stderr go to
    // /dev/null while stdin is inherited.
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    // A child ended by a signal yields -1, the same as a failed spawn.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool CServerProcess::Start(Prepare prepare, void* context) {
    for (int attempt = 0; attempt < kTries; ++attempt) {
        // Ends the previous try's child, if any, before m_pid is reused.
        Stop();
        m_port = FreeLoopbackPort();
        if (m_port == 0) {
            m_failure = "no free loopback port";
            continue;
        }
        const std::vector<std::string> command = prepare(m_port, context);
        std::vector<char*> argv;
        for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            m_failure = "cannot start " + command.front();
            // A spawn failure returns at once, skipping the remaining tries.
            return false;
        }
        m_pid = pid;
        const auto deadline = Clock::now() + kStartTimeout;
        while (Clock::now() < deadline) {
            if (Accepts(m_port)) return true;
            if (Ended(m_pid)) {
                // Most likely the port was taken between our probe and the server's bind.
                m_pid = -1;
                m_failure = command.front() + " ended before it listened";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Still set only when the deadline passed with the child alive; the next try's Stop, or
        // the one after the loop, kills it.
        if (m_pid != -1) m_failure = command.front() + " did not listen in time";
    }
    Stop();
    return false;
}

void CServerProcess::Stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    const auto deadline = Clock::now() + kStopTimeout;
    while (!Ended(m_pid)) {
        if (Clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
}

}  // namespace AppTest
