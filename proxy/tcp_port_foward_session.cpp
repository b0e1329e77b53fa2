/*
 * Relays one forwarded connection: StartSession opens an upstream endpoint on the opposite
 * network, registers it and connects it to the fixed target. The data handlers then send each
 * side's buffered bytes whole to the other and empty that buffer.
 */
#include "tcp_port_foward_session.h"

#include <new>
#include <utility>

#include "log_out_put.h"
#include "proxy_globals.h"
#include "qx_sock_adapter.h"
#include "win_sock_adapter.h"

namespace Tqmr::QX::Proxy {

CTcpPortFowardSession::CTcpPortFowardSession(CSocketTarget* accepted, CTcpProxyBind* owner,
                                             bool listenLocal, unsigned idleSeconds,
                                             std::string targetHost, unsigned short targetPort)
    : CTcpSession(accepted, owner, idleSeconds),
      m_targetHost(std::move(targetHost)),
      m_targetPort(targetPort),
      m_bListenLocal(listenLocal) {}

bool CTcpPortFowardSession::StartSession() {
    // The target lives on the side the listener does not.
    CSocketTarget* socket = nullptr;
    // A local listener means the target is reached over the overlay; an overlay listener means a
    // local socket.
    if (m_bListenLocal) {
        socket = new (std::nothrow) CQXSockAdapter();
    } else {
        socket = new (std::nothrow) CWinSockAdapter();
    }
    if (socket == nullptr) {
        return false;
    }
    CSocketEndpoint* upstream = new (std::nothrow) CSocketEndpoint(socket);
    if (upstream == nullptr) {
        delete socket;
        return false;
    }
    // Once added to m_ownedEndpoints the endpoint is not deleted here, even when the connect
    // fails.
    m_pReaderUpstream = upstream;
    {
        boost::lock_guard<boost::mutex> guard(m_upstreamLock);
        m_upstreams[m_targetHost] = upstream;
        m_ownedEndpoints.push_back(upstream);
    }
    if (upstream->Connect(m_targetHost, m_targetPort)) {
        return StartReaderThread();
    }
    if (CLogOutPut* sink = CProxyGlobals::GetLogSink()) {
        const std::string target = m_targetHost + ":" + std::to_string(m_targetPort);
        // Message 305 gets the target as host:port, the client's peer name and 1 or 0 for the
        // listening side.
        sink->WriteMessage("TcpPortFowardSession", 305, target.c_str(), m_client.PeerName().c_str(),
                           m_bListenLocal ? 1 : 0);
    }
    return false;
}

bool CTcpPortFowardSession::OnClientData() {
    // The buffer is emptied whether or not every byte went out; the result is false when any were
    // left unsent.
    const bool sent = m_pReaderUpstream->SendExact(m_client.Data(), m_client.Count());
    m_client.Clear();
    return sent;
}

bool CTcpPortFowardSession::OnServerData() {
    const bool sent = m_client.SendExact(m_pReaderUpstream->Data(), m_pReaderUpstream->Count());
    m_pReaderUpstream->Clear();
    return sent;
}

bool CTcpPortFowardSession::OnServerClosed() {
    m_client.Shutdown(1);
    return false;
}

}  // namespace Tqmr::QX::Proxy
