#pragma once

#include "tcp_proxy_bind.h"

namespace Tqmr::QX::Proxy {

/// The listener of an HTTP proxy: on 127.0.0.1 (listenLocal) or on the overlay network; every
/// accepted connection becomes a CHTTPProxySession. Threads as in CTcpProxyBind.
class CHTTPProxyBind final : public CTcpProxyBind {
public:
    /// idleSeconds: a session that carried nothing either way for longer ends; 0 never.
    CHTTPProxyBind(bool listenLocal, unsigned short listenPort, unsigned idleSeconds);
    ~CHTTPProxyBind() override;

    CTcpSession* CreateSession(CSocketTarget* accepted, CTcpProxyBind* owner, bool listenLocal,
                               unsigned idleSeconds) override;
};

}  // namespace Tqmr::QX::Proxy
