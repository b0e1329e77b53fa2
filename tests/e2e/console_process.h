#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

/// A console program started by a test, its standard output read line by line (standard error
/// goes to a log file). The destructor ends it (SIGTERM, then SIGKILL) and reaps it.
class ConsoleProcess final {
public:
    ConsoleProcess(const std::vector<std::string>& argv, const std::string& logPath);
    ~ConsoleProcess();
    ConsoleProcess(const ConsoleProcess&) = delete;
    ConsoleProcess& operator=(const ConsoleProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    /// Reads lines until one contains needle; false when the time passes or output ends.
    /// Every line read is kept in Output().
    bool WaitForLine(const std::string& needle, std::chrono::seconds limit,
                     std::string* line = nullptr);
    const std::string& Output() const { return m_output; }
    /// Sends sig and waits for the exit: the exit code, or -1 when it had to be killed.
    int Stop(int sig, std::chrono::seconds limit);
    /// Waits for the program to end by itself: the exit code, or -1 on time-out or a signal.
    int WaitExit(std::chrono::seconds limit);

private:
    pid_t m_pid = -1;
    int m_stdout = -1;
    std::string m_pending;
    std::string m_output;
};
