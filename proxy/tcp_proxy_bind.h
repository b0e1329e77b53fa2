#pragma once

#include <atomic>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstddef>
#include <set>

namespace Tqmr::QX::Proxy {

class CSocketTarget;
class CSortListInfo;
class CTcpSession;

/// A listener that accepts TCP connections on one side (127.0.0.1 or the overlay network) and
/// hands each one to a new session made by the subclass.
///
/// Threads: the host's thread calls Start and Stop (never both at once); one accept thread per
/// Start accepts and creates sessions; every session runs on threads of its own and calls
/// RemoveSession from its session thread just before it deletes itself. m_lock guards the session
/// set and the closing and deletion of the listening socket. A session in the set is alive while
/// m_lock is held, because it leaves the set before it deletes itself; that is why the accept
/// thread closes the sessions' client connections while holding m_lock. Sessions never hold a
/// lock of their own while they take m_lock. The listener must be stopped before it is
/// destroyed; Stop returns only when no session is left in the set.
class CTcpProxyBind {
public:
    CTcpProxyBind(bool listenLocal, unsigned short listenPort, unsigned idleSeconds);
    virtual ~CTcpProxyBind();
    CTcpProxyBind(const CTcpProxyBind&) = delete;
    CTcpProxyBind& operator=(const CTcpProxyBind&) = delete;

    /// Makes the session for one accepted connection, taking ownership of accepted; null when it
    /// cannot be made (the caller then deletes accepted). Called on the accept thread.
    virtual CTcpSession* CreateSession(CSocketTarget* accepted, CTcpProxyBind* owner,
                                       bool listenLocal, unsigned idleSeconds) = 0;

    /// Starts the accept thread and waits until it listens; false (and nothing left running)
    /// when listening failed or the listener is already started.
    bool Start(CSortListInfo* routes);
    /// Closes the listening socket, joins the accept thread and waits until every session has
    /// left the set. Returns at once when nothing was started.
    void Stop();
    /// Called by a session on its own thread as it ends.
    void RemoveSession(CTcpSession* session);

    /// Live sessions, for tests and diagnostics.
    std::size_t SessionCount();
    bool IsListenLocal() const { return m_bListenLocal; }
    unsigned short GetListenPort() const { return m_listenPort; }
    unsigned GetIdleSeconds() const { return m_idleSeconds; }

private:
    void AcceptLoop();
    void SetStarted();

    CSortListInfo* m_pRoutes;
    const bool m_bListenLocal;
    boost::thread m_acceptThread;
    CSocketTarget* m_pListenSocket;
    // Guards m_bStarted, the started event that the accept thread sets once it listens or failed.
    boost::mutex m_startedLock;
    boost::condition_variable m_startedCond;
    bool m_bStarted;
    std::atomic<bool> m_bListening;
    const unsigned short m_listenPort;
    const unsigned m_idleSeconds;
    std::set<CTcpSession*> m_sessions;
    // Guards m_sessions and m_pListenSocket (closing and deletion).
    boost::mutex m_lock;
};

}  // namespace Tqmr::QX::Proxy
