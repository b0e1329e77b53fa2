#pragma once

#include <algorithm>
#include <string>

#include "socket_target.h"

namespace HttpTest {

/// A socket that only receives, from bytes the test queues, so that the message analysis can be
/// fed any split of a message without a peer. Sends, waits and connects are not used by it.
///
/// Threads: one thread at a time.
class CMemoryTarget final : public Tqmr::QX::Proxy::CSocketTarget {
public:
    /// The next Recv returns these bytes (as many as fit).
    void Queue(const std::string& bytes) { m_pending += bytes; }

    bool Listen(unsigned short) override { return false; }
    CSocketTarget* Accept(sockaddr*, int*) override { return nullptr; }
    bool Connect(const std::string&, unsigned short) override { return false; }
    int Recv(char* buf, int len) override {
        const int n = static_cast<int>(std::min<std::size_t>(m_pending.size(), std::size_t(len)));
        m_pending.copy(buf, static_cast<std::size_t>(n));
        m_pending.erase(0, static_cast<std::size_t>(n));
        return n;
    }
    int SendAll(const char*, int) override { return -1; }
    void Close() override {}
    void Shutdown(int) override {}
    int WaitAccept(unsigned) override { return -1; }
    int WaitRead(unsigned) override { return m_pending.empty() ? 0 : 1; }
    int WaitWrite(unsigned) override { return -1; }
    int GetPeerName(sockaddr*, int*) override { return -1; }

private:
    std::string m_pending;
};

}  // namespace HttpTest
