#include "tcp_proxy_bind.h"

#include <sys/socket.h>

#include <boost/chrono.hpp>

#include "log_out_put.h"
#include "proxy_globals.h"
#include "qx_sock_adapter.h"
#include "tcp_session.h"
#include "win_sock_adapter.h"

namespace Tqmr::QX::Proxy {

CTcpProxyBind::CTcpProxyBind(bool listenLocal, unsigned short listenPort, unsigned idleSeconds)
    : m_pRoutes(nullptr),
      m_bListenLocal(listenLocal),
      m_pListenSocket(nullptr),
      m_bStarted(false),
      m_bListening(false),
      m_listenPort(listenPort),
      m_idleSeconds(idleSeconds) {}

CTcpProxyBind::~CTcpProxyBind() {
    // Owners stop a listener before destroying it; this only keeps a forgotten Stop from leaving
    // a thread behind that runs on a deleted object.
    if (m_acceptThread.joinable()) {
        Stop();
    }
    delete m_pListenSocket;
}

bool CTcpProxyBind::Start(CSortListInfo* routes) {
    if (m_acceptThread.joinable()) {
        return false;
    }
    m_pRoutes = routes;
    m_bListening = false;
    {
        boost::lock_guard<boost::mutex> guard(m_startedLock);
        m_bStarted = false;
    }
    try {
        m_acceptThread = boost::thread(&CTcpProxyBind::AcceptLoop, this);
    } catch (const boost::thread_resource_error&) {
        return false;
    }
    {
        boost::unique_lock<boost::mutex> guard(m_startedLock);
        m_startedCond.wait(guard, [this] { return m_bStarted; });
    }
    if (m_bListening) {
        return true;
    }
    Stop();
    return false;
}

void CTcpProxyBind::Stop() {
    {
        // Under the lock so the accept thread cannot delete the socket while it is being closed;
        // closing is what ends a blocked Accept.
        boost::lock_guard<boost::mutex> guard(m_lock);
        if (m_pListenSocket != nullptr) {
            m_pListenSocket->Close();
        }
    }
    if (m_acceptThread.joinable()) {
        m_acceptThread.join();
        m_acceptThread = boost::thread();
    }
    for (;;) {
        {
            boost::lock_guard<boost::mutex> guard(m_lock);
            if (m_sessions.empty()) {
                return;
            }
        }
        boost::this_thread::sleep_for(boost::chrono::milliseconds(100));
    }
}

void CTcpProxyBind::RemoveSession(CTcpSession* session) {
    boost::lock_guard<boost::mutex> guard(m_lock);
    m_sessions.erase(session);
}

std::size_t CTcpProxyBind::SessionCount() {
    boost::lock_guard<boost::mutex> guard(m_lock);
    return m_sessions.size();
}

void CTcpProxyBind::SetStarted() {
    boost::lock_guard<boost::mutex> guard(m_startedLock);
    m_bStarted = true;
    m_startedCond.notify_all();
}

void CTcpProxyBind::AcceptLoop() {
    CSocketTarget* stale = nullptr;
    {
        boost::lock_guard<boost::mutex> guard(m_lock);
        stale = m_pListenSocket;
        m_pListenSocket = nullptr;
    }
    delete stale;

    CSocketTarget* listener = nullptr;
    try {
        if (m_bListenLocal) {
            listener = new CWinSockAdapter();
        } else {
            listener = new CQXSockAdapter();
        }
    } catch (const std::bad_alloc&) {
        SetStarted();
        return;
    }
    {
        boost::lock_guard<boost::mutex> guard(m_lock);
        m_pListenSocket = listener;
    }
    // The listening socket stays ours until this thread deletes it below, so it is used
    // without the lock; Stop only closes it, under the lock.
    if (!listener->Listen(m_listenPort)) {
        if (CLogOutPut* sink = CProxyGlobals::GetLogSink()) {
            sink->WriteMessage("TcpProxyBind", 300, static_cast<unsigned>(m_listenPort),
                               m_bListenLocal ? 1 : 0);
        }
        SetStarted();
        return;
    }
    m_bListening = true;
    SetStarted();

    for (;;) {
        sockaddr_storage addr{};
        int addrLen = 128;
        CSocketTarget* accepted = listener->Accept(reinterpret_cast<sockaddr*>(&addr), &addrLen);
        if (accepted == nullptr) {
            break;
        }
        CTcpSession* session = CreateSession(accepted, this, m_bListenLocal, m_idleSeconds);
        if (session == nullptr) {
            delete accepted;
            break;
        }
        {
            boost::lock_guard<boost::mutex> guard(m_lock);
            m_sessions.insert(session);
        }
        // Once the thread runs, the session belongs to it and may already be gone.
        if (!session->StartThread(m_pRoutes)) {
            {
                boost::lock_guard<boost::mutex> guard(m_lock);
                m_sessions.erase(session);
            }
            delete session;
            break;
        }
        boost::this_thread::yield();
    }

    boost::lock_guard<boost::mutex> guard(m_lock);
    delete m_pListenSocket;
    m_pListenSocket = nullptr;
    // Closed under the lock: a session in the set cannot delete itself before it has left it,
    // so no session here is past RemoveSession.
    for (CTcpSession* session : m_sessions) {
        session->CloseClient();
    }
}

}  // namespace Tqmr::QX::Proxy
