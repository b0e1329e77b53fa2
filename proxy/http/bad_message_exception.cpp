/*
 * Passes the moved message to CHTTPProxySessionException.
 */
#include "http/bad_message_exception.h"

#include <utility>

namespace Tqmr::QX::Proxy {

CBadMessageException::CBadMessageException(std::string message)
    : CHTTPProxySessionException(std::move(message)) {}

}  // namespace Tqmr::QX::Proxy
