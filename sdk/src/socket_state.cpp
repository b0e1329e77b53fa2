/*
 * Keeps one socket's state machine under a single mutex: the phases Idle, Opening, Open and
 * Failed, plus a local closed flag that every wait also watches. Application calls block on the
 * condition variable until the I/O thread's On*, Fail or Enqueue changes something. Every change
 * goes through Changed, which wakes the waiters and then, with the lock released, every live
 * selector. Streams buffer received bytes and hand consumed bytes back as credit in batches. Sends
 * first reserve part of the peer's window, and a FIN is held back while any reservation is still
 * being posted.
 */
#include "socket_state.h"

#include <algorithm>
#include <cstring>

#include "frame.h"
#include "qxstack/corvane_sdk.h"
#include "ready_notifier.h"

namespace Tqmr {
namespace QX {
namespace Sdk {

namespace {
// Credit goes back in batches so a busy stream does not answer every DATA frame, yet often
// enough that the sender never sits on a closed window while we hold consumed bytes.
constexpr std::uint32_t kCreditBatch = Wire::kDefaultWindow / 4;
}  // namespace

CSocketState::CSocketState(Kind kind, std::uint16_t localPort)
    : m_kind(kind), m_localPort(localPort) {}

std::uint16_t CSocketState::LocalPort() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_localPort;
}

std::uint32_t CSocketState::StreamId() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_id;
}

std::uint32_t CSocketState::PeerIp() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_peerIp;
}

std::uint16_t CSocketState::PeerPort() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_peerPort;
}

CSocketState::Phase CSocketState::GetPhase() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_phase;
}

bool CSocketState::BeginOpen(std::uint32_t id, std::uint16_t localPort, std::uint32_t peerIp,
                             std::uint16_t peerPort) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // A closed handle is refused as well, so a Connect racing with Close cannot start an OPEN.
    if (m_phase != Phase::Idle || m_closed) return false;
    m_id = id;
    m_localPort = localPort;
    m_peerIp = peerIp;
    m_peerPort = peerPort;
    m_phase = Phase::Opening;
    return true;
}

int CSocketState::WaitOpened(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const bool done =
        m_cv.wait_until(lock, deadline, [&] { return m_closed || m_phase != Phase::Opening; });
    // Close wins over the deadline, so a handle closed near the timeout reports QX_ERR_BAD_SOCKET
    // rather than QX_ERR_TIMEOUT.
    if (m_closed) return QX_ERR_BAD_SOCKET;
    if (!done) return QX_ERR_TIMEOUT;
    // Any phase other than Open after the wait can only be Failed, whose stored code is returned.
    return m_phase == Phase::Open ? QX_OK : m_error;
}

int CSocketState::Read(char* buf, int len, int& err, std::uint32_t& credit) {
    credit = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    // A Failed stream gets past this check and returns from the wait at once.
    if (m_kind != Kind::Stream || m_phase == Phase::Idle || m_phase == Phase::Opening) {
        err = QX_ERR_BAD_SOCKET;
        return -1;
    }
    m_cv.wait(lock, [&] {
        return m_closed || HasReceivedLocked() || m_recvFin || m_phase == Phase::Failed;
    });
    if (m_closed) {
        err = QX_ERR_BAD_SOCKET;
        return -1;
    }
    // Buffered bytes are handed out before end of stream or failure is reported, so data that
    // arrived before a FIN or a failure is still readable.
    if (HasReceivedLocked()) {
        const std::size_t copied =
            std::min(static_cast<std::size_t>(len), m_recv.size() - m_recvPos);
        std::memcpy(buf, m_recv.data() + m_recvPos, copied);
        m_recvPos += copied;
        if (m_recvPos == m_recv.size()) {
            m_recv.clear();
            m_recvPos = 0;
        }
        // Credit is only counted while Open; bytes read after a failure are never credited.
        if (m_phase == Phase::Open) {
            m_consumed += static_cast<std::uint32_t>(copied);
            // For example, with a batch of 1024, reads of 600 and then 500 bytes give credit 0 and
            // then 1100, and the counter starts over.
            if (m_consumed >= kCreditBatch) {
                credit = m_consumed;
                m_consumed = 0;
            }
        }
        return static_cast<int>(copied);
    }
    // End of stream with nothing left to read gives 0, the usual socket end-of-file result.
    if (m_recvFin) return 0;
    err = m_error;
    return -1;
}

int CSocketState::ReserveSend(int want, int& err) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_kind != Kind::Stream || m_phase == Phase::Idle || m_phase == Phase::Opening) {
        err = QX_ERR_BAD_SOCKET;
        return -1;
    }
    m_cv.wait(lock, [&] {
        return m_closed || m_finSent || m_phase == Phase::Failed || m_sendWindow > 0;
    });
    // Once a FIN was taken, by Shutdown or Close, further sends fail with QX_ERR_BAD_SOCKET.
    if (m_closed || m_finSent) {
        err = QX_ERR_BAD_SOCKET;
        return -1;
    }
    if (m_phase == Phase::Failed) {
        err = m_error;
        return -1;
    }
    // Takes what the window allows, e.g. window 300 and want 1000 give 300 and a window of 0, so
    // the next call blocks until OnCredit.
    const std::uint32_t n = std::min(m_sendWindow, static_cast<std::uint32_t>(want));
    m_sendWindow -= n;
    // Each successful reservation counts as posting until its SendDone. TakeFin uses this count to
    // keep a FIN from overtaking data.
    ++m_sendersPosting;
    return static_cast<int>(n);
}

bool CSocketState::SendDone() {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_sendersPosting;
    // Only the last sender to finish picks up a deferred FIN, and it gets it only once.
    if (m_sendersPosting > 0 || !m_finPending) return false;
    m_finPending = false;
    return true;
}

bool CSocketState::TakeFin() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_kind != Kind::Stream || m_phase != Phase::Open || m_finSent) return false;
    // m_finSent is set even when the FIN is deferred, so later sends are refused at once and a
    // second TakeFin returns false.
    m_finSent = true;
    const bool now = m_sendersPosting == 0;
    m_finPending = !now;
    Changed(std::move(lock));  // a Send blocked on the window ends now
    return now;
}

CSocketState::Phase CSocketState::CloseLocal() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The phase is left as it is; waits end because each predicate checks m_closed.
    m_closed = true;
    const Phase phase = m_phase;
    Changed(std::move(lock));
    return phase;
}

bool CSocketState::IsClosedLocally() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
}

std::shared_ptr<CSocketState> CSocketState::WaitAccept(int& err) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_kind != Kind::Listener || m_phase != Phase::Open) {
        err = m_phase == Phase::Failed ? m_error : QX_ERR_BAD_SOCKET;
        return nullptr;
    }
    m_cv.wait(lock, [&] { return m_closed || !m_queue.empty() || m_phase == Phase::Failed; });
    // A wake with an empty queue and no Close can only come from failure, so the stored code is
    // returned.
    if (m_closed || m_queue.empty()) {
        err = m_closed ? QX_ERR_BAD_SOCKET : m_error;
        return nullptr;
    }
    auto stream = m_queue.front();
    m_queue.pop_front();
    return stream;
}

void CSocketState::SetBacklog(std::size_t backlog) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_backlog = backlog;
    // This is what opens a listener: Enqueue and WaitAccept both need Open, and the phase is set
    // before the link is asked to listen.
    if (m_kind == Kind::Listener && m_phase == Phase::Idle) m_phase = Phase::Open;
}

std::deque<std::shared_ptr<CSocketState>> CSocketState::TakeQueue() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::move(m_queue);
}

int CSocketState::ReadyLocked() const {
    // A failed socket reports both bits, so a selector wakes and the next call returns the error.
    if (m_phase == Phase::Failed) return kReadable | kWritable;
    if (m_kind == Kind::Listener) return m_queue.empty() ? 0 : kReadable;
    if (m_phase != Phase::Open) return 0;
    int events = 0;
    if (HasReceivedLocked() || m_recvFin) events |= kReadable;
    // Writable needs both an open window and no FIN taken, matching when ReserveSend would not
    // block or fail.
    if (m_sendWindow > 0 && !m_finSent) events |= kWritable;
    return events;
}

int CSocketState::ReadyEvents() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return ReadyLocked();
}

void CSocketState::AddNotifier(const std::shared_ptr<CReadyNotifier>& notifier) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Drops expired notifiers and this notifier's earlier entry before adding it, so one selector
    // registered twice is notified once.
    m_notifiers.erase(std::remove_if(m_notifiers.begin(), m_notifiers.end(),
                                     [&](const std::weak_ptr<CReadyNotifier>& w) {
                                         auto p = w.lock();
                                         return !p || p == notifier;
                                     }),
                      m_notifiers.end());
    m_notifiers.push_back(notifier);
}

void CSocketState::SetAccepted(std::uint32_t id, std::uint32_t peerIp, std::uint16_t peerPort,
                               std::uint32_t sendWindow) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_id = id;
    m_peerIp = peerIp;
    m_peerPort = peerPort;
    m_sendWindow = sendWindow;
    // An accepted stream goes straight to Open with the window the peer gave and never passes
    // through Opening.
    m_phase = Phase::Open;
}

void CSocketState::OnOpenOk(std::uint32_t sendWindow) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Only an Opening stream opens, so an answer that arrives after a local Fail is ignored.
    if (m_phase != Phase::Opening) return;
    m_phase = Phase::Open;
    m_sendWindow = sendWindow;
    Changed(std::move(lock));
}

bool CSocketState::OnData(const std::uint8_t* data, std::size_t len) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // False tells the I/O thread to answer with RESET; data after the peer's own FIN is refused
    // too.
    if (m_closed || m_phase != Phase::Open || m_recvFin) return false;
    // Drop what was read once it is at least half the buffer, so the move stays cheap.
    if (m_recvPos > 0 && m_recvPos >= m_recv.size() / 2) {
        m_recv.erase(m_recv.begin(), m_recv.begin() + std::ptrdiff_t(m_recvPos));
        m_recvPos = 0;
    }
    m_recv.insert(m_recv.end(), data, data + len);
    Changed(std::move(lock));
    return true;
}

void CSocketState::OnCredit(std::uint32_t bytes) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_phase != Phase::Open) return;
    // The window can never legitimately exceed the largest one a broker accepts.
    m_sendWindow = std::min<std::uint64_t>(std::uint64_t(m_sendWindow) + bytes, Wire::kMaxWindow);
    Changed(std::move(lock));
}

void CSocketState::OnFin() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_phase != Phase::Open) return;
    m_recvFin = true;
    Changed(std::move(lock));
}

void CSocketState::Fail(int code) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_phase == Phase::Failed) return;
    // A stream that got a FIN and sent one stays Open, so its remaining data and the final 0 can
    // still be read after a later link failure.
    if (m_kind == Kind::Stream && m_phase == Phase::Open && m_recvFin && m_finSent) return;
    m_phase = Phase::Failed;
    m_error = code;
    Changed(std::move(lock));
}

bool CSocketState::Enqueue(const std::shared_ptr<CSocketState>& stream) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns false once the queue holds m_backlog streams, e.g. with a backlog of 1 a second
    // stream is refused until the first is accepted.
    if (m_closed || m_phase != Phase::Open || m_queue.size() >= m_backlog) return false;
    m_queue.push_back(stream);
    Changed(std::move(lock));
    return true;
}

// Live notifiers are copied while the lock is held. The lock is then released before any wake, so
// Notify never takes the notifier's mutex while this state's mutex is held.
void CSocketState::Changed(std::unique_lock<std::mutex> lock) {
    std::vector<std::shared_ptr<CReadyNotifier>> notifiers;
    notifiers.reserve(m_notifiers.size());
    for (const auto& weak : m_notifiers)
        if (auto n = weak.lock()) notifiers.push_back(std::move(n));
    lock.unlock();
    m_cv.notify_all();
    for (const auto& n : notifiers) n->Notify();
}

}  // namespace Sdk
}  // namespace QX
}  // namespace Tqmr
