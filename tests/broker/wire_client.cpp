/*
 * Gives wire-level tests a client that connects to the broker on loopback, can switch to TLS, and
 * exchanges single frames. Bytes arrive through ReadSome into m_buf; Fill repeats ReadSome until
 * enough bytes are buffered; Read parses a header, waits for the payload and removes exactly that
 * frame, leaving any following bytes for the next call. ReadNonPing, LogIn and RequestCode build
 * on Read, and each wait subtracts the time already spent. StartTls must succeed before any frame
 * that should travel encrypted, since SendRaw and ReadSome pick TLS or plain TCP by whether m_ssl
 * is set.
 */
#include "wire_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace Vireo {
namespace Test {

namespace Wire = Tqmr::QX::Wire;
using Clock = std::chrono::steady_clock;

// If connect fails, m_fd ends at -1: Connected() is false and every other method returns false or
// -1 straight away.
WireClient::WireClient(std::uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    // Disables Nagle's algorithm so each small frame is sent at once instead of waiting to be
    // merged with later data.
    const int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A safety net under the poll-based waits: no call blocks for ever.
    timeval tv{30, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The SSL object is freed before the context it came from, and the socket it uses is closed last.
WireClient::~WireClient() {
    if (m_ssl) SSL_free(m_ssl);
    if (m_ctx) SSL_CTX_free(m_ctx);
    if (m_fd >= 0) ::close(m_fd);
}

// The broker's certificate must chain to the CA file, and SSL_set1_host requires it to be issued
// for 127.0.0.1. True only once the handshake completes.
bool WireClient::StartTls(const std::string& caPath) {
    if (m_fd < 0) return false;
    m_ctx = SSL_CTX_new(TLS_client_method());
    if (!m_ctx || SSL_CTX_load_verify_locations(m_ctx, caPath.c_str(), nullptr) != 1) return false;
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
    m_ssl = SSL_new(m_ctx);
    SSL_set_fd(m_ssl, m_fd);
    SSL_set1_host(m_ssl, "127.0.0.1");
    return SSL_connect(m_ssl) == 1;
}

// Loops over partial writes: with len 10000 and a first write of 4096, p moves on and 5904 bytes
// are sent next. MSG_NOSIGNAL makes a closed peer an error result instead of a SIGPIPE that would
// end the test process.
bool WireClient::SendRaw(const void* data, std::size_t len) {
    if (m_fd < 0) return false;
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (len > 0) {
        const int n =
            m_ssl ? SSL_write(m_ssl, p, int(len)) : int(::send(m_fd, p, len, MSG_NOSIGNAL));
        if (n <= 0) return false;
        p += n;
        len -= std::size_t(n);
    }
    return true;
}

int WireClient::ReadSome(Ms timeout) {
    if (m_fd < 0) return -1;
    // Bytes TLS has already decrypted do not make the socket readable, so poll runs only when none
    // are pending; otherwise it could wait for data that is already here.
    if (!m_ssl || SSL_pending(m_ssl) == 0) {
        pollfd pfd{m_fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, int(timeout.count()));
        if (r == 0) return 0;
        if (r < 0) return -1;
    }
    std::uint8_t chunk[16384];
    const int n =
        m_ssl ? SSL_read(m_ssl, chunk, sizeof chunk) : int(::recv(m_fd, chunk, sizeof chunk, 0));
    // Zero means the peer closed, which, like any error, gives -1.
    if (n <= 0) {
        // A TLS record not yet complete after the poll: try again, it is on its way.
        if (m_ssl && SSL_get_error(m_ssl, n) == SSL_ERROR_WANT_READ) return 0;
        return -1;
    }
    m_buf.insert(m_buf.end(), chunk, chunk + n);
    return n;
}

// The time left is recomputed each pass, so several short reads together never exceed the timeout.
// A time-out leaves what was read in m_buf for a later call.
bool WireClient::Fill(std::size_t want, Ms timeout) {
    const auto deadline = Clock::now() + timeout;
    while (m_buf.size() < want) {
        const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        if (ReadSome(left) < 0) return false;
    }
    return true;
}

// Two stages: the fixed-size header first, which gives the payload length, then the whole frame
// within the same overall deadline.
bool WireClient::Read(Frame& frame, Ms timeout) {
    const auto deadline = Clock::now() + timeout;
    if (!Fill(Wire::kHeaderSize, timeout)) return false;
    Wire::FrameHeader header{};
    if (Wire::ParseHeader(m_buf.data(), header) != Wire::HeaderStatus::Good) return false;
    const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now());
    // If the budget is spent, 1 ms still allows one last short read; a payload already buffered
    // passes without any wait.
    if (!Fill(Wire::kHeaderSize + header.length, left.count() > 0 ? left : Ms(1))) return false;
    frame.type = header.type;
    frame.stream = header.stream;
    frame.payload.assign(m_buf.begin() + Wire::kHeaderSize,
                         m_buf.begin() + Wire::kHeaderSize + header.length);
    // Only this frame's header and payload are removed, so bytes of the next frame stay at the
    // front of m_buf.
    m_buf.erase(m_buf.begin(), m_buf.begin() + Wire::kHeaderSize + header.length);
    return true;
}

// Skips keep-alive frames; each Read gets only what remains of the one deadline.
bool WireClient::ReadNonPing(Frame& frame, Ms timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now());
        if (left.count() <= 0 || !Read(frame, left)) return false;
        if (frame.type != Wire::FrameType::Pong && frame.type != Wire::FrameType::Ping) return true;
    }
}

// Any data that still arrives is discarded; a read error counts as closed just like an orderly
// close, while a time-out gives false.
bool WireClient::WaitClosed(Ms timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        const int r = ReadSome(left);
        if (r < 0) return true;
        m_buf.clear();
    }
}

// Payload order: protocol version, role, keep-alive, user, password, on stream 0.
std::vector<std::uint8_t> WireClient::Hello(Wire::Role role, const std::string& user,
                                            const std::string& password, std::uint32_t keepAlive) {
    Wire::FrameBuilder b(Wire::FrameType::Hello, 0);
    b.U8(Wire::kVersion).U8(std::uint8_t(role)).U32(keepAlive).Str(user).Str(password);
    return b.Finish();
}

WireClient::Login WireClient::LogIn(const std::string& caPath, Wire::Role role,
                                    const std::string& user, const std::string& password,
                                    std::uint32_t keepAlive) {
    Login result;
    // -2 remains for every failure: TLS, sending, no frame, another frame type, or a Welcome or
    // Refused payload that fails r.Complete().
    result.refused = -2;
    if (!StartTls(caPath) || !Send(Hello(role, user, password, keepAlive))) return result;
    Frame f;
    if (!Read(f)) return result;
    Wire::PayloadReader r(f.payload.data(), f.payload.size());
    if (f.type == Wire::FrameType::Welcome) {
        r.U32(result.address);
        r.U8(result.prefix);
        r.Str(result.name);
        if (r.Complete()) result.refused = -1;
    } else if (f.type == Wire::FrameType::Refused) {
        std::uint32_t code = 0;
        if (r.U32(code) && r.Complete()) result.refused = int(code);
    }
    return result;
}

bool WireClient::RequestCode(std::uint32_t id, std::uint32_t& status, std::string& code,
                             std::uint32_t& ttl) {
    if (!Send(Wire::FrameBuilder(Wire::FrameType::CodeRequest, id).Finish())) return false;
    Frame f;
    // The reply must be a CodeReply on the same stream as the request. On false, the outputs may
    // be partly filled.
    if (!ReadNonPing(f) || f.type != Wire::FrameType::CodeReply || f.stream != id) return false;
    Wire::PayloadReader r(f.payload.data(), f.payload.size());
    r.U32(status);
    r.Str(code);
    r.U32(ttl);
    return r.Complete();
}

}  // namespace Test
}  // namespace Vireo
