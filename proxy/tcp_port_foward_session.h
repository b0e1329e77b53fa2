#pragma once

#include <string>

#include "tcp_session.h"

namespace Tqmr::QX::Proxy {

/// One forwarded connection: connects to the forward's target on the side opposite the listener
/// and copies bytes both ways, the client side on the session thread and the target side on the
/// reader thread. Threads and ownership as in CTcpSession; the target fields are set at
/// construction and only read afterwards.
class CTcpPortFowardSession final : public CTcpSession {
public:
    CTcpPortFowardSession(CSocketTarget* accepted, CTcpProxyBind* owner, bool listenLocal,
                          unsigned idleSeconds, std::string targetHost, unsigned short targetPort);

protected:
    bool StartSession() override;
    bool OnClientData() override;
    bool OnServerData() override;
    bool OnServerClosed() override;

private:
    const std::string m_targetHost;
    const unsigned short m_targetPort;
    const bool m_bListenLocal;
};

}  // namespace Tqmr::QX::Proxy
