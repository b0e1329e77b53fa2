#pragma once

#include <string>

#include "tcp_session_exception.h"

namespace Tqmr::QX::Proxy {

/// A failure inside an HTTP proxy session; the session answers it with a fixed response (500 unless
/// a subclass says otherwise) and ends. The message is for the log, never for the client.
class CHTTPProxySessionException : public CTcpSessionException {
public:
    explicit CHTTPProxySessionException(std::string message);
};

}  // namespace Tqmr::QX::Proxy
