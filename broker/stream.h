#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Tqmr {
namespace QX {
namespace Broker {

class CBrokerConnection;

/// One overlay stream between two connections: end 0 opened it, end 1 accepted it.
///
/// Threads: the ends' fixed fields are set before the stream is shared and then only read. The
/// flow-control counters, FIN marks and the closed flag are touched from both connections'
/// strands and are atomics; no lock is taken on the DATA path. Each connection keeps the stream
/// in its own table (strand-local); whoever wins TryClose removes it from its table and tells
/// the other end to remove it from its own.
class CStream final {
public:
    struct End {
        std::weak_ptr<CBrokerConnection> conn;
        std::uint64_t connId = 0;
        std::uint32_t streamId = 0;
        std::uint32_t address = 0;
        std::uint16_t port = 0;
    };

    CStream(End opener, End acceptor, std::uint32_t openerWindow);
    CStream(const CStream&) = delete;
    CStream& operator=(const CStream&) = delete;

    const End& At(int end) const { return m_ends[end]; }
    /// 0 or 1 for the connection with that id, -1 for a stranger.
    int EndOf(std::uint64_t connId) const;

    /// Called once by the acceptor's OPEN_OK: from now on data may flow to the acceptor.
    void Establish(std::uint32_t acceptorWindow);
    bool Established() const { return m_established.load(std::memory_order_acquire); }

    /// Counts len bytes of DATA sent from the other end towards end `to`; false when that would
    /// exceed the window `to` announced (the sender broke flow control).
    bool AddInFlight(int to, std::uint32_t len);
    /// End `from` consumed n bytes: they no longer count as in flight towards it. Never below
    /// zero, so a receiver that over-credits cannot make the broker queue more than its window.
    void ReturnCredit(int from, std::uint32_t n);

    /// Marks end's FIN; true when the other end had already sent its FIN.
    bool MarkFin(int end);
    bool HasFin(int end) const { return m_fin[end].load(std::memory_order_acquire); }

    /// True for exactly one caller: the one that ends the stream.
    bool TryClose() { return !m_closed.exchange(true, std::memory_order_acq_rel); }
    bool Closed() const { return m_closed.load(std::memory_order_acquire); }

    /// The log line for the stream's end: both addresses and ports and the bytes each way.
    std::string Describe(const char* how) const;

private:
    End m_ends[2];
    std::atomic<std::uint32_t> m_window[2];
    std::atomic<std::int64_t> m_inFlight[2];
    std::atomic<std::uint64_t> m_bytesTo[2];
    std::atomic<bool> m_fin[2];
    std::atomic<bool> m_established{false};
    std::atomic<bool> m_closed{false};
};

}  // namespace Broker
}  // namespace QX
}  // namespace Tqmr
