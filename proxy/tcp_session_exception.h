#pragma once

#include <exception>
#include <string>

namespace Tqmr::QX::Proxy {

/// The root of the exceptions a session may throw inside its own thread; each subclass maps to
/// one response the session sends before it ends. Never leaves the session's thread.
class CTcpSessionException : public std::exception {
public:
    explicit CTcpSessionException(std::string message);
    const char* what() const noexcept override;

private:
    std::string m_message;
};

}  // namespace Tqmr::QX::Proxy
