#include "http/http_proxy_bind.h"

#include <new>

#include "http/http_proxy_session.h"

namespace Tqmr::QX::Proxy {

CHTTPProxyBind::CHTTPProxyBind(bool listenLocal, unsigned short listenPort, unsigned idleSeconds)
    : CTcpProxyBind(listenLocal, listenPort, idleSeconds) {}

CHTTPProxyBind::~CHTTPProxyBind() = default;

CTcpSession* CHTTPProxyBind::CreateSession(CSocketTarget* accepted, CTcpProxyBind* owner,
                                           bool /*listenLocal*/, unsigned idleSeconds) {
    // The side of each upstream comes from the route lists, not from the listener's side.
    return new (std::nothrow) CHTTPProxySession(accepted, owner, idleSeconds);
}

}  // namespace Tqmr::QX::Proxy
