#pragma once

#include <string>

#include "http/http_proxy_session_exception.h"

namespace Tqmr::QX::Proxy {

/// A destination that cannot be resolved or reached; answered with 503.
class CServiceUnavailableException final : public CHTTPProxySessionException {
public:
    explicit CServiceUnavailableException(std::string message);
};

}  // namespace Tqmr::QX::Proxy
