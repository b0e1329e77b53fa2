#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace Vireo {
namespace Test {

/// Runs programs for the fixtures without a shell: arguments go to execvp as they are.
class ChildProcess final {
public:
    /// Runs argv to its end with stdin fed from `input`, stdout and stderr appended to logPath;
    /// the exit code, or -1 when it could not run or died of a signal.
    static int Run(const std::vector<std::string>& argv, const std::string& input,
                   const std::string& logPath);
    /// Starts argv with stdout on a new pipe (its read end goes to stdoutFd) and stderr appended
    /// to logPath; the child's pid, or -1.
    static pid_t Spawn(const std::vector<std::string>& argv, int& stdoutFd,
                       const std::string& logPath);
};

}  // namespace Test
}  // namespace Vireo
