#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace Tqmr {
namespace QX {
namespace Sdk {

class CReadyNotifier;

/// The shared state behind one overlay socket: a stream (opened or accepted) or a listener.
///
/// Threads and ownership: held by shared_ptr by the socket handle, by the link's stream and
/// listener tables and by selectors, so whichever lets go last frees it and a closed handle
/// never leaves a dangling pointer behind. The link's I/O thread calls the On*/Fail/Enqueue
/// side and never blocks here; application threads block in the Wait*/Read/ReserveSend side
/// on the condition variable. Every change wakes the waiters and then, after the lock is
/// released, every selector that watches this socket.
class CSocketState final {
public:
    enum class Kind { Stream, Listener };
    enum class Phase { Idle, Opening, Open, Failed };

    /// Readiness bits, as the selector reports them.
    static constexpr int kReadable = 1;
    static constexpr int kWritable = 2;

    CSocketState(Kind kind, std::uint16_t localPort);
    CSocketState(const CSocketState&) = delete;
    CSocketState& operator=(const CSocketState&) = delete;

    Kind GetKind() const { return m_kind; }
    std::uint16_t LocalPort() const;
    std::uint32_t StreamId() const;
    std::uint32_t PeerIp() const;
    std::uint16_t PeerPort() const;
    Phase GetPhase() const;

    // --- application side ---
    /// Idle -> Opening with the identity the link chose; false when not Idle.
    bool BeginOpen(std::uint32_t id, std::uint16_t localPort, std::uint32_t peerIp,
                   std::uint16_t peerPort);
    /// Waits for the answer to OPEN: 0, the failure code, 9 after Close, 24 at the deadline.
    int WaitOpened(std::chrono::steady_clock::time_point deadline);
    /// Blocks until data, end of stream or failure: bytes read, 0 at end of stream, -1 with err.
    /// credit receives the bytes to return to the sender now (0 while the batch is small).
    int Read(char* buf, int len, int& err, std::uint32_t& credit);
    /// Blocks until the peer's window is open; takes up to want bytes of it, or -1 with err.
    /// A successful reservation must be followed by SendDone once its DATA is posted.
    int ReserveSend(int want, int& err);
    /// True when a FIN was asked for while this sender was posting: post it now, after the data.
    bool SendDone();
    /// True once, when a FIN should go out now (an open stream that has not sent one). While a
    /// sender is between ReserveSend and SendDone the FIN is left to that sender, so it never
    /// overtakes data.
    bool TakeFin();
    /// Marks the handle closed and wakes every blocked call. Returns the phase it had.
    Phase CloseLocal();
    bool IsClosedLocally() const;
    /// Listener: blocks until a stream is queued; null with err after Close or failure.
    std::shared_ptr<CSocketState> WaitAccept(int& err);
    void SetBacklog(std::size_t backlog);
    /// Listener: hands back streams that were never accepted.
    std::deque<std::shared_ptr<CSocketState>> TakeQueue();

    /// kReadable / kWritable bits that hold now.
    int ReadyEvents() const;
    void AddNotifier(const std::shared_ptr<CReadyNotifier>& notifier);

    // --- I/O thread side ---
    /// An accepted stream: open from the start.
    void SetAccepted(std::uint32_t id, std::uint32_t peerIp, std::uint16_t peerPort,
                     std::uint32_t sendWindow);
    void OnOpenOk(std::uint32_t sendWindow);
    /// False when the stream no longer takes data (closed or failed): answer with RESET.
    bool OnData(const std::uint8_t* data, std::size_t len);
    void OnCredit(std::uint32_t bytes);
    void OnFin();
    /// Fails the socket with code; a stream that already finished both ways stays as it is.
    void Fail(int code);
    /// Listener: queues an incoming stream; false when the backlog is full or it is closed.
    bool Enqueue(const std::shared_ptr<CSocketState>& stream);

private:
    int ReadyLocked() const;
    bool HasReceivedLocked() const { return m_recvPos < m_recv.size(); }
    /// Wakes waiters and selectors; takes the lock by value so notifiers run after unlocking.
    void Changed(std::unique_lock<std::mutex> lock);

    const Kind m_kind;
    // guards every member below
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::uint16_t m_localPort;
    std::uint32_t m_id = 0;
    std::uint32_t m_peerIp = 0;
    std::uint16_t m_peerPort = 0;
    Phase m_phase = Phase::Idle;
    int m_error = 0;
    bool m_closed = false;
    // stream
    // Received bytes not yet read are m_recv[m_recvPos, size): one buffer that keeps its
    // capacity, so a busy stream does not allocate per frame.
    std::vector<std::uint8_t> m_recv;
    std::size_t m_recvPos = 0;
    bool m_recvFin = false;
    bool m_finSent = false;
    bool m_finPending = false;
    int m_sendersPosting = 0;
    std::uint32_t m_sendWindow = 0;
    std::uint32_t m_consumed = 0;
    // listener
    std::deque<std::shared_ptr<CSocketState>> m_queue;
    std::size_t m_backlog = 1;
    std::vector<std::weak_ptr<CReadyNotifier>> m_notifiers;
};

}  // namespace Sdk
}  // namespace QX
}  // namespace Tqmr
