#pragma once

#include <string>

struct sockaddr;

namespace Tqmr::QX::Proxy {

/// A byte-stream socket as the relays see it: on the local machine (CWinSockAdapter) or on the
/// overlay network (CQXSockAdapter).
///
/// Threads: one thread at a time uses an adapter, except that Close may be called from another
/// thread to end a blocking Accept, Connect, Recv or wait.
class CSocketTarget {
public:
    CSocketTarget() = default;
    virtual ~CSocketTarget();
    CSocketTarget(const CSocketTarget&) = delete;
    CSocketTarget& operator=(const CSocketTarget&) = delete;

    virtual bool Listen(unsigned short port) = 0;
    /// A new adapter of the same class for the accepted connection, owned by the caller; null on
    /// failure or after Close.
    virtual CSocketTarget* Accept(sockaddr* addr, int* addrLen) = 0;
    virtual bool Connect(const std::string& host, unsigned short port) = 0;
    /// Bytes received, 0 at end of stream, negative on failure.
    virtual int Recv(char* buf, int len) = 0;
    /// Sends until len bytes are out or a send fails; the count sent.
    virtual int SendAll(const char* buf, int len) = 0;
    virtual void Close() = 0;
    /// how 1: no more sending.
    virtual void Shutdown(int how) = 0;
    /// The waits give 1 when ready, 0 when the time-out passed, -1 on any other outcome.
    virtual int WaitAccept(unsigned timeoutMs) = 0;
    virtual int WaitRead(unsigned timeoutMs) = 0;
    virtual int WaitWrite(unsigned timeoutMs) = 0;
    /// 0 on success.
    virtual int GetPeerName(sockaddr* addr, int* addrLen) = 0;
};

}  // namespace Tqmr::QX::Proxy
