#pragma once

#include <string>

#include "tcp_proxy_bind.h"

namespace Tqmr::QX::Proxy {

/// A port forward: listens on one side (127.0.0.1 when listenLocal, else the overlay network)
/// and relays every accepted connection byte for byte to one fixed target on the other side.
/// Sessions never end for idleness. Threads as in CTcpProxyBind; the target is fixed at
/// construction and only read afterwards.
class CTcpPortFowardBind final : public CTcpProxyBind {
public:
    CTcpPortFowardBind(bool listenLocal, unsigned short listenPort, std::string targetHost,
                       unsigned short targetPort);
    ~CTcpPortFowardBind() override;

    CTcpSession* CreateSession(CSocketTarget* accepted, CTcpProxyBind* owner, bool listenLocal,
                               unsigned idleSeconds) override;

private:
    const std::string m_targetHost;
    const unsigned short m_targetPort;
};

}  // namespace Tqmr::QX::Proxy
