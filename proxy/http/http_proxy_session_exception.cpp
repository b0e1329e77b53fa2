/*
 * Defines the base session exception's constructor, which passes its log message to
 * CTcpSessionException.
 */
#include "http/http_proxy_session_exception.h"

#include <utility>

namespace Tqmr::QX::Proxy {

CHTTPProxySessionException::CHTTPProxySessionException(std::string message)
    : CTcpSessionException(std::move(message)) {}

}  // namespace Tqmr::QX::Proxy
