#pragma once

#include <string>

#include "http/http_proxy_session_exception.h"

namespace Tqmr::QX::Proxy {

/// A method, service or port the proxy does not support; answered with 501.
class CNotImplementedException final : public CHTTPProxySessionException {
public:
    explicit CNotImplementedException(std::string message);
};

}  // namespace Tqmr::QX::Proxy
