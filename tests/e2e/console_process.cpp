/*
 * Runs a console program as a child whose standard output is read through the m_stdout descriptor.
 * WaitForLine splits that output into lines, keeping an unfinished line in m_pending and every
 * finished one in m_output. WaitExit reaps the child by polling; Stop signals it, waits, and kills
 * and reaps it if the time passes. The destructor calls Stop with SIGTERM when the child has not
 * been reaped yet.
 */
#include "console_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "child_process.h"

ConsoleProcess::ConsoleProcess(const std::vector<std::string>& argv, const std::string& logPath) {
    m_pid = Vireo::Test::ChildProcess::Spawn(argv, m_stdout, logPath);
}

ConsoleProcess::~ConsoleProcess() {
    if (m_pid > 0) Stop(SIGTERM, std::chrono::seconds(15));
    if (m_stdout >= 0) close(m_stdout);
}

bool ConsoleProcess::WaitForLine(const std::string& needle, std::chrono::seconds limit,
                                 std::string* line) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Lines already buffered are checked before any new read, so a line read in an earlier
        // call is found without waiting. An empty needle matches the first complete line.
        for (auto nl = m_pending.find('\n'); nl != std::string::npos; nl = m_pending.find('\n')) {
            const std::string one = m_pending.substr(0, nl);
            m_pending.erase(0, nl + 1);
            m_output += one + "\n";
            if (one.find(needle) != std::string::npos) {
                if (line) *line = one;
                return true;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || m_stdout < 0) return false;
        pollfd p{m_stdout, POLLIN, 0};
        // A poll time-out or interruption just loops; the deadline check above ends the wait.
        if (poll(&p, 1, int(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(m_stdout, buf, sizeof buf);
        // End of output gives false; a last line without a newline is never checked.
        if (n <= 0) return false;
        m_pending.append(buf, std::size_t(n));
    }
}

int ConsoleProcess::WaitExit(std::chrono::seconds limit) {
    if (m_pid <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // Checks every 20 ms without blocking. On time-out m_pid is kept, so Stop can still kill the
    // child.
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_pid = -1;
    // A child ended by a signal also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ConsoleProcess::Stop(int sig, std::chrono::seconds limit) {
    if (m_pid <= 0) return -1;
    kill(m_pid, sig);
    const int code = WaitExit(limit);
    // m_pid is still set only when WaitExit timed out; SIGKILL and a blocking waitpid then make
    // sure the child is reaped, and -1 is returned.
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    return code;
}
