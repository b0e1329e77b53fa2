#pragma once

#include <mutex>

#include "socket_target.h"

struct addrinfo;

namespace Tqmr::QX::Proxy {

/// CSocketTarget over the operating system's sockets (POSIX here; the name is the design's).
/// "The thread's socket error code" is errno: resolver failures store getaddrinfo's code in it.
///
/// Threads: one thread at a time, except Close, which may come from another thread. Close takes
/// the descriptor away under m_lock, so no later call sees it, and shuts it down, because on
/// Linux a close() alone does not wake a thread blocked in accept() or recv(). Every other
/// operation takes the descriptor once per call as a counted use (CUse); the descriptor is
/// closed only when no call uses it any more, by Close or by the last call to end. Closing it
/// under a running call would free its number for the next socket() of any thread, and the call
/// would then read or write that stranger's connection.
class CWinSockAdapter final : public CSocketTarget {
public:
    CWinSockAdapter();
    ~CWinSockAdapter() override;

    /// Listens on 127.0.0.1 only, so the listener is reachable from this machine alone.
    bool Listen(unsigned short port) override;
    CSocketTarget* Accept(sockaddr* addr, int* addrLen) override;
    /// Resolves host with the system resolver and connects to the first address that accepts,
    /// IPv4 and IPv6 alike.
    bool Connect(const std::string& host, unsigned short port) override;
    int Recv(char* buf, int len) override;
    int SendAll(const char* buf, int len) override;
    void Close() override;
    void Shutdown(int how) override;
    int WaitAccept(unsigned timeoutMs) override;
    int WaitRead(unsigned timeoutMs) override;
    int WaitWrite(unsigned timeoutMs) override;
    int GetPeerName(sockaddr* addr, int* addrLen) override;

    /// The walk of Connect over a resolved list: tries each entry in order and keeps the first
    /// socket that connects. False when every entry failed.
    bool ConnectAddrList(const addrinfo* list);

private:
    explicit CWinSockAdapter(int fd);

    class CUse;

    /// Replaces the descriptor, closing the one held before. Called by the owning thread; false
    /// (and fd closed) when a Close from another thread is still under way.
    bool Adopt(int fd);
    /// The descriptor for one call, or -1 when there is none or it is being closed.
    int Acquire();
    /// Ends the use that Acquire began; the last use after Close closes the descriptor.
    void Release();
    int Wait(unsigned timeoutMs, bool forWrite);

    // Guards m_socket, m_users and m_closing.
    std::mutex m_lock;
    /// The descriptor, -1 when none.
    int m_socket;
    /// Calls (and a Close in progress) using m_socket right now.
    int m_users;
    /// Close has come: no new use may begin, the last use closes m_socket.
    bool m_closing;
};

}  // namespace Tqmr::QX::Proxy
