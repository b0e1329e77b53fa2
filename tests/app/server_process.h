#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace AppTest {

/// A server program from the system's packages (nginx, tinyproxy) run by a test in the
/// foreground on 127.0.0.1. Start picks a free loopback port, lets the caller write the
/// program's configuration for it, starts the program without a shell and waits until the port
/// accepts connections; a port taken in between by someone else makes it try again with another.
/// The destructor stops the program (SIGTERM, then SIGKILL) and reaps it.
///
/// Threads: used by the test's thread only.
class CServerProcess final {
public:
    /// Writes the configuration for `port` and returns the command line to run.
    using Prepare = std::vector<std::string> (*)(unsigned short port, void* context);

    CServerProcess() = default;
    ~CServerProcess();
    CServerProcess(const CServerProcess&) = delete;
    CServerProcess& operator=(const CServerProcess&) = delete;

    /// False (with the reason in Failure) when the program did not come up after a few tries.
    bool Start(Prepare prepare, void* context);
    void Stop();

    unsigned short Port() const { return m_port; }
    const std::string& Failure() const { return m_failure; }

    /// A port the kernel just handed out on 127.0.0.1 and that is free again.
    static unsigned short FreeLoopbackPort();
    /// Whether something accepts TCP connections on 127.0.0.1:port.
    static bool Accepts(unsigned short port);
    /// Runs a command (no shell) to its end, its output dropped; its exit status, -1 if it
    /// could not run or was killed.
    static int Run(const std::vector<std::string>& command);

private:
    pid_t m_pid = -1;
    unsigned short m_port = 0;
    std::string m_failure;
};

}  // namespace AppTest
