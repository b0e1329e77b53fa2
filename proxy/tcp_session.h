#pragma once

#include <atomic>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "endpoint_queue.h"
#include "socket_endpoint.h"

namespace Tqmr::QX::Proxy {

class CSocketTarget;
class CSortListInfo;
class CTcpProxyBind;

/// Carries the bytes of one accepted connection (the client endpoint) to and from one or more
/// upstream connections. A subclass decides how upstreams are made and what happens to bytes.
///
/// Threads and ownership: the accept thread creates the session and starts its session thread
/// (Run); from then on the session belongs to that thread, which deletes the session as its last
/// act, after leaving the owner's session set. The subclass may start one reader thread
/// (ReaderLoop) from StartSession; the session thread sets m_bStop and joins it before the
/// session ends, and no thread ever joins itself. The owner's accept thread may Close the client
/// endpoint from its thread while the session is in the owner's set.
/// Locks: m_upstreamLock guards m_upstreams and m_ownedEndpoints; m_activityLock guards
/// m_lastActivity; m_threadLock holds the session thread back until StartThread has stored its
/// handle. No session lock is held while the owner's lock is taken or while a socket or the log
/// is used.
class CTcpSession {
public:
    /// Takes ownership of accepted.
    CTcpSession(CSocketTarget* accepted, CTcpProxyBind* owner, unsigned idleSeconds);
    virtual ~CTcpSession();
    CTcpSession(const CTcpSession&) = delete;
    CTcpSession& operator=(const CTcpSession&) = delete;

    /// Starts the session thread. True when it runs: the session then belongs to that thread and
    /// may be gone as soon as this returns. False leaves the session to the caller.
    bool StartThread(CSortListInfo* routes);
    /// Ends the client connection so that the session thread's loop ends. Called by the owner
    /// under its lock, while this session is in its set.
    void CloseClient();

protected:
    /// First call on the session thread: prepares the upstream side. False ends the session.
    virtual bool StartSession() = 0;
    /// The client endpoint has new bytes (session thread). False ends the session.
    virtual bool OnClientData() = 0;
    /// The reader upstream has new bytes (reader thread). False ends the reader thread.
    virtual bool OnServerData() = 0;
    /// The reader upstream ended or failed (reader thread). False ends the reader thread; true
    /// goes on, with the next queued upstream when m_pReaderUpstream was cleared.
    virtual bool OnServerClosed() = 0;

    /// Starts ReaderLoop on its own thread and keeps the handle; false when it did not start.
    /// Session thread only.
    bool StartReaderThread();
    /// The body of the reader thread.
    void ReaderLoop();
    /// Records activity now, for the idle rule.
    void Touch();
    std::int64_t LastActivity();

    CSocketEndpoint m_client;
    std::map<std::string, CSocketEndpoint*> m_upstreams;
    // Guards m_upstreams and m_ownedEndpoints.
    boost::mutex m_upstreamLock;
    /// For the subclass: the upstream the current request goes to.
    CSocketEndpoint* m_pRequestUpstream;
    CEndpointQueue m_readerQueue;
    /// The upstream the reader thread serves; set before the reader starts, then reader's own.
    CSocketEndpoint* m_pReaderUpstream;
    /// Every upstream endpoint the session made; deleted with the session.
    std::list<CSocketEndpoint*> m_ownedEndpoints;
    CTcpProxyBind* const m_pOwner;
    boost::thread m_readerThread;
    CSortListInfo* m_pRoutes;
    std::atomic<bool> m_bStop;
    boost::thread m_sessionThread;
    std::int64_t m_lastActivity;
    // Guards m_lastActivity.
    boost::mutex m_activityLock;
    const unsigned m_idleSeconds;

private:
    void Run();
    /// The session thread's relay of client bytes; returns when the session is to end.
    void RelayClient();
    /// Every upstream endpoint of the table, taken under the lock.
    std::list<CSocketEndpoint*> Upstreams();

    // Guards m_sessionThread while StartThread stores it.
    boost::mutex m_threadLock;
};

}  // namespace Tqmr::QX::Proxy
