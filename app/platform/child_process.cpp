/*
 * Starts a program through posix_spawnp with standard input and standard error on /dev/null and
 * standard output on the caller's descriptor or /dev/null, then tracks it by pid. TryWait and Wait
 * both end in Reaped, which turns the wait status into the exit code and sets the pid to -1.
 * Detach hands the pid to a background thread instead, and the destructor kills and reaps a child
 * that is still owned.
 */
#include "platform/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace Vireo::Platform {

CChildProcess::~CChildProcess() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        Wait();
    }
}

int CChildProcess::Start(const std::vector<std::string>& argv, int stdoutFd) {
    if (argv.empty() || argv[0].empty() || m_pid > 0) return EINVAL;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers point into the caller's strings, which stay alive until posix_spawnp returns;
    // the trailing null ends the array as spawn requires.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
    int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) {
        rc = stdoutFd >= 0 ? posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO)
                           : posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                                              O_WRONLY, 0);
    }
    if (rc == 0) {
        rc = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    if (rc == 0) rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    // Reached whenever init succeeded, whether an earlier action or the spawn itself failed.
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return rc;
    m_pid = pid;
    m_exitCode = 0;
    return 0;
}

void CChildProcess::Reaped(int status) {
    if (WIFEXITED(status)) {
        m_exitCode = static_cast<std::uint32_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        // For example, a child ended by SIGKILL (9) gives 137.
        m_exitCode = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    }
    m_pid = -1;
}

bool CChildProcess::TryWait() {
    if (m_pid <= 0) return true;
    int status = 0;
    pid_t rc;
    do {
        rc = waitpid(m_pid, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return false;
    if (rc < 0) {
        // Reaped elsewhere (or never ours): nothing is left to wait for.
        m_pid = -1;
        return true;
    }
    Reaped(status);
    return true;
}

void CChildProcess::Wait() {
    if (m_pid <= 0) return;
    int status = 0;
    pid_t rc;
    do {
        rc = waitpid(m_pid, &status, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        m_pid = -1;
        return;
    }
    Reaped(status);
}

void CChildProcess::Detach() {
    if (m_pid <= 0) return;
    pid_t pid = m_pid;
    m_pid = -1;
    std::thread([pid] {
        int status = 0;
        // Retries only on EINTR; any result or other error ends the thread, so the child is reaped
        // without anyone keeping its pid.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace Vireo::Platform
