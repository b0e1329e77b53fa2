/*
 * Starts programs with fork and execvp, without a shell. Run feeds a string to the child's stdin
 * through a pipe, appends stdout and stderr to a log, and waits for the exit code. Spawn leaves
 * the child running with stdin on /dev/null, stdout on a new pipe whose read end goes to the
 * caller, and stderr on the log. Descriptors are made with O_CLOEXEC, so of these only those
 * dup2'd onto 0, 1 and 2 survive exec, and the parent closes its copies of the child's ends.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace Vireo {
namespace Test {

namespace {

// The pointers borrow from args, so args must outlive the returned vector; the trailing null ends
// the list as execvp requires.
std::vector<char*> ArgvOf(const std::vector<std::string>& args) {
    std::vector<char*> out;
    for (const auto& a : args) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Between fork and exec only async-signal-safe calls are made.
[[noreturn]] void ExecChild(std::vector<char*>& argv, int stdinFd, int stdoutFd, int logFd) {
    // A dup2 copy does not carry FD_CLOEXEC, which is why these three survive exec while the
    // originals close; a negative descriptor leaves that stream as inherited.
    if (stdinFd >= 0) ::dup2(stdinFd, 0);
    if (stdoutFd >= 0) ::dup2(stdoutFd, 1);
    if (logFd >= 0) ::dup2(logFd, 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

}  // namespace

int ChildProcess::Run(const std::vector<std::string>& args, const std::string& input,
                      const std::string& logPath) {
    auto argv = ArgvOf(args);
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    // The child never returns here: exec replaces it or _exit(127) ends it, which Run then reports
    // as exit code 127.
    if (pid == 0) ExecChild(argv, in[0], logFd, logFd);
    ::close(in[0]);
    if (logFd >= 0) ::close(logFd);
    if (pid < 0) {
        ::close(in[1]);
        return -1;
    }
    // write may take only part of the input; the loop resumes after EINTR and stops on other
    // errors, and closing in[1] afterwards gives the child end of file.
    std::size_t done = 0;
    while (done < input.size()) {
        const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += std::size_t(n);
    }
    ::close(in[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t ChildProcess::Spawn(const std::vector<std::string>& args, int& stdoutFd,
                          const std::string& logPath) {
    auto argv = ArgvOf(args);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) ExecChild(argv, nullFd, out[1], logFd);
    ::close(out[1]);
    if (logFd >= 0) ::close(logFd);
    if (nullFd >= 0) ::close(nullFd);
    if (pid < 0) {
        ::close(out[0]);
        return -1;
    }
    // The caller now owns this read end and must close it.
    stdoutFd = out[0];
    return pid;
}

}  // namespace Test
}  // namespace Vireo
