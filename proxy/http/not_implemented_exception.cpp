/*
 * Defines the 501 exception's constructor, which passes its log message up to
 * CHTTPProxySessionException.
 */
#include "http/not_implemented_exception.h"

#include <utility>

namespace Tqmr::QX::Proxy {

CNotImplementedException::CNotImplementedException(std::string message)
    : CHTTPProxySessionException(std::move(message)) {}

}  // namespace Tqmr::QX::Proxy
