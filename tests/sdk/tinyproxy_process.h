#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

/// A real tinyproxy on 127.0.0.1, in the foreground, with a generated configuration that lets
/// CONNECT reach one port. Started by the constructor (IsRunning tells whether it came up),
/// stopped and reaped by the destructor.
class CTinyproxyProcess final {
public:
    /// An empty user starts it without authentication.
    CTinyproxyProcess(std::uint16_t connectPort, const std::string& user,
                      const std::string& password);
    ~CTinyproxyProcess();
    CTinyproxyProcess(const CTinyproxyProcess&) = delete;
    CTinyproxyProcess& operator=(const CTinyproxyProcess&) = delete;

    bool IsRunning() const { return m_pid > 0; }
    std::uint16_t Port() const { return m_port; }

private:
    bool TryStart(std::uint16_t connectPort, const std::string& user, const std::string& password);
    void Stop();

    std::string m_dir;
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
};
