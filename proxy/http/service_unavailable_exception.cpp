/*
 * Defines the 503 exception's constructor, which passes its log message up to
 * CHTTPProxySessionException.
 */
#include "http/service_unavailable_exception.h"

#include <utility>

namespace Tqmr::QX::Proxy {

CServiceUnavailableException::CServiceUnavailableException(std::string message)
    : CHTTPProxySessionException(std::move(message)) {}

}  // namespace Tqmr::QX::Proxy
