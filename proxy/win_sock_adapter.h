#pragma once

#include <atomic>

#include "socket_target.h"

struct addrinfo;

namespace Tqmr::QX::Proxy {

/// CSocketTarget over the operating system's sockets (POSIX here; the name is the design's).
/// "The thread's socket error code" is errno: resolver failures store getaddrinfo's code in it.
///
/// Threads: one thread at a time, except Close, which may come from another thread: it takes
/// and clears the descriptor atomically and shuts it down before closing it, because on Linux a
/// close() alone does not wake a thread blocked in accept() or recv(). Every other operation
/// reads the descriptor once per call.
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

    /// Replaces the descriptor, closing the one held before.
    void Adopt(int fd);
    int Wait(unsigned timeoutMs, bool forWrite);

    /// The descriptor, -1 when none.
    std::atomic<int> m_socket;
};

}  // namespace Tqmr::QX::Proxy
