/*
 * Implements the application's overlay socket handle on top of the shared socket state and the
 * broker link. Each call first checks that the handle is still open and that its arguments are
 * valid. It then drives the state, which does the blocking, and sends the matching frames through
 * the link. Failures are stored for GetLastError and reported as -1 or null. Every call runs
 * inside a CCall guard, so a Close from another thread only drops the owner's reference, and the
 * handle is deleted when the last guard leaves.
 */
#include "corvane_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "broker_link.h"
#include "socket_state.h"

namespace Tqmr {
namespace QX {
namespace Sdk {

namespace {

// Upper bound for Listen's clamp; any larger request is cut down to this.
constexpr std::size_t kMaxBacklog = 1024;

// Writes an IPv4 address from host-order ip and port into the caller's buffer and sets *addrLen to
// the size written. It returns false, touching nothing, when either pointer is null or the buffer
// is smaller than sockaddr_in.
bool FillSockaddr(sockaddr* addr, int* addrLen, std::uint32_t ip, std::uint16_t port) {
    if (!addr || !addrLen || *addrLen < static_cast<int>(sizeof(sockaddr_in))) return false;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(ip);
    std::memcpy(addr, &in, sizeof in);
    *addrLen = static_cast<int>(sizeof in);
    return true;
}

}  // namespace

class CCorvaneSocket::CCall final {
public:
    // Counting the call before anything else keeps the handle alive even if Close runs meanwhile;
    // m_refs starts at 1 for the owner.
    explicit CCall(CCorvaneSocket& socket) : m_socket(socket) { ++m_socket.m_refs; }
    // Release may delete the socket, so the guard is declared first in each method and is
    // therefore destroyed after every other local.
    ~CCall() { m_socket.Release(); }
    CCall(const CCall&) = delete;
    CCall& operator=(const CCall&) = delete;
    bool Usable() const { return !m_socket.m_closed.load(); }

private:
    CCorvaneSocket& m_socket;
};

CCorvaneSocket::CCorvaneSocket(std::shared_ptr<CBrokerLink> link,
                               std::shared_ptr<CSocketState> state)
    : m_link(std::move(link)), m_state(std::move(state)) {}

CCorvaneSocket::~CCorvaneSocket() = default;

// dynamic_cast yields null for a handle not made by this class, and a closed handle also gives
// null, so selectors never pick up the state of either.
std::shared_ptr<CSocketState> CCorvaneSocket::StateOf(ICorvaneSocket* socket) {
    auto* own = dynamic_cast<CCorvaneSocket*>(socket);
    if (!own || own->m_closed.load()) return nullptr;
    return own->m_state;
}

int CCorvaneSocket::Fail(int code) {
    m_lastError = code;
    return -1;
}

void CCorvaneSocket::Release() {
    // The last of the owner's reference and the calls' references to go deletes the handle.
    if (--m_refs == 0) delete this;
}

int CCorvaneSocket::Connect(const sockaddr* addr, int addrLen) {
    CCall call(*this);
    if (!call.Usable()) return Fail(QX_ERR_BAD_SOCKET);
    // Only AF_INET addresses at least as large as sockaddr_in are accepted; the copy below reads
    // exactly that many bytes.
    if (!addr || addrLen < static_cast<int>(sizeof(sockaddr_in)) || addr->sa_family != AF_INET)
        return Fail(QX_ERR_INVALID_ARGUMENT);
    sockaddr_in in;
    std::memcpy(&in, addr, sizeof in);
    const std::uint16_t port = ntohs(in.sin_port);
    if (port == 0) return Fail(QX_ERR_INVALID_ARGUMENT);
    if (m_state->GetKind() != CSocketState::Kind::Stream) return Fail(QX_ERR_BAD_SOCKET);
    if (!m_link || !m_link->IsUp()) return Fail(QX_ERR_NOT_CONNECTED);

    // The link gets the address and port in host order; any code other than QX_OK becomes this
    // call's error.
    const int opened = m_link->OpenStream(m_state, ntohl(in.sin_addr.s_addr), port);
    if (opened != QX_OK) return Fail(opened);
    const int result =
        m_state->WaitOpened(std::chrono::steady_clock::now() + CBrokerLink::kRequestTimeout);
    // After a local Fail the phase is Failed, so a late OPEN answer is dropped by OnOpenOk, which
    // only acts while Opening.
    if (result == QX_ERR_TIMEOUT) {
        // The answer may still come; abort the stream so the broker does not keep it.
        m_link->ResetStream(m_state->StreamId(), QX_ERR_TIMEOUT);
        m_state->Fail(QX_ERR_TIMEOUT);
    }
    return result == QX_OK ? 0 : Fail(result);
}

int CCorvaneSocket::Listen(int backlog) {
    CCall call(*this);
    if (!call.Usable() || m_state->GetKind() != CSocketState::Kind::Listener ||
        m_state->GetPhase() != CSocketState::Phase::Idle)
        return Fail(QX_ERR_BAD_SOCKET);
    if (!m_link || !m_link->IsUp()) return Fail(QX_ERR_NOT_CONNECTED);
    // A non-positive backlog counts as 1 and values above kMaxBacklog are cut, e.g. 0 gives 1 and
    // 5000 gives 1024. SetBacklog also moves an Idle listener to Open, so it must run before the
    // link's Listen.
    m_state->SetBacklog(
        std::clamp<std::size_t>(backlog > 0 ? std::size_t(backlog) : 1, 1, kMaxBacklog));
    const int result = m_link->Listen(m_state);
    if (result != QX_OK) {
        m_state->Fail(result);
        return Fail(result);
    }
    return 0;
}

ICorvaneSocket* CCorvaneSocket::Accept(sockaddr* addr, int* addrLen) {
    CCall call(*this);
    if (!call.Usable()) {
        Fail(QX_ERR_BAD_SOCKET);
        return nullptr;
    }
    int err = 0;
    // Blocks until a stream is queued, the listener fails or the handle is closed.
    auto stream = m_state->WaitAccept(err);
    if (!stream) {
        Fail(err);
        return nullptr;
    }
    // The FillSockaddr result is ignored here: a buffer too small for sockaddr_in is left
    // unchanged and the accept still succeeds.
    if (addr && addrLen) FillSockaddr(addr, addrLen, stream->PeerIp(), stream->PeerPort());
    // The new handle shares this socket's link and starts with the single owner reference held by
    // the caller.
    return new CCorvaneSocket(m_link, std::move(stream));
}

int CCorvaneSocket::GetPeerName(sockaddr* addr, int* addrLen) {
    CCall call(*this);
    // A peer address of 0 means the stream has not been given a peer by BeginOpen or SetAccepted
    // yet.
    if (!call.Usable() || m_state->GetKind() != CSocketState::Kind::Stream ||
        m_state->PeerIp() == 0)
        return Fail(QX_ERR_BAD_SOCKET);
    if (!FillSockaddr(addr, addrLen, m_state->PeerIp(), m_state->PeerPort()))
        return Fail(QX_ERR_INVALID_ARGUMENT);
    return 0;
}

int CCorvaneSocket::Recv(char* buf, int len, int flags) {
    CCall call(*this);
    if (!call.Usable()) return Fail(QX_ERR_BAD_SOCKET);
    if (flags != 0 || len < 0 || (!buf && len > 0)) return Fail(QX_ERR_INVALID_ARGUMENT);
    // A zero-length read returns at once without waiting for data.
    if (len == 0) return 0;
    int err = 0;
    std::uint32_t credit = 0;
    const int n = m_state->Read(buf, len, err, credit);
    // Credit is only nonzero after bytes were copied, and it is sent after the state's lock has
    // been released.
    if (credit > 0 && m_link) m_link->SendCredit(m_state->StreamId(), credit);
    return n < 0 ? Fail(err) : n;
}

int CCorvaneSocket::Send(const char* buf, int len, int flags) {
    CCall call(*this);
    if (!call.Usable()) return Fail(QX_ERR_BAD_SOCKET);
    if (flags != 0 || len < 0 || (!buf && len > 0)) return Fail(QX_ERR_INVALID_ARGUMENT);
    int sent = 0;
    while (sent < len) {
        int err = 0;
        // The grant can be smaller than asked when the peer's window is small, so the loop
        // reserves and posts piece by piece.
        const int n = m_state->ReserveSend(len - sent, err);
        if (n < 0) {
            // Bytes already handed over stay sent; the failure shows on the next call.
            if (sent > 0) break;
            return Fail(err);
        }
        m_link->SendData(m_state->StreamId(), buf + sent, static_cast<std::size_t>(n));
        // SendDone follows SendData, so a FIN that Shutdown or Close deferred while this piece was
        // being posted goes out after its data.
        if (m_state->SendDone()) m_link->SendFin(m_state->StreamId());
        sent += n;
    }
    return sent;
}

void CCorvaneSocket::Shutdown(int how) {
    CCall call(*this);
    if (!call.Usable()) return;
    // Only how 1 or 2 sends a FIN; how 0, or a FIN already taken, sends nothing.
    if ((how == 1 || how == 2) && m_state->TakeFin()) m_link->SendFin(m_state->StreamId());
}

void CCorvaneSocket::Close() {
    // exchange makes a second Close a no-op, so the owner's reference is released exactly once.
    if (m_closed.exchange(true)) return;
    // finDue is false while a sender is between ReserveSend and SendDone, and that sender then
    // posts the FIN itself.
    const bool finDue = m_state->TakeFin();
    // From here every blocked call wakes and fails. The phase returned picks the frame to send,
    // and Idle and Failed sockets send nothing.
    const CSocketState::Phase phase = m_state->CloseLocal();
    if (m_link) {
        if (m_state->GetKind() == CSocketState::Kind::Listener) {
            if (phase == CSocketState::Phase::Open) m_link->Unlisten(m_state);
        } else if (phase == CSocketState::Phase::Opening) {
            m_link->ResetStream(m_state->StreamId(), QX_ERR_RESET);
        } else if (phase == CSocketState::Phase::Open) {
            if (finDue) m_link->SendFin(m_state->StreamId());
            // From here on DATA for this stream is answered with RESET.
            m_link->ForgetStream(m_state->StreamId());
        }
    }
    // This may delete the handle, so nothing may follow it.
    Release();
}

}  // namespace Sdk
}  // namespace QX
}  // namespace Tqmr
