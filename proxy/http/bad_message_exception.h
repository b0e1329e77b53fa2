#pragma once

#include <string>

#include "http/http_proxy_session_exception.h"

namespace Tqmr::QX::Proxy {

/// A request the proxy cannot read as HTTP; answered with 400.
class CBadMessageException final : public CHTTPProxySessionException {
public:
    explicit CBadMessageException(std::string message);
};

}  // namespace Tqmr::QX::Proxy
