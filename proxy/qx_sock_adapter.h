#pragma once

#include <atomic>
#include <memory>

#include "socket_target.h"

namespace Tqmr::QX::Sdk {
class ICorvaneSocket;
class ICorvaneSelector;
}  // namespace Tqmr::QX::Sdk

namespace Tqmr::QX::Proxy {

/// CSocketTarget over a socket of the overlay SDK, made by the process-wide SDK object.
///
/// Threads: one thread at a time, except Close, which may come from another thread to end a
/// blocking Accept, Connect, Recv or wait: it takes and clears the socket atomically, so only
/// one caller ever closes it. Every other operation reads the socket once per call. The
/// selectors belong to the thread that waits and are deleted only by the destructor.
///
/// Each kind of wait makes its selector at its first call and adds the socket held then; a
/// selector whose Add failed is dropped, so the next wait of that kind makes a new one and
/// tries again.
class CQXSockAdapter final : public CSocketTarget {
public:
    CQXSockAdapter();
    ~CQXSockAdapter() override;

    /// Listens on the overlay port of this node.
    bool Listen(unsigned short port) override;
    CSocketTarget* Accept(sockaddr* addr, int* addrLen) override;
    /// Resolves host on the overlay (or with the system resolver when overlay name resolution
    /// is off) and connects to the first address that accepts; each failed attempt is logged.
    bool Connect(const std::string& host, unsigned short port) override;
    int Recv(char* buf, int len) override;
    int SendAll(const char* buf, int len) override;
    void Close() override;
    void Shutdown(int how) override;
    int WaitAccept(unsigned timeoutMs) override;
    int WaitRead(unsigned timeoutMs) override;
    int WaitWrite(unsigned timeoutMs) override;
    int GetPeerName(sockaddr* addr, int* addrLen) override;

private:
    explicit CQXSockAdapter(Sdk::ICorvaneSocket* socket);

    /// Replaces the socket, closing the one held before.
    void Adopt(Sdk::ICorvaneSocket* socket);
    int Wait(std::unique_ptr<Sdk::ICorvaneSelector>& selector, int bit, unsigned timeoutMs);

    /// The overlay socket, owned (released by its Close); null when none.
    std::atomic<Sdk::ICorvaneSocket*> m_socket;
    std::unique_ptr<Sdk::ICorvaneSelector> m_readSelector;
    std::unique_ptr<Sdk::ICorvaneSelector> m_writeSelector;
    std::unique_ptr<Sdk::ICorvaneSelector> m_acceptSelector;
};

}  // namespace Tqmr::QX::Proxy
