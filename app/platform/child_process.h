#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Vireo::Platform {

/// A program started without a shell: argv[0] is looked up on the search path and every
/// argument reaches the program as it is, so no text of the caller's can change what runs.
/// Standard input and standard error are /dev/null; standard output is the descriptor the
/// caller gives, or /dev/null.
///
/// Threads: one thread owns the object. A child that is still running when the object goes is
/// killed and reaped, so no zombie outlives its owner, unless it was handed to Detach.
class CChildProcess final {
public:
    CChildProcess() = default;
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    /// 0 when the program started, else the system's error number (ENOENT, 2, for a program
    /// that is not found).
    int Start(const std::vector<std::string>& argv, int stdoutFd = -1);
    /// Without blocking: true once the child has ended (its exit code is then known).
    bool TryWait();
    /// Blocks until the child has ended.
    void Wait();
    bool Running() const { return m_pid > 0; }
    /// The exit status, or 128 + the signal number for a child ended by a signal.
    std::uint32_t ExitCode() const { return m_exitCode; }
    /// Lets the child run on by itself; a detached thread reaps it when it ends.
    void Detach();

private:
    void Reaped(int status);

    pid_t m_pid = -1;
    std::uint32_t m_exitCode = 0;
};

}  // namespace Vireo::Platform
