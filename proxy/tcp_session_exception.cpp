/*
 * Stores the message at construction and returns its characters from what() while the exception
 * lives.
 */
#include "tcp_session_exception.h"

#include <utility>

namespace Tqmr::QX::Proxy {

CTcpSessionException::CTcpSessionException(std::string message) : m_message(std::move(message)) {}

const char* CTcpSessionException::what() const noexcept { return m_message.c_str(); }

}  // namespace Tqmr::QX::Proxy
