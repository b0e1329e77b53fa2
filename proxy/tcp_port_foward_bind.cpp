/*
 * Adapts the generic listener to port forwarding by giving each accepted connection a session that
 * carries the fixed target.
 */
#include "tcp_port_foward_bind.h"

#include <new>
#include <utility>

#include "tcp_port_foward_session.h"

namespace Tqmr::QX::Proxy {

// Zero idle seconds go to the base.
CTcpPortFowardBind::CTcpPortFowardBind(bool listenLocal, unsigned short listenPort,
                                       std::string targetHost, unsigned short targetPort)
    : CTcpProxyBind(listenLocal, listenPort, 0),
      m_targetHost(std::move(targetHost)),
      m_targetPort(targetPort) {}

CTcpPortFowardBind::~CTcpPortFowardBind() {
    // Sessions are made by this class, so they must be gone before it is.
    Stop();
}

CTcpSession* CTcpPortFowardBind::CreateSession(CSocketTarget* accepted, CTcpProxyBind* owner,
                                               bool listenLocal, unsigned idleSeconds) {
    // A failed allocation gives null, and the accept loop then deletes the accepted socket and
    // stops accepting.
    return new (std::nothrow) CTcpPortFowardSession(accepted, owner, listenLocal, idleSeconds,
                                                    m_targetHost, m_targetPort);
}

}  // namespace Tqmr::QX::Proxy
