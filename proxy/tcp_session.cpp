#include "tcp_session.h"

#include <sys/socket.h>

#include <boost/chrono.hpp>
#include <ctime>

#include "log_out_put.h"
#include "proxy_globals.h"
#include "tcp_proxy_bind.h"

namespace Tqmr::QX::Proxy {

namespace {

/// How long a loop rests when its buffer is full, so that waiting for room does not spin.
constexpr auto kFullBufferPause = boost::chrono::milliseconds(10);

std::int64_t NowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

CTcpSession::CTcpSession(CSocketTarget* accepted, CTcpProxyBind* owner, unsigned idleSeconds)
    : m_client(accepted),
      m_pRequestUpstream(nullptr),
      m_readerQueue(0),
      m_pReaderUpstream(nullptr),
      m_pOwner(owner),
      m_pRoutes(nullptr),
      m_bStop(false),
      m_lastActivity(0),
      m_idleSeconds(idleSeconds) {}

CTcpSession::~CTcpSession() {
    // The session thread deletes the session itself, so its handle is released, never joined.
    if (m_sessionThread.joinable()) {
        m_sessionThread.detach();
    }
    if (m_readerThread.joinable()) {
        m_readerThread.join();
    }
    for (CSocketEndpoint* endpoint : m_ownedEndpoints) {
        delete endpoint;
    }
}

bool CTcpSession::StartThread(CSortListInfo* routes) {
    m_pRoutes = routes;
    // Run waits for this lock, so the session cannot end and delete itself before its handle
    // is stored here.
    boost::lock_guard<boost::mutex> guard(m_threadLock);
    try {
        m_sessionThread = boost::thread(&CTcpSession::Run, this);
    } catch (const boost::thread_resource_error&) {
        return false;
    }
    return true;
}

void CTcpSession::CloseClient() {
    // A local socket is shut down, not closed: that ends the session's waits and reads at once
    // and leaves the descriptor to the session thread, which may still be using it (a close from
    // here could hand its number to another socket under it). An overlay socket's reads end only
    // on Close, and the SDK keeps its handle alive for calls still inside it.
    if (m_pOwner->IsListenLocal()) {
        m_client.Shutdown(SHUT_RDWR);
    } else {
        m_client.Close();
    }
}

bool CTcpSession::StartReaderThread() {
    try {
        m_readerThread = boost::thread(&CTcpSession::ReaderLoop, this);
    } catch (const boost::thread_resource_error&) {
        return false;
    }
    return true;
}

void CTcpSession::Touch() {
    const std::int64_t now = NowSeconds();
    boost::lock_guard<boost::mutex> guard(m_activityLock);
    m_lastActivity = now;
}

std::int64_t CTcpSession::LastActivity() {
    boost::lock_guard<boost::mutex> guard(m_activityLock);
    return m_lastActivity;
}

std::list<CSocketEndpoint*> CTcpSession::Upstreams() {
    std::list<CSocketEndpoint*> upstreams;
    boost::lock_guard<boost::mutex> guard(m_upstreamLock);
    for (const auto& entry : m_upstreams) {
        upstreams.push_back(entry.second);
    }
    return upstreams;
}

void CTcpSession::Run() {
    { boost::lock_guard<boost::mutex> handleStored(m_threadLock); }
    Touch();
    bool started = false;
    try {
        started = StartSession();
        if (started) {
            RelayClient();
        }
    } catch (...) {
        // Subclasses catch their own failures; anything else still ends the session cleanly.
    }
    // A subclass that started its reader and then failed gets it joined as well: the session is
    // about to be deleted under it.
    if (started || m_readerThread.joinable()) {
        m_bStop = true;
        if (m_readerThread.joinable()) {
            m_readerThread.join();
        }
    }
    // Mended: leave the owner's set before anything is released, so that the owner never closes
    // the client of a session that is going away and Stop waits until the session is done with it.
    m_pOwner->RemoveSession(this);

    std::map<std::string, CSocketEndpoint*> upstreams;
    {
        boost::lock_guard<boost::mutex> guard(m_upstreamLock);
        upstreams.swap(m_upstreams);
    }
    for (auto& entry : upstreams) {
        entry.second->ReleaseTarget();
    }
    delete this;
}

void CTcpSession::RelayClient() {
    for (;;) {
        const int ready = m_client.WaitRead(1000);
        if (ready < 0) {
            return;
        }
        if (ready > 0) {
            const int n = m_client.ReadMore();
            if (n > 0) {
                if (!OnClientData()) {
                    return;
                }
                Touch();
            } else if (n == 0 || n == -1) {
                // The client is done: the far ends see end of stream too.
                for (CSocketEndpoint* upstream : Upstreams()) {
                    upstream->Shutdown(1);
                }
                return;
            } else {
                // Mended: a full buffer is no progress, and it is waited out instead of spun on.
                boost::this_thread::sleep_for(kFullBufferPause);
            }
        } else if (m_idleSeconds != 0 &&
                   NowSeconds() - LastActivity() > static_cast<std::int64_t>(m_idleSeconds)) {
            if (CLogOutPut* sink = CProxyGlobals::GetLogSink()) {
                const std::string client = m_client.PeerName();
                for (CSocketEndpoint* upstream : Upstreams()) {
                    sink->WriteMessage("TcpSession", 306, upstream->PeerName().c_str(),
                                       client.c_str(), 1);
                }
            }
            return;
        }
        boost::this_thread::yield();
    }
}

void CTcpSession::ReaderLoop() {
    Touch();
    try {
        for (;;) {
            if (m_pReaderUpstream == nullptr) {
                while (!m_bStop) {
                    if (CSocketEndpoint* next = m_readerQueue.Pop(true)) {
                        m_pReaderUpstream = next;
                        break;
                    }
                }
            }
            if (m_pReaderUpstream == nullptr || m_bStop) {
                return;
            }
            const int ready = m_pReaderUpstream->WaitRead(1000);
            if (ready < 0) {
                return;
            }
            if (ready > 0) {
                const int n = m_pReaderUpstream->ReadMore();
                if (n > 0) {
                    if (!OnServerData()) {
                        return;
                    }
                    Touch();
                } else if (n == 0 || n == -1) {
                    if (!OnServerClosed()) {
                        return;
                    }
                } else {
                    // Mended: a full buffer is no progress, and it is waited out instead of spun
                    // on.
                    boost::this_thread::sleep_for(kFullBufferPause);
                }
            } else if (m_bStop) {
                return;
            }
            boost::this_thread::yield();
        }
    } catch (...) {
        // Subclasses catch their own failures; anything else ends this thread only.
    }
}

}  // namespace Tqmr::QX::Proxy
