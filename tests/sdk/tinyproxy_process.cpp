/*
 * Starts a real tinyproxy child process for the SDK tests. The constructor makes a private
 * directory under /tmp, then makes up to five attempts, each of which picks a free loopback port,
 * writes a configuration file into that directory, spawns the proxy in the foreground and polls
 * until it accepts a connection or exits. The state these methods share is m_pid: it is positive
 * only while a started child is running, and Stop, or a child found to have exited, sets it back
 * to -1. IsRunning reads m_pid. The destructor stops the child before it removes the configuration
 * file, the log file and the directory.
 */
#include "tinyproxy_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

extern char** environ;

namespace {

// Five attempts cover the race in FreePort, and each attempt waits for readiness for at most
// fifteen seconds.
constexpr int kStartAttempts = 5;
constexpr auto kReadyTimeout = std::chrono::seconds(15);

// tinyproxy cannot listen on port 0, so borrow a free port from the kernel. Another process
// may take it before tinyproxy binds; the caller retries with a new port when that happens.
std::uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A return of 0 means no port was found, and TryStart treats that as a failed attempt.
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// A successful blocking connect to the loopback port counts as ready. The probe socket is closed
// at once.
bool Accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

CTinyproxyProcess::CTinyproxyProcess(std::uint16_t connectPort, const std::string& user,
                                     const std::string& password) {
    char dirTemplate[] = "/tmp/vireo-tinyproxy-XXXXXX";
    // If mkdtemp fails, m_dir stays empty and no attempt is made. IsRunning is then false, and the
    // destructor has no files to remove.
    if (!::mkdtemp(dirTemplate)) return;
    m_dir = dirTemplate;
    // The loop ends after the first success, because a successful TryStart leaves m_pid positive.
    for (int attempt = 0; attempt < kStartAttempts && !IsRunning(); ++attempt)
        TryStart(connectPort, user, password);
}

CTinyproxyProcess::~CTinyproxyProcess() {
    // The child is stopped before its log file and directory are removed.
    Stop();
    if (!m_dir.empty()) {
        std::remove((m_dir + "/tinyproxy.conf").c_str());
        std::remove((m_dir + "/tinyproxy.log").c_str());
        ::rmdir(m_dir.c_str());
    }
}

bool CTinyproxyProcess::TryStart(std::uint16_t connectPort, const std::string& user,
                                 const std::string& password) {
    const std::uint16_t port = FreePort();
    if (port == 0) return false;
    const std::string conf = m_dir + "/tinyproxy.conf";
    {
        // trunc lets a retry overwrite the previous attempt's file with the new port. Closing the
        // stream at the end of the block flushes the file before the child reads it.
        std::ofstream out(conf, std::ios::trunc);
        out << "Port " << port << "\nListen 127.0.0.1\nTimeout 120\nMaxClients 50\n"
            << "LogLevel Info\nLogFile \"" << m_dir << "/tinyproxy.log\"\n"
            << "Allow 127.0.0.1\n"
            // Without this CONNECT is limited to the HTTPS ports.
            << "ConnectPort " << connectPort << "\n";
        // The BasicAuth line is written only for a non-empty user, so an empty user gives a proxy
        // with no authentication.
        if (!user.empty()) out << "BasicAuth " << user << " " << password << "\n";
    }
    std::string program = "/usr/bin/tinyproxy";
    std::string foreground = "-d";
    std::string configFlag = "-c";
    // posix_spawn takes non-const char* arguments, so each literal is held in a mutable
    // std::string.
    char* argv[] = {&program[0], &foreground[0], &configFlag[0], const_cast<char*>(conf.c_str()),
                    nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout and stderr go to /dev/null, while its own messages go to the LogFile
    // named in the configuration.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // When the spawn fails, m_pid is left unchanged and the attempt counts as failed.
    if (rc != 0) return false;
    m_pid = pid;

    // Ready when it accepts a connection; gone when it exited (its port was taken).
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // With WNOHANG, waitpid returns the pid only once the child has exited. That also reaps
        // the child, and m_pid is cleared so that Stop will not signal it.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        if (Accepts(port)) {
            m_port = port;
            return true;
        }
        // Polling every 20 ms gives at most about 750 checks within the 15 s deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On a timeout the child is killed and reaped, so the next attempt starts with no child
    // running.
    Stop();
    return false;
}

void CTinyproxyProcess::Stop() {
    // Because of this guard, a second call, or a call after the child was reaped, does nothing.
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}
