#pragma once

#include <boost/thread/mutex.hpp>
#include <deque>
#include <string>

#include "http/http_message_state.h"
#include "tcp_session.h"

namespace Tqmr::QX::Proxy {

class CSocketEndpoint;
class CSocketTarget;
class CTcpProxyBind;

/// One client connection of the HTTP proxy: reads HTTP/1.x requests, opens and reuses one
/// upstream connection per destination (direct or through the overlay, by the route lists),
/// forwards requests and responses with the proxy's header rewrites, turns CONNECT into a raw
/// tunnel, and answers failures with fixed responses.
///
/// Threads: the session thread runs StartSession and OnClientData and alone touches the request
/// state, the method code, the host keys and the request upstream. The reader thread runs
/// OnServerData and OnServerClosed and alone touches the response state, the response header
/// flag, the reader method and the reader upstream. Upstreams pass from the session thread to
/// the reader only through the reader queue, each with the method of its request in
/// m_pendingMethods, pushed in the same order. An upstream endpoint keeps its connection until
/// the session ends: a stale one is replaced by a new endpoint and only shut down, never closed
/// or deleted, so neither thread ever uses a connection the other is replacing or closing. Both
/// threads send to the client, one whole message at a time under m_clientSendLock.
/// Locks: m_upstreamLock (the base's table lock) is never held during a connection attempt or
/// any other socket call; m_pendingLock and m_clientSendLock are taken alone.
class CHTTPProxySession final : public CTcpSession {
public:
    /// Takes ownership of accepted.
    CHTTPProxySession(CSocketTarget* accepted, CTcpProxyBind* owner, unsigned idleSeconds);
    ~CHTTPProxySession() override;

    static const char kConnectEstablished[];
    static const char kBadRequest[];
    static const char kInternalServerError[];
    static const char kNotImplemented[];
    static const char kServiceUnavailable[];

protected:
    bool StartSession() override;
    bool OnClientData() override;
    bool OnServerData() override;
    bool OnServerClosed() override;

private:
    /// Collects the request header (session thread) and, once it ended, chooses its upstream.
    void AnalysisHTTPRequestHeader();
    /// The upstream of the request whose header just ended: the table's, or a new connection.
    void ChooseRequestUpstream();
    /// Forwards what is buffered of the current message; complete tells whether it ended.
    bool SendHTTPMessage(bool response, bool& complete);
    /// A connected socket for a host key, or null when connecting failed. Throws for a host key
    /// that cannot be split or resolved.
    CSocketTarget* RefSortLisConnect(const std::string& hostKey);
    /// Replaces a stale upstream of the current request by a fresh connection (session thread).
    CSocketEndpoint* ReconnectRequestUpstream(CSocketEndpoint* stale);
    /// Hands an upstream whose response is now due to the reader thread.
    void QueueForReader(CSocketEndpoint* upstream, int methodCode);
    /// Reader thread: the method of the reader upstream's request, taken once per upstream.
    void TakeReaderMethod();
    /// Reader thread: the next upstream whose response is due, waiting like the base's reader
    /// loop; null once the session stops.
    CSocketEndpoint* NextReaderUpstream();
    bool SendToClient(const char* data, std::size_t length);
    bool SendToClient(const char* text);
    /// Writes message 305 for a host key that could not be reached, when a sink is set.
    void LogUnreachable(const std::string& hostKey);

    int m_methodCode;
    std::string m_hostKey;
    /// The host key of the request being forwarded (m_hostKey is cleared once it is used).
    std::string m_requestKey;
    CHTTPMessageState m_requestState;
    CHTTPMessageState m_responseState;
    bool m_bResponseHeaderComplete;
    /// The method of the request the reader upstream answers; kMethodNone until taken.
    int m_readerMethod;
    bool m_bReaderMethodTaken;

    // Guards m_pendingMethods.
    boost::mutex m_pendingLock;
    std::deque<int> m_pendingMethods;
    // Guards the client socket's sending side, so that the two threads' messages never
    // interleave. Held across one send, the only socket call made under a session lock.
    boost::mutex m_clientSendLock;
};

}  // namespace Tqmr::QX::Proxy
