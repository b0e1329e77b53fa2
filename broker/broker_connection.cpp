/*
 * Runs one node's TLS connection to the broker: it reads frames into a single buffer, logs the
 * node in from its HELLO, then answers control frames and relays stream frames to the connection
 * at the other end of each stream. Work for other connections is gathered per read pass into
 * Batches (frame bytes plus streams to attach and ids to detach) and handed over with Deliver, so
 * each connection changes its own stream map and output queue only on its own executor. Outgoing
 * bytes go through a queue that StartWrite merges into gathered writes, and one timer enforces the
 * login, keep-alive and write-stall limits.
 */
#include "broker_connection.h"

#include <frame.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "accounts_file.h"
#include "address_pool.h"
#include "broker_log.h"
#include "login_limiter.h"
#include "node_registry.h"
#include "stream.h"

namespace Tqmr {
namespace QX {
namespace Broker {

namespace asio = boost::asio;
using Wire::FrameType;

namespace {

// A whole frame always fits once the buffer is compacted, with room left to read more.
constexpr std::size_t kReadBufferSize = Wire::kHeaderSize + Wire::kMaxPayload + 64 * 1024;
// DoRead compacts once less than this is free at the end of the buffer, so each read can take at
// least 16 KiB.
constexpr std::size_t kMinReadSpace = 16 * 1024;
// Small frames (control frames, small DATA) are merged into one buffer before writing: the TLS
// layer writes each buffer of a gathered write as its own record.
constexpr std::size_t kSmallBuffer = 16 * 1024;
constexpr std::size_t kMergedBuffer = 64 * 1024;
// One gathered write takes at most 1 MiB or 64 buffers.
constexpr std::size_t kMaxWriteBytes = 1024 * 1024;
constexpr std::size_t kMaxWriteBuffers = 64;
// Per-stream windows bound what a peer can make us queue; this only stops a node that asks for
// replies (PING, requests) without ever reading them.
constexpr std::size_t kMaxQueuedBytes = 256 * 1024 * 1024;
constexpr std::size_t kMaxStreamsPerConnection = 4096;

// Error codes carried in the REFUSED, OPEN_FAIL, RESET, CODE_REPLY and RESOLVE_REPLY frames; 0
// means success.
constexpr std::uint32_t kErrProtocol = 7;
constexpr std::uint32_t kErrPermission = 8;
constexpr std::uint32_t kErrLoginRefused = 5;
constexpr std::uint32_t kErrHostNotFound = 11;
constexpr std::uint32_t kErrReset = 13;
constexpr std::uint32_t kErrAccessCode = 14;
constexpr std::uint32_t kErrLimit = 15;

void PutU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

std::uint32_t GetU32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

/// Appends one frame without building it separately: the DATA relay copies its payload once.
void AppendFrame(std::vector<std::uint8_t>& out, FrameType type, std::uint32_t stream,
                 const void* payload, std::size_t len) {
    // The header is the type byte, three zero bytes, then the stream id and the payload length as
    // big-endian 32-bit values.
    std::uint8_t header[Wire::kHeaderSize] = {std::uint8_t(type), 0, 0, 0};
    PutU32(header + 4, stream);
    PutU32(header + 8, std::uint32_t(len));
    // insert, not resize: growing by resize would zero the payload area before copying it.
    out.insert(out.end(), header, header + sizeof header);
    const auto* p = static_cast<const std::uint8_t*>(payload);
    // The payload is copied here, so it may point into the read buffer, which is compacted later.
    if (len) out.insert(out.end(), p, p + len);
}

void AppendU32Frame(std::vector<std::uint8_t>& out, FrameType type, std::uint32_t stream,
                    std::uint32_t value) {
    std::uint8_t payload[4];
    PutU32(payload, value);
    AppendFrame(out, type, stream, payload, sizeof payload);
}

void AppendBuilt(std::vector<std::uint8_t>& out, Wire::FrameBuilder& builder) {
    const std::vector<std::uint8_t> frame = builder.Finish();
    out.insert(out.end(), frame.begin(), frame.end());
}

std::string AddressText(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

bool IsAccessCode(const std::string& s) {
    // Exactly seven decimal digits, the form that CAccessCodeBook::DrawCode produces.
    return s.size() == 7 && s.find_first_not_of("0123456789") == std::string::npos;
}

void Cleanse(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
}

}  // namespace

CBrokerConnection::CBrokerConnection(asio::ip::tcp::socket socket, asio::ssl::context& tls,
                                     const Shared& shared, std::uint64_t id)
    : m_stream(std::move(socket), tls),
      m_timer(m_stream.get_executor()),
      m_shared(shared),
      m_id(id),
      m_idleLimit(shared.handshakeTimeout),
      m_in(kReadBufferSize) {
    // m_sourceHost, the bare address, keys the login limiter; m_source adds the port, with an IPv6
    // address in brackets, for log lines.
    boost::system::error_code ec;
    const auto remote = m_stream.lowest_layer().remote_endpoint(ec);
    if (!ec) {
        m_sourceHost = remote.address().to_string();
        m_source = (remote.address().is_v6() ? "[" + m_sourceHost + "]" : m_sourceHost) + ":" +
                   std::to_string(remote.port());
    } else {
        m_sourceHost = m_source = "unknown";
    }
    m_stream.lowest_layer().set_option(asio::ip::tcp::no_delay(true), ec);
}

CBrokerConnection::~CBrokerConnection() = default;

std::uint32_t CBrokerConnection::NextStreamId() {
    // The counter's low bits are kept and the broker bit is forced on, so ids chosen here never
    // match node-chosen ids, which OnOpen refuses when they carry that bit. It is atomic because
    // OnOpen on another connection calls it for its target.
    return (m_nextStreamId.fetch_add(1, std::memory_order_relaxed) & ~Wire::kBrokerStreamBit) |
           Wire::kBrokerStreamBit;
}

std::string CBrokerConnection::Label() const {
    std::string label = "conn #" + std::to_string(m_id) + " from " + m_source;
    // Customers appear by masked code, never by the full code.
    if (m_loggedIn)
        label += " (" + (m_customer ? CBrokerLog::MaskCode(m_name) : m_name) + " " +
                 AddressText(m_address) + ")";
    return label;
}

void CBrokerConnection::Start() {
    auto self = shared_from_this();
    asio::post(m_stream.get_executor(), [self] {
        if (self->m_stopped) return;
        // This one deadline covers both the TLS handshake and the HELLO, because reads before
        // login do not extend it.
        self->m_readDeadline = Clock::now() + self->m_shared.handshakeTimeout;
        self->ArmTimer(self->m_readDeadline);
        self->m_stream.async_handshake(
            asio::ssl::stream_base::server,
            [self](const boost::system::error_code& ec) { self->OnHandshake(ec); });
    });
}

void CBrokerConnection::Stop() {
    auto self = shared_from_this();
    // Close is posted to the connection's own executor, so it runs with the connection's other
    // handlers.
    asio::post(m_stream.get_executor(), [self] { self->Close("broker shutting down"); });
}

void CBrokerConnection::Deliver(Batch batch) {
    auto self = shared_from_this();
    // defer, not post: called from the sender's handler, the batch is a continuation of it and
    // runs on this same thread once that handler returns, instead of waking another thread for
    // every relayed frame (a wake-up each way of every round trip).
    asio::defer(m_stream.get_executor(),
                [self, b = std::move(batch)]() mutable { self->Accept(std::move(b)); });
}

void CBrokerConnection::OnHandshake(const boost::system::error_code& ec) {
    if (m_stopped) return;
    if (ec) {
        BadInput("TLS handshake failed: " + ec.message());
        return;
    }
    DoRead();
}

void CBrokerConnection::DoRead() {
    if (m_stopped || m_closing) return;
    // When less than kMinReadSpace is free at the end, the unparsed bytes move to the front;
    // kReadBufferSize leaves room for a whole frame and more after that.
    if (m_in.size() - m_inEnd < kMinReadSpace) {
        std::memmove(m_in.data(), m_in.data() + m_inStart, m_inEnd - m_inStart);
        m_inEnd -= m_inStart;
        m_inStart = 0;
    }
    auto self = shared_from_this();
    m_stream.async_read_some(
        asio::buffer(m_in.data() + m_inEnd, m_in.size() - m_inEnd),
        [self](const boost::system::error_code& ec, std::size_t n) { self->OnRead(ec, n); });
}

void CBrokerConnection::OnRead(const boost::system::error_code& ec, std::size_t n) {
    if (m_stopped) return;
    if (ec) {
        // A close with part of a frame still buffered is a protocol error; otherwise an EOF or a
        // TLS stream truncation counts as the node leaving.
        if (m_inEnd > m_inStart)
            BadInput("connection ended inside a frame");
        else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
            Close(m_loggedIn ? "node left" : "closed before login");
        else
            Close("read failed: " + ec.message());
        return;
    }
    m_inEnd += n;
    // Only reads after login push the keep-alive deadline; before login the handshake deadline
    // stands.
    if (m_loggedIn) m_readDeadline = Clock::now() + m_idleLimit;

    bool good = true;
    while (good && !m_closing && m_inEnd - m_inStart >= Wire::kHeaderSize) {
        Wire::FrameHeader header{};
        if (Wire::ParseHeader(m_in.data() + m_inStart, header) != Wire::HeaderStatus::Good) {
            good = BadInput("bad frame header");
            break;
        }
        // An incomplete frame stays in the buffer, and parsing waits for the next read.
        if (m_inEnd - m_inStart < Wire::kHeaderSize + header.length) break;
        std::uint8_t* payload = m_in.data() + m_inStart + Wire::kHeaderSize;
        // m_inStart moves past the frame before it is handled; the payload pointer stays valid
        // because nothing compacts the buffer until the next DoRead.
        m_inStart += Wire::kHeaderSize + header.length;
        good = HandleFrame(std::uint8_t(header.type), header.stream, payload, header.length);
    }
    // An empty buffer resets both offsets, so the next read starts at the front without a memmove.
    if (m_inStart == m_inEnd) m_inStart = m_inEnd = 0;
    // A false result means BadInput has already closed the connection, so nothing is flushed or
    // read.
    if (!good) return;
    // The replies and relayed frames from every frame of this read go out together, in one batch
    // per peer.
    FlushBatches();
    DoRead();
}

bool CBrokerConnection::HandleFrame(std::uint8_t type, std::uint32_t stream, std::uint8_t* payload,
                                    std::uint32_t len) {
    const auto t = static_cast<FrameType>(type);
    if (!m_loggedIn) {
        if (t != FrameType::Hello) return BadInput("frame before HELLO");
        OnHello(payload, len);
        // A refused HELLO sets m_closing, which ends the frame loop and stops reading; the REFUSED
        // frame is then written, and StartWrite closes the connection.
        return !m_stopped;
    }
    switch (t) {
        case FrameType::Ping:
            // PONG echoes the PING's stream id.
            AppendFrame(m_replies, FrameType::Pong, stream, nullptr, 0);
            return true;
        case FrameType::Pong:
            return true;
        case FrameType::CodeRequest:
            if (len != 0) return BadInput("malformed CODE_REQUEST");
            OnCodeRequest(stream);
            return true;
        case FrameType::Resolve:
            return OnResolve(stream, payload, len);
        case FrameType::Open:
            return OnOpen(stream, payload, len);
        case FrameType::OpenOk:
            return OnOpenOk(stream, payload, len);
        case FrameType::OpenFail:
            return OnOpenFail(stream, payload, len);
        case FrameType::Data:
            return OnData(stream, payload, len);
        case FrameType::Credit:
            return OnCredit(stream, payload, len);
        case FrameType::Fin:
            return OnFin(stream, len);
        case FrameType::Reset:
            return OnReset(stream, payload, len);
        default:
            return BadInput("unexpected frame type " + std::to_string(type));
    }
}

void CBrokerConnection::OnHello(std::uint8_t* payload, std::uint32_t len) {
    Wire::PayloadReader reader(payload, len);
    std::uint8_t version = 0, role = 0;
    std::uint32_t keepAlive = 0;
    std::string user, password;
    reader.U8(version);
    reader.U8(role);
    reader.U32(keepAlive);
    reader.Str(user);
    reader.Str(password);
    // The password must not linger in the read buffer or in freed memory.
    OPENSSL_cleanse(payload, len);
    struct Wipe {
        std::string& s;
        // Wipe clears the copied password on every return path below.
        ~Wipe() { Cleanse(s); }
    } wipe{password};

    // Every field read above is validated at once here.
    if (!reader.Complete()) return Refuse(kErrProtocol, "malformed HELLO");
    if (version != Wire::kVersion) return Refuse(kErrProtocol, "unsupported protocol version");
    if (keepAlive < 1 || keepAlive > 3600)
        return Refuse(kErrProtocol, "keep-alive interval out of range");

    const Clock::time_point now = Clock::now();
    std::uint32_t address = 0;
    if (role == std::uint8_t(Wire::Role::Operator)) {
        // The name is not logged on refusal: users paste passwords into the wrong field.
        if (!CAccountsFile::IsValidOperatorName(user) ||
            !m_shared.accounts.VerifyOperator(user, password))
            return Refuse(kErrLoginRefused, "operator login: wrong name or password");
        // JoinOperator returns 0 when no overlay address is free.
        address = m_shared.registry.JoinOperator(m_id, user);
        if (!address) return Refuse(kErrLimit, "operator login: no overlay address left");
    } else if (role == std::uint8_t(Wire::Role::Customer)) {
        // Checked before any password work: a locked-out source learns nothing and costs little.
        if (m_shared.limiter.IsLocked(m_sourceHost, now))
            return Refuse(kErrAccessCode, "customer login: source address locked out");
        // A wrong broker password and an unusable access code both count as failures against the
        // source address, and RecordFailure reports whether that failure starts a lockout.
        if (!m_shared.accounts.VerifyCustomerPassword(password)) {
            const bool locked = m_shared.limiter.RecordFailure(m_sourceHost, now);
            return Refuse(kErrLoginRefused, std::string("customer login: wrong broker password") +
                                                (locked ? "; source address now locked out" : ""));
        }
        // A user that is not seven digits skips the registry and leaves address 0, so it is
        // refused as a bad code.
        if (IsAccessCode(user)) address = m_shared.registry.JoinCustomer(m_id, user, now);
        if (!address) {
            const bool locked = m_shared.limiter.RecordFailure(m_sourceHost, now);
            return Refuse(kErrAccessCode,
                          std::string("customer login: access code unknown, expired or used") +
                              (locked ? "; source address now locked out" : ""));
        }
        m_customer = true;
    } else {
        return Refuse(kErrProtocol, "unknown role " + std::to_string(role));
    }

    m_loggedIn = true;
    m_address = address;
    m_name = user;
    // The idle limit allows three keep-alive intervals plus 5 s, e.g. an interval of 30 gives 95
    // seconds; it also bounds how long one write may stall.
    m_idleLimit = std::chrono::seconds(3 * keepAlive + 5);
    m_readDeadline = now + m_idleLimit;
    CBrokerLog::Line(std::string("login ") + (m_customer ? "customer " : "operator ") +
                     (m_customer ? CBrokerLog::MaskCode(user) : user) + " address " +
                     AddressText(address) + " " + Label());
    Wire::FrameBuilder welcome(FrameType::Welcome, 0);
    // WELCOME carries the address, the /10 prefix length and the user name as accepted.
    welcome.U32(address).U8(CAddressPool::kPrefixLength).Str(user);
    AppendBuilt(m_replies, welcome);
}

void CBrokerConnection::OnCodeRequest(std::uint32_t id) {
    std::string code;
    std::uint32_t status = 0;
    switch (m_shared.registry.IssueCode(m_id, Clock::now(), code)) {
        case CNodeRegistry::CodeStatus::Issued:
            CBrokerLog::Line("code issued: " + CBrokerLog::MaskCode(code) + " to " + Label());
            break;
        case CNodeRegistry::CodeStatus::NotOperator:
            status = kErrPermission;
            break;
        case CNodeRegistry::CodeStatus::Limit:
            status = kErrLimit;
            break;
        case CNodeRegistry::CodeStatus::Failure:
            CBrokerLog::Line("code not issued: random generator failed");
            status = kErrLimit;
            break;
    }
    Wire::FrameBuilder reply(FrameType::CodeReply, id);
    // The code and its TTL are sent only on success; a failure carries an empty code and 0.
    reply.U32(status).Str(status ? std::string() : code);
    reply.U32(status ? 0 : std::uint32_t(m_shared.registry.CodeTtl().count()));
    AppendBuilt(m_replies, reply);
}

bool CBrokerConnection::OnResolve(std::uint32_t id, const std::uint8_t* payload,
                                  std::uint32_t len) {
    Wire::PayloadReader reader(payload, len);
    std::string name;
    reader.Str(name);
    if (!reader.Complete()) return BadInput("malformed RESOLVE");
    const std::uint32_t address = m_shared.registry.Resolve(m_id, name);
    Wire::FrameBuilder reply(FrameType::ResolveReply, id);
    // An unknown name gives kErrHostNotFound with address 0.
    reply.U32(address ? 0 : kErrHostNotFound).U32(address);
    AppendBuilt(m_replies, reply);
    return true;
}

std::shared_ptr<CStream> CBrokerConnection::FindStream(std::uint32_t id) {
    const auto it = m_streams.find(id);
    if (it == m_streams.end()) return nullptr;
    // Closed streams are removed lazily, when they are next looked up.
    if (it->second->Closed()) {
        m_streams.erase(it);
        return nullptr;
    }
    return it->second;
}

CBrokerConnection::Batch& CBrokerConnection::BatchFor(
    const std::shared_ptr<CBrokerConnection>& conn) {
    // One batch per peer, found by linear search, keeps the frames for each peer in the order they
    // were read.
    for (auto& entry : m_outgoing)
        if (entry.first == conn) return entry.second;
    m_outgoing.emplace_back(conn, Batch{});
    return m_outgoing.back().second;
}

CBrokerConnection::Batch* CBrokerConnection::PeerBatch(const CStream& stream, int otherEnd) {
    auto peer = stream.At(otherEnd).conn.lock();
    // Null when the other end's connection is gone; the callers then drop the frame.
    return peer ? &BatchFor(peer) : nullptr;
}

bool CBrokerConnection::OnOpen(std::uint32_t id, const std::uint8_t* payload, std::uint32_t len) {
    Wire::PayloadReader reader(payload, len);
    std::uint32_t dst = 0, window = 0;
    std::uint16_t dstPort = 0, srcPort = 0;
    reader.U32(dst);
    reader.U16(dstPort);
    reader.U16(srcPort);
    reader.U32(window);
    if (!reader.Complete()) return BadInput("malformed OPEN");
    // Node-chosen ids must lack the broker bit, so they never collide with ids from NextStreamId.
    if (id & Wire::kBrokerStreamBit) return BadInput("OPEN with a broker-side stream id");
    const auto existing = m_streams.find(id);
    if (existing != m_streams.end()) {
        // The id of a closed stream may be reused.
        if (!existing->second->Closed()) return BadInput("OPEN on a stream id in use");
        m_streams.erase(existing);
    }
    if (m_streams.size() >= kMaxStreamsPerConnection) {
        // Over the stream limit the open is refused, but the connection stays up.
        AppendU32Frame(m_replies, FrameType::OpenFail, id, kErrLimit);
        return true;
    }
    // OpenTarget decides whether this node may reach dst; any refusal is reported as a permission
    // error.
    auto target = m_shared.registry.OpenTarget(m_id, dst);
    if (!target) {
        AppendU32Frame(m_replies, FrameType::OpenFail, id, kErrPermission);
        return true;
    }
    // End 0 is always the opener and end 1 the acceptor, whichever connection each is on.
    CStream::End opener{weak_from_this(), m_id, id, m_address, srcPort};
    CStream::End acceptor{target, target->Id(), target->NextStreamId(), dst, dstPort};
    auto stream = std::make_shared<CStream>(std::move(opener), std::move(acceptor), window);
    m_streams.emplace(id, stream);
    Batch& batch = BatchFor(target);
    Wire::FrameBuilder open(FrameType::Open, stream->At(1).streamId);
    // The forwarded OPEN names the opener's overlay address and source port and clamps the window
    // to kMaxWindow; the stream itself keeps the window as given.
    open.U32(m_address).U16(srcPort).U16(dstPort).U32(std::min(window, Wire::kMaxWindow));
    AppendBuilt(batch.bytes, open);
    // The target adds the stream to its own map in Accept before it queues this OPEN, so frames
    // from the acceptor find it.
    batch.attach.push_back(std::move(stream));
    return true;
}

bool CBrokerConnection::OnOpenOk(std::uint32_t id, const std::uint8_t* payload, std::uint32_t len) {
    if (len != 4) return BadInput("malformed OPEN_OK");
    auto stream = FindStream(id);
    if (!stream) return true;
    // Only the accepting end may answer, and only once.
    if (stream->EndOf(m_id) != 1 || stream->Established())
        return BadInput("OPEN_OK for a stream this node did not accept");
    const std::uint32_t window = std::min(GetU32(payload), Wire::kMaxWindow);
    stream->Establish(window);
    if (Batch* batch = PeerBatch(*stream, 0))
        AppendU32Frame(batch->bytes, FrameType::OpenOk, stream->At(0).streamId, window);
    return true;
}

bool CBrokerConnection::OnOpenFail(std::uint32_t id, const std::uint8_t* payload,
                                   std::uint32_t len) {
    if (len != 4) return BadInput("malformed OPEN_FAIL");
    auto stream = FindStream(id);
    if (!stream) return true;
    if (stream->EndOf(m_id) != 1 || stream->Established())
        return BadInput("OPEN_FAIL for a stream this node did not accept");
    m_streams.erase(id);
    // The opener is told only when TryClose succeeds here.
    if (!stream->TryClose()) return true;
    if (Batch* batch = PeerBatch(*stream, 0)) {
        // detach tells the peer connection to drop its entry for this id if the stream is closed
        // there.
        batch->detach.push_back(stream->At(0).streamId);
        AppendU32Frame(batch->bytes, FrameType::OpenFail, stream->At(0).streamId, GetU32(payload));
    }
    return true;
}

bool CBrokerConnection::OnData(std::uint32_t id, const std::uint8_t* payload, std::uint32_t len) {
    if (len == 0) return BadInput("empty DATA");
    const auto it = m_streams.find(id);
    // DATA on an unknown id is answered with RESET, whereas the other stream frames on unknown ids
    // are ignored.
    if (it == m_streams.end()) {
        AppendU32Frame(m_replies, FrameType::Reset, id, kErrReset);
        return true;
    }
    CStream& stream = *it->second;
    if (stream.Closed()) {
        // Its RESET is already on the way to this node.
        m_streams.erase(it);
        return true;
    }
    const int end = stream.EndOf(m_id);
    if (stream.HasFin(end)) return BadInput("DATA after FIN on stream " + std::to_string(id));
    // The window is charged to the receiving end, 1 - end; a node that sends past it is
    // disconnected.
    if (!stream.AddInFlight(1 - end, len))
        return BadInput("DATA beyond the granted window on stream " + std::to_string(id));
    if (Batch* batch = PeerBatch(stream, 1 - end))
        AppendFrame(batch->bytes, FrameType::Data, stream.At(1 - end).streamId, payload, len);
    return true;
}

bool CBrokerConnection::OnCredit(std::uint32_t id, const std::uint8_t* payload, std::uint32_t len) {
    if (len != 4) return BadInput("malformed CREDIT");
    auto stream = FindStream(id);
    if (!stream) return true;
    const int end = stream->EndOf(m_id);
    const std::uint32_t credit = GetU32(payload);
    // Credit returned by this end is recorded, then passed on unchanged to the other end's node.
    stream->ReturnCredit(end, credit);
    if (Batch* batch = PeerBatch(*stream, 1 - end))
        AppendU32Frame(batch->bytes, FrameType::Credit, stream->At(1 - end).streamId, credit);
    return true;
}

bool CBrokerConnection::OnFin(std::uint32_t id, std::uint32_t len) {
    if (len != 0) return BadInput("malformed FIN");
    auto stream = FindStream(id);
    if (!stream) return true;
    const int end = stream->EndOf(m_id);
    // A repeated FIN is ignored.
    if (stream->HasFin(end)) return true;
    const bool both = stream->MarkFin(end);
    Batch* batch = PeerBatch(*stream, 1 - end);
    if (batch) AppendFrame(batch->bytes, FrameType::Fin, stream->At(1 - end).streamId, nullptr, 0);
    // Once both ends have sent FIN the stream is closed, removed here and detached at the peer.
    if (both && stream->TryClose()) {
        m_streams.erase(id);
        if (batch) batch->detach.push_back(stream->At(1 - end).streamId);
        CBrokerLog::Line(stream->Describe("closed"));
    }
    return true;
}

bool CBrokerConnection::OnReset(std::uint32_t id, const std::uint8_t* payload, std::uint32_t len) {
    if (len != 4) return BadInput("malformed RESET");
    auto stream = FindStream(id);
    if (!stream) return true;
    m_streams.erase(id);
    if (!stream->TryClose()) return true;
    const int end = stream->EndOf(m_id);
    if (Batch* batch = PeerBatch(*stream, 1 - end)) {
        batch->detach.push_back(stream->At(1 - end).streamId);
        // The error code of the reset is passed on unchanged.
        AppendU32Frame(batch->bytes, FrameType::Reset, stream->At(1 - end).streamId,
                       GetU32(payload));
    }
    CBrokerLog::Line(stream->Describe("reset"));
    return true;
}

void CBrokerConnection::FlushBatches() {
    if (!m_replies.empty()) {
        // m_replies is reassigned after the move, so it is empty for the next pass.
        QueueBytes(std::move(m_replies));
        m_replies = {};
    }
    for (auto& entry : m_outgoing) entry.first->Deliver(std::move(entry.second));
    m_outgoing.clear();
}

void CBrokerConnection::Accept(Batch batch) {
    // A batch can still arrive after Close, because Deliver may have been called before this
    // connection stopped.
    if (m_stopped) {
        // The stream reached a node that has already left: end it towards its opener.
        for (const auto& stream : batch.attach) {
            if (!stream->TryClose()) continue;
            const int end = stream->EndOf(m_id);
            if (Batch* peer = PeerBatch(*stream, 1 - end)) {
                peer->detach.push_back(stream->At(1 - end).streamId);
                AppendU32Frame(peer->bytes, FrameType::Reset, stream->At(1 - end).streamId,
                               kErrReset);
            }
        }
        // QueueBytes ignores bytes once stopped, so only the resets to the openers go out here.
        FlushBatches();
        return;
    }
    for (const std::uint32_t id : batch.detach) {
        const auto it = m_streams.find(id);
        // An id is dropped only if its stream is closed here too, so an entry reopened under the
        // same id stays.
        if (it != m_streams.end() && it->second->Closed()) m_streams.erase(it);
    }
    for (auto& stream : batch.attach) {
        // Each stream is keyed by the id of this connection's end.
        const std::uint32_t id = stream->At(stream->EndOf(m_id)).streamId;
        m_streams[id] = std::move(stream);
    }
    // Attaching happens before the bytes are queued, so the OPEN that the node reads already has
    // its stream in the map.
    QueueBytes(std::move(batch.bytes));
}

void CBrokerConnection::Refuse(std::uint32_t error, const std::string& reason) {
    CBrokerLog::Line("refused " + Label() + ": " + reason);
    // REFUSED goes on stream 0; m_closing stops further frames and reads, and StartWrite closes
    // once the queue has drained.
    AppendU32Frame(m_replies, FrameType::Refused, 0, error);
    m_closing = true;
}

bool CBrokerConnection::BadInput(const std::string& what) {
    CBrokerLog::Line("bad input on " + Label() + ": " + what);
    Close("protocol error");
    return false;
}

void CBrokerConnection::Close(const std::string& why) {
    if (m_stopped) return;
    // Set first, so every later handler and any nested Close return at once.
    m_stopped = true;
    CBrokerLog::Line("closed " + Label() + ": " + why);
    // Every stream still open is reset towards the connection at its other end.
    for (auto& entry : m_streams) {
        CStream& stream = *entry.second;
        if (!stream.TryClose()) continue;
        const int end = stream.EndOf(m_id);
        if (Batch* batch = PeerBatch(stream, 1 - end)) {
            batch->detach.push_back(stream.At(1 - end).streamId);
            AppendU32Frame(batch->bytes, FrameType::Reset, stream.At(1 - end).streamId, kErrReset);
        }
        CBrokerLog::Line(stream.Describe("ended: node left"));
    }
    m_streams.clear();
    // Unsent replies are dropped, but the batches for peers built in this pass are still
    // delivered, carrying the resets above.
    m_replies.clear();
    for (auto& entry : m_outgoing) entry.first->Deliver(std::move(entry.second));
    m_outgoing.clear();
    m_shared.registry.Detach(m_id);
    m_timer.cancel();
    boost::system::error_code ec;
    // Errors are ignored, since the socket may already be closed.
    m_stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    m_stream.lowest_layer().close(ec);
    m_outQueue.clear();
}

void CBrokerConnection::QueueBytes(std::vector<std::uint8_t> bytes) {
    if (bytes.empty() || m_stopped) return;
    m_queuedBytes += bytes.size();
    // m_queuedBytes counts bytes queued or in an unfinished write; OnWrite subtracts what was
    // written.
    m_outQueue.push_back(std::move(bytes));
    // Past 256 MiB the node is taken to be not reading and is dropped.
    if (m_queuedBytes > kMaxQueuedBytes) {
        Close("output queue over its limit (node not reading)");
        return;
    }
    StartWrite();
}

void CBrokerConnection::StartWrite() {
    if (m_writing || m_stopped) return;
    if (m_outQueue.empty()) {
        // An empty queue while closing means the REFUSED frame has been written, so the connection
        // closes now.
        if (m_closing) Close("refused");
        return;
    }
    m_writeSet.clear();
    m_gather.clear();
    std::size_t total = 0;
    bool lastMergeable = false;
    // The total is checked before each item is added, so one write can run past kMaxWriteBytes by
    // its last item.
    while (!m_outQueue.empty() && m_writeSet.size() < kMaxWriteBuffers && total < kMaxWriteBytes) {
        std::vector<std::uint8_t>& item = m_outQueue.front();
        total += item.size();
        const bool small = item.size() < kSmallBuffer;
        // A small item joins the previous buffer when that buffer also began as a small item and
        // the sum stays within 64 KiB; e.g. items of 100, 200 and 20000 bytes become two buffers,
        // of 300 and 20000 bytes.
        if (small && lastMergeable && m_writeSet.back().size() + item.size() <= kMergedBuffer) {
            m_writeSet.back().insert(m_writeSet.back().end(), item.begin(), item.end());
        } else {
            m_writeSet.push_back(std::move(item));
            lastMergeable = small;
        }
        m_outQueue.pop_front();
    }
    // m_gather points into m_writeSet, which stays untouched until the next StartWrite, and that
    // waits for OnWrite.
    for (const auto& buffer : m_writeSet) m_gather.emplace_back(buffer.data(), buffer.size());
    m_writing = true;
    // The start time drives the write-stall check in OnTimer.
    m_writeStarted = Clock::now();
    auto self = shared_from_this();
    asio::async_write(
        m_stream, m_gather,
        [self](const boost::system::error_code& ec, std::size_t n) { self->OnWrite(ec, n); });
}

void CBrokerConnection::OnWrite(const boost::system::error_code& ec, std::size_t n) {
    m_writing = false;
    if (m_stopped) return;
    if (ec) {
        Close("write failed: " + ec.message());
        return;
    }
    // min keeps the count from wrapping below zero.
    m_queuedBytes -= std::min(m_queuedBytes, n);
    StartWrite();
}

void CBrokerConnection::ArmTimer(Clock::time_point when) {
    // Setting the expiry cancels any earlier wait, whose handler then sees an error and does
    // nothing, so at most one OnTimer is pending.
    m_timer.expires_at(when);
    auto self = shared_from_this();
    m_timer.async_wait([self](const boost::system::error_code& ec) {
        if (!ec) self->OnTimer();
    });
}

void CBrokerConnection::OnTimer() {
    if (m_stopped) return;
    // Deadlines move only later, so a wake-up at the old deadline just re-arms for the new one.
    const Clock::time_point now = Clock::now();
    if (now >= m_readDeadline) {
        if (m_loggedIn)
            Close("nothing heard within the keep-alive limit");
        else
            BadInput("no login within the handshake time-out");
        return;
    }
    // A write counts as stalled once it has run longer than the idle limit, which before login is
    // the handshake timeout.
    const Clock::time_point writeDeadline = m_writeStarted + m_idleLimit;
    if (m_writing && now >= writeDeadline) {
        Close("write stalled: node not reading");
        return;
    }
    // Re-arms for whichever limit comes first.
    ArmTimer(m_writing ? std::min(m_readDeadline, writeDeadline) : m_readDeadline);
}

}  // namespace Broker
}  // namespace QX
}  // namespace Tqmr
