// The overlay wire protocol, spoken over one TLS connection between a node and the broker.
//
// Every frame is a 12-byte header followed by its payload, all integers big-endian:
//
//   u8 type | u8 0 | u16 0 | u32 stream | u32 payload length | payload
//
// A payload longer than kMaxPayload, a non-zero reserved byte or an unknown type is a protocol
// error: the receiver drops the whole connection. Strings in payloads are u16 length + bytes.
//
// Login. The node's first frame is HELLO within the broker's handshake deadline; the broker
// answers WELCOME or REFUSED (then closes).
//   HELLO    node→broker  stream 0  u8 version(1) u8 role u32 keepalive-seconds str user str password
//   WELCOME  broker→node  stream 0  u32 overlay-ip u8 prefix-length str own-name
//   REFUSED  broker→node  stream 0  u32 QxError (5 wrong password, 14 access code, 7 protocol)
//
// Requests. The node picks a request id (the stream field) and the reply carries it back.
//   CODE_REQUEST  node→broker  id                       (operators only)
//   CODE_REPLY    broker→node  id  u32 status str code u32 ttl-seconds
//   RESOLVE       node→broker  id  str name
//   RESOLVE_REPLY broker→node  id  u32 status u32 overlay-ip
//
// Keep-alive. Either side may send PING; the other answers PONG with the same stream value.
//
// Streams. Stream ids are per connection. Ids the node picks have the top bit clear; ids the
// broker picks (for streams it delivers to the node) have it set, so they never collide.
//   OPEN      opener→broker   id  u32 dst-ip u16 dst-port u16 src-port u32 window
//   OPEN      broker→acceptor id' u32 src-ip u16 src-port u16 dst-port u32 window
//   OPEN_OK   acceptor→broker→opener   u32 window        (the acceptor's receive window)
//   OPEN_FAIL acceptor→broker→opener   u32 QxError       (10 nobody listens, 8 not allowed, ...)
//   DATA      either way      bytes (1..kMaxPayload); never more than the peer's window allows
//   CREDIT    either way      u32 bytes the receiver has consumed since its last CREDIT
//   FIN       either way      the sender sends no more data (half-close)
//   RESET     either way      u32 QxError; the stream is aborted in both directions
//
// A stream ends at the broker when it has relayed FIN both ways or one RESET. The broker relays
// DATA, CREDIT, FIN and RESET with the stream id rewritten for the other connection; a DATA
// frame that would exceed the window the receiver granted is a protocol error of the sender.
// Frames for a stream id the receiver does not know are dropped (CREDIT, FIN, RESET) or
// answered with RESET (DATA).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Tqmr {
namespace QX {
namespace Wire {

constexpr std::size_t kHeaderSize = 12;
constexpr std::uint32_t kMaxPayload = 64 * 1024;
constexpr std::size_t kMaxString = 1024;
constexpr std::uint8_t kVersion = 1;
/// Default receive window per stream and direction. A stream crosses two TLS hops and the
/// broker, so a smaller window leaves the sender idle while credit makes its way back; the
/// broker never holds more than this per stream and direction.
constexpr std::uint32_t kDefaultWindow = 1024 * 1024;
/// The largest window a broker accepts; larger announcements are clamped to it.
constexpr std::uint32_t kMaxWindow = 1024 * 1024;
/// Stream ids picked by the broker carry this bit.
constexpr std::uint32_t kBrokerStreamBit = 0x80000000u;

enum class Role : std::uint8_t { Operator = 1, Customer = 2 };

enum class FrameType : std::uint8_t {
    Hello = 0x01,
    Welcome = 0x02,
    Refused = 0x03,
    Ping = 0x04,
    Pong = 0x05,
    CodeRequest = 0x10,
    CodeReply = 0x11,
    Resolve = 0x12,
    ResolveReply = 0x13,
    Open = 0x30,
    OpenOk = 0x31,
    OpenFail = 0x32,
    Data = 0x40,
    Credit = 0x41,
    Fin = 0x42,
    Reset = 0x43,
};

/// True for the types listed above.
bool IsKnownType(std::uint8_t type);

struct FrameHeader {
    FrameType type;
    std::uint32_t stream;
    std::uint32_t length;
};

enum class HeaderStatus { Good, Bad };

/// Reads a header from exactly kHeaderSize bytes. Bad for an unknown type, a non-zero reserved
/// field or an oversized payload.
HeaderStatus ParseHeader(const std::uint8_t* bytes, FrameHeader& out);

/// Builds one frame: header plus payload, ready to write.
class FrameBuilder {
public:
    FrameBuilder(FrameType type, std::uint32_t stream);
    FrameBuilder& U8(std::uint8_t v);
    FrameBuilder& U16(std::uint16_t v);
    FrameBuilder& U32(std::uint32_t v);
    /// Strings longer than kMaxString are cut to kMaxString.
    FrameBuilder& Str(const std::string& s);
    FrameBuilder& Bytes(const void* data, std::size_t len);
    /// Fills in the length and hands over the bytes.
    std::vector<std::uint8_t> Finish();

private:
    std::vector<std::uint8_t> m_bytes;
};

/// Reads a payload; every read fails (returns false) once the payload runs short, so a parser
/// can read all fields and check once.
class PayloadReader {
public:
    PayloadReader(const std::uint8_t* data, std::size_t len) : m_data(data), m_len(len) {}
    bool U8(std::uint8_t& v);
    bool U16(std::uint16_t& v);
    bool U32(std::uint32_t& v);
    bool Str(std::string& s);
    /// True when every field read so far was present and nothing is left over.
    bool Complete() const { return m_ok && m_pos == m_len; }
    bool Ok() const { return m_ok; }

private:
    bool Take(std::size_t n, const std::uint8_t*& p);
    const std::uint8_t* m_data;
    std::size_t m_len;
    std::size_t m_pos = 0;
    bool m_ok = true;
};

}  // namespace Wire
}  // namespace QX
}  // namespace Tqmr
