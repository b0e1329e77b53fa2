#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "qxstack/corvane_sdk.h"

namespace Tqmr {
namespace QX {
namespace Sdk {

class CBrokerLink;
class CSocketState;

/// The handle an application holds for one overlay socket.
///
/// Lifetime: the handle counts the calls inside it plus one reference for its owner. Close
/// drops the owner's reference and wakes every blocked call through the shared state; the
/// handle frees itself when the last call leaves, so a Close from another thread never frees
/// memory that a blocked Recv, Send, Accept or Connect still uses. The socket state and the
/// link are shared_ptrs, kept alive by whoever still needs them (tables, selectors, handles).
class CCorvaneSocket final : public ICorvaneSocket {
public:
    /// link may be null (the node was not connected when the socket was made).
    CCorvaneSocket(std::shared_ptr<CBrokerLink> link, std::shared_ptr<CSocketState> state);
    CCorvaneSocket(const CCorvaneSocket&) = delete;
    CCorvaneSocket& operator=(const CCorvaneSocket&) = delete;

    /// The shared state behind a handle made by this SDK; selectors hold on to it.
    static std::shared_ptr<CSocketState> StateOf(ICorvaneSocket* socket);

    int GetLastError() override { return m_lastError.load(); }
    int Connect(const sockaddr* addr, int addrLen) override;
    int Listen(int backlog) override;
    ICorvaneSocket* Accept(sockaddr* addr, int* addrLen) override;
    int GetPeerName(sockaddr* addr, int* addrLen) override;
    int Recv(char* buf, int len, int flags) override;
    int Send(const char* buf, int len, int flags) override;
    void Close() override;
    void Shutdown(int how) override;

private:
    ~CCorvaneSocket() override;

    /// Scope of one call: keeps the handle alive and tells whether it may still be used.
    class CCall;

    int Fail(int code);
    void Release();

    const std::shared_ptr<CBrokerLink> m_link;
    const std::shared_ptr<CSocketState> m_state;
    std::atomic<int> m_lastError{0};
    std::atomic<int> m_refs{1};
    std::atomic<bool> m_closed{false};
};

}  // namespace Sdk
}  // namespace QX
}  // namespace Tqmr
