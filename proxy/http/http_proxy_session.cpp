#include "http/http_proxy_session.h"

#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <new>

#include "http/bad_message_exception.h"
#include "http/http_message_analysis.h"
#include "http/not_implemented_exception.h"
#include "http/service_unavailable_exception.h"
#include "http/sort_list_info.h"
#include "log_out_put.h"
#include "proxy_globals.h"
#include "qx_sock_adapter.h"
#include "socket_endpoint.h"
#include "util/addr.h"
#include "win_sock_adapter.h"

namespace Tqmr::QX::Proxy {

const char CHTTPProxySession::kConnectEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
const char CHTTPProxySession::kBadRequest[] =
    "HTTP/1.1 400 Bad Request\r\nProxy-Connection: close\r\n\r\n";
const char CHTTPProxySession::kInternalServerError[] =
    "HTTP/1.1 500 Internal Server Error\r\nProxy-Connection: close\r\n\r\n";
const char CHTTPProxySession::kNotImplemented[] =
    "HTTP/1.1 501 Not Implemented\r\nProxy-Connection: close\r\n\r\n";
const char CHTTPProxySession::kServiceUnavailable[] =
    "HTTP/1.1 503 Service Unavailable\r\nProxy-Connection: close\r\n\r\n";

namespace {

using Analysis = CHTTPMessageAnalysis;

/// The size of one forwarding step.
constexpr int kOutgoingSize = 8192;

}  // namespace

CHTTPProxySession::CHTTPProxySession(CSocketTarget* accepted, CTcpProxyBind* owner,
                                     unsigned idleSeconds)
    : CTcpSession(accepted, owner, idleSeconds),
      m_methodCode(Analysis::kMethodNone),
      m_requestState(false),
      m_responseState(true),
      m_bResponseHeaderComplete(false),
      m_readerMethod(Analysis::kMethodNone),
      m_bReaderMethodTaken(false) {}

CHTTPProxySession::~CHTTPProxySession() = default;

bool CHTTPProxySession::SendToClient(const char* data, std::size_t length) {
    boost::lock_guard<boost::mutex> guard(m_clientSendLock);
    return m_client.SendExact(data, static_cast<int>(length));
}

bool CHTTPProxySession::SendToClient(const char* text) {
    return SendToClient(text, std::strlen(text));
}

void CHTTPProxySession::LogUnreachable(const std::string& hostKey) {
    if (CLogOutPut* sink = CProxyGlobals::GetLogSink()) {
        sink->WriteMessage("HTTPProxySession", 305, hostKey.c_str(), m_client.PeerName().c_str(),
                           1);
    }
}

bool CHTTPProxySession::StartSession() {
    if (!StartReaderThread()) {
        SendToClient(kInternalServerError);
        return false;
    }
    return true;
}

bool CHTTPProxySession::OnClientData() {
    try {
        for (;;) {
            if (m_pRequestUpstream == nullptr) {
                AnalysisHTTPRequestHeader();
                if (m_pRequestUpstream == nullptr) {
                    return true;
                }
                if (m_methodCode == Analysis::kMethodConnect) {
                    // The CONNECT header is never forwarded, and bytes sent behind it before
                    // the 200 are dropped.
                    m_client.Clear();
                    m_requestState.m_headerText.clear();
                    const bool sent = SendToClient(kConnectEstablished);
                    // Mended: the tunnel reaches the reader only after the 200 went out, so a
                    // server that speaks first can never get ahead of it.
                    QueueForReader(m_pRequestUpstream, Analysis::kMethodConnect);
                    return sent;
                }
            }
            bool complete = false;
            if (!SendHTTPMessage(false, complete)) {
                // Safe form: a tunnel carries the client's own protocol; a plain-text response
                // inside it would only be garbage to the client.
                if (m_methodCode != Analysis::kMethodConnect) {
                    SendToClient(kInternalServerError);
                }
                return false;
            }
            // Mended: a further request that came in the same receive as the end of this one
            // is analysed at once instead of waiting for the client's next bytes.
            if (!complete || m_client.Count() == 0) {
                return true;
            }
        }
    } catch (const CBadMessageException&) {
        SendToClient(kBadRequest);
    } catch (const CNotImplementedException&) {
        SendToClient(kNotImplemented);
    } catch (const CServiceUnavailableException&) {
        SendToClient(kServiceUnavailable);
    } catch (...) {
        SendToClient(kInternalServerError);
    }
    return false;
}

void CHTTPProxySession::AnalysisHTTPRequestHeader() {
    if (Analysis::CollectHeader(m_client, m_requestState, false, m_methodCode, m_hostKey)) {
        ChooseRequestUpstream();
    }
}

void CHTTPProxySession::ChooseRequestUpstream() {
    const std::string key = m_hostKey;
    const bool tunnel = m_methodCode == Analysis::kMethodConnect;
    CSocketEndpoint* upstream = nullptr;
    if (!tunnel) {
        boost::lock_guard<boost::mutex> guard(m_upstreamLock);
        const auto found = m_upstreams.find(key);
        if (found != m_upstreams.end()) {
            upstream = found->second;
        }
    }
    if (upstream == nullptr) {
        // The connection attempt runs outside the table lock: only this thread inserts, and
        // the reader thread must not wait on a slow connect to close an upstream.
        CSocketTarget* target = RefSortLisConnect(key);
        if (target == nullptr) {
            LogUnreachable(key);
            throw CServiceUnavailableException(
                "CHTTPProxySession::AnalysisHTTPHeader : Host is \"" + key + "\".");
        }
        upstream = new CSocketEndpoint(target);
        boost::lock_guard<boost::mutex> guard(m_upstreamLock);
        m_ownedEndpoints.push_back(upstream);
        // A tunnel is the session's last use of its connection: it is never shared with later
        // requests, so it stays out of the table.
        if (!tunnel) {
            m_upstreams[key] = upstream;
        }
    }
    m_requestKey = key;
    m_hostKey.clear();
    m_pRequestUpstream = upstream;
}

CSocketTarget* CHTTPProxySession::RefSortLisConnect(const std::string& hostKey) {
    std::string host;
    std::uint16_t port = 0;
    CSortListInfo::DivideStrUint(hostKey, host, port);
    const std::unique_ptr<Util::CAddr> address = CSortListInfo::ResolveHostAddress(host);
    if (!address) {
        throw CServiceUnavailableException("CHTTPProxySession::RefSortLisConnect : Host is \"" +
                                           host + "\".");
    }
    // Without a route-list set (a listener started on its own) every destination is direct.
    const bool overlay =
        m_pRoutes != nullptr && m_pRoutes->ChooseRoute(*address) == CSortListInfo::Route::Overlay;
    std::unique_ptr<CSocketTarget> target;
    if (overlay) {
        target.reset(new CQXSockAdapter());
    } else {
        target.reset(new CWinSockAdapter());
    }
    // The resolved address only chooses the side; the connection goes to the name, so that
    // the side's own resolver is used.
    if (!target->Connect(host, port)) {
        return nullptr;
    }
    return target.release();
}

CSocketEndpoint* CHTTPProxySession::ReconnectRequestUpstream(CSocketEndpoint* stale) {
    CSocketTarget* target = RefSortLisConnect(m_requestKey);
    if (target == nullptr) {
        LogUnreachable(m_requestKey);
        throw CServiceUnavailableException("CHTTPProxySession::SendHTTPMessage : Host is \"" +
                                           m_requestKey + "\".");
    }
    CSocketEndpoint* fresh = new CSocketEndpoint(target);
    {
        boost::lock_guard<boost::mutex> guard(m_upstreamLock);
        m_ownedEndpoints.push_back(fresh);
        m_upstreams[m_requestKey] = fresh;
    }
    // Mended: the stale connection is replaced, not reused. It is only shut down, because the
    // reader thread may still be waiting on it; it is closed with the session.
    stale->Shutdown(SHUT_RDWR);
    return fresh;
}

void CHTTPProxySession::QueueForReader(CSocketEndpoint* upstream, int methodCode) {
    {
        boost::lock_guard<boost::mutex> guard(m_pendingLock);
        m_pendingMethods.push_back(methodCode);
    }
    m_readerQueue.Push(upstream, true);
}

void CHTTPProxySession::TakeReaderMethod() {
    if (m_bReaderMethodTaken) {
        return;
    }
    boost::lock_guard<boost::mutex> guard(m_pendingLock);
    m_readerMethod = Analysis::kMethodNone;
    if (!m_pendingMethods.empty()) {
        m_readerMethod = m_pendingMethods.front();
        m_pendingMethods.pop_front();
    }
    m_bReaderMethodTaken = true;
}

CSocketEndpoint* CHTTPProxySession::NextReaderUpstream() {
    m_bReaderMethodTaken = false;
    Touch();
    while (!m_bStop) {
        if (CSocketEndpoint* next = m_readerQueue.Pop(true)) {
            return next;
        }
    }
    return nullptr;
}

bool CHTTPProxySession::SendHTTPMessage(bool response, bool& complete) {
    complete = false;
    CSocketEndpoint* source = response ? m_pReaderUpstream : &m_client;
    CSocketEndpoint* destination = response ? &m_client : m_pRequestUpstream;
    CHTTPMessageState& state = response ? m_responseState : m_requestState;
    if (source == nullptr || destination == nullptr) {
        return false;
    }
    const auto send = [&](CSocketEndpoint* to, const char* data, std::size_t length) {
        return response ? SendToClient(data, length)
                        : to->SendExact(data, static_cast<int>(length));
    };

    const int method = response ? m_readerMethod : m_methodCode;
    if (method == Analysis::kMethodConnect) {
        const bool sent =
            send(destination, source->Data(), static_cast<std::size_t>(source->Count()));
        source->Clear();
        return sent;
    }

    char out[kOutgoingSize];
    int outLen = 0;
    bool headerInOut = false;
    if (!state.m_headerText.empty()) {
        if (state.m_headerText.size() <= sizeof out) {
            std::memcpy(out, state.m_headerText.data(), state.m_headerText.size());
            outLen = static_cast<int>(state.m_headerText.size());
            headerInOut = true;
        } else if (!send(destination, state.m_headerText.data(), state.m_headerText.size())) {
            return false;
        }
        state.m_headerText.clear();
    }
    complete = Analysis::MoveBody(*source, state, out, outLen, kOutgoingSize);
    if (outLen > 0 && !send(destination, out, static_cast<std::size_t>(outLen))) {
        if (response) {
            return false;
        }
        // Safe form: only a request whose first bytes are in this send can go again over a
        // fresh connection; one that was partly sent over the old one is lost.
        if (!headerInOut) {
            return false;
        }
        m_pRequestUpstream = ReconnectRequestUpstream(m_pRequestUpstream);
        if (!m_pRequestUpstream->SendExact(out, outLen)) {
            return false;
        }
    }
    if (!complete) {
        return true;
    }
    if (response) {
        m_bResponseHeaderComplete = false;
    } else {
        QueueForReader(m_pRequestUpstream, m_methodCode);
        m_pRequestUpstream = nullptr;
        m_methodCode = Analysis::kMethodNone;
    }
    state.Reset();
    return true;
}

bool CHTTPProxySession::OnServerData() {
    try {
        for (;;) {
            TakeReaderMethod();
            if (m_readerMethod != Analysis::kMethodConnect && !m_bResponseHeaderComplete) {
                int unused = Analysis::kMethodNone;
                std::string unusedKey;
                m_bResponseHeaderComplete = Analysis::CollectHeader(
                    *m_pReaderUpstream, m_responseState, true, unused, unusedKey);
                if (!m_bResponseHeaderComplete) {
                    return true;
                }
                // Mended: a response to HEAD ends with its header, whatever its length headers
                // announce.
                if (m_readerMethod == Analysis::kMethodHead) {
                    m_responseState.m_bNoBody = true;
                }
            }
            const int status = m_responseState.m_statusCode;
            const bool closeAnnounced = m_responseState.m_bCloseAnnounced;
            bool complete = false;
            if (!SendHTTPMessage(true, complete)) {
                return false;
            }
            if (!complete) {
                return true;
            }
            // An interim response (100 Continue and the like) is followed by the final one
            // on the same connection, which answers the same request.
            const bool interim = status >= 100 && status < 200 && status != 101;
            // Mended: once the server has said it closes after this response, the client is
            // told the same way it was told in the header: its connection ends too. Waiting
            // for the server's close would leave an HTTP/1.0 client hanging, because the
            // reader no longer reads a connection whose response is complete.
            if (!interim && closeAnnounced) {
                return OnServerClosed();
            }
            if (!interim) {
                // The upstream stays in the table for later requests to its host key.
                m_pReaderUpstream = NextReaderUpstream();
            }
            // Mended: bytes of the next response that arrived with the end of this one are
            // analysed at once instead of waiting for more bytes from the server.
            if (m_pReaderUpstream == nullptr || m_pReaderUpstream->Count() == 0) {
                return true;
            }
        }
    } catch (...) {
        SendToClient(kInternalServerError);
        return false;
    }
}

bool CHTTPProxySession::OnServerClosed() {
    CSocketEndpoint* closed = m_pReaderUpstream;
    bool inTable = false;
    {
        boost::lock_guard<boost::mutex> guard(m_upstreamLock);
        for (auto it = m_upstreams.begin(); it != m_upstreams.end(); ++it) {
            if (it->second == closed) {
                m_upstreams.erase(it);
                inTable = true;
                break;
            }
        }
    }
    // Mended: the connection is shut down, not released: the session thread may hold this
    // endpoint as its request upstream right now. It is closed with the session.
    closed->Shutdown(SHUT_RDWR);
    TakeReaderMethod();
    const bool started = m_bResponseHeaderComplete || !m_responseState.m_headerText.empty();
    const bool tunnel = m_readerMethod == Analysis::kMethodConnect;
    m_bResponseHeaderComplete = false;
    m_responseState.m_headerText.clear();
    m_responseState.Reset();
    if (!inTable && !tunnel && !started) {
        // A connection already replaced: its end says nothing about the client's session.
        m_pReaderUpstream = NextReaderUpstream();
        return m_pReaderUpstream == nullptr || m_pReaderUpstream->Count() == 0 || OnServerData();
    }
    m_pReaderUpstream = nullptr;
    m_client.Shutdown(1);
    return false;
}

}  // namespace Tqmr::QX::Proxy
