/*
 * Encodes and decodes the frames of the broker wire protocol. ParseHeader checks the reserved
 * bytes, the type and the payload bound before a reader trusts a length. FrameBuilder appends
 * big-endian fields after a header whose length starts at zero, and Finish writes the length in at
 * the end. PayloadReader walks a payload from front to back, and its failure is sticky: once a
 * read runs short, every later read fails too.
 */
#include "frame.h"

#include <algorithm>

namespace Tqmr {
namespace QX {
namespace Wire {

namespace {

// Big-endian: the bytes 00 00 01 02 give 258.
std::uint32_t LoadU32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

}  // namespace

bool IsKnownType(std::uint8_t type) {
    // The byte is cast to the enum and listed values return true; any other value (0x06, for
    // example) falls past the switch to false.
    switch (static_cast<FrameType>(type)) {
        case FrameType::Hello:
        case FrameType::Welcome:
        case FrameType::Refused:
        case FrameType::Ping:
        case FrameType::Pong:
        case FrameType::CodeRequest:
        case FrameType::CodeReply:
        case FrameType::Resolve:
        case FrameType::ResolveReply:
        case FrameType::Open:
        case FrameType::OpenOk:
        case FrameType::OpenFail:
        case FrameType::Data:
        case FrameType::Credit:
        case FrameType::Fin:
        case FrameType::Reset:
            return true;
    }
    return false;
}

HeaderStatus ParseHeader(const std::uint8_t* bytes, FrameHeader& out) {
    // The caller must supply at least kHeaderSize bytes. Bytes 1 to 3 are reserved and must be
    // zero; when they are not, out is left untouched.
    if (!IsKnownType(bytes[0]) || bytes[1] != 0 || bytes[2] != 0 || bytes[3] != 0)
        return HeaderStatus::Bad;
    out.type = static_cast<FrameType>(bytes[0]);
    out.stream = LoadU32(bytes + 4);
    out.length = LoadU32(bytes + 8);
    // out is filled before the bound is checked, so it holds the values even when the status is
    // Bad. A length of exactly kMaxPayload (65536) is still Good.
    return out.length > kMaxPayload ? HeaderStatus::Bad : HeaderStatus::Good;
}

FrameBuilder::FrameBuilder(FrameType type, std::uint32_t stream) {
    // Room for the header plus a small payload, so short frames such as CREDIT or RESET never
    // reallocate.
    m_bytes.reserve(kHeaderSize + 16);
    // Writes the header with a length of zero; Finish overwrites bytes 8 to 11 once the payload
    // size is known.
    U8(static_cast<std::uint8_t>(type)).U8(0).U16(0).U32(stream).U32(0);
}

FrameBuilder& FrameBuilder::U8(std::uint8_t v) {
    m_bytes.push_back(v);
    return *this;
}

FrameBuilder& FrameBuilder::U16(std::uint16_t v) {
    // High byte first: 0x1234 is written as 0x12, 0x34.
    return U8(std::uint8_t(v >> 8)).U8(std::uint8_t(v));
}

FrameBuilder& FrameBuilder::U32(std::uint32_t v) {
    return U16(std::uint16_t(v >> 16)).U16(std::uint16_t(v));
}

FrameBuilder& FrameBuilder::Str(const std::string& s) {
    // The prefix states the length after the cut, so it always matches the bytes written: a
    // 2000-byte string goes out as 1024 bytes with prefix 1024.
    const std::size_t n = std::min(s.size(), kMaxString);
    U16(std::uint16_t(n));
    return Bytes(s.data(), n);
}

FrameBuilder& FrameBuilder::Bytes(const void* data, std::size_t len) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    m_bytes.insert(m_bytes.end(), p, p + len);
    return *this;
}

std::vector<std::uint8_t> FrameBuilder::Finish() {
    // The payload length is everything after the 12-byte header, for example 16 bytes in total
    // gives 4.
    const std::uint32_t len = std::uint32_t(m_bytes.size() - kHeaderSize);
    m_bytes[8] = std::uint8_t(len >> 24);
    m_bytes[9] = std::uint8_t(len >> 16);
    m_bytes[10] = std::uint8_t(len >> 8);
    m_bytes[11] = std::uint8_t(len);
    // Moves the bytes out and leaves the builder empty, so Finish is meant to be called once.
    return std::move(m_bytes);
}

bool PayloadReader::Take(std::size_t n, const std::uint8_t*& p) {
    // Compares remaining bytes instead of m_pos + n, so a huge n cannot wrap the sum. A short read
    // also clears m_ok, which makes every later read fail.
    if (!m_ok || m_len - m_pos < n) {
        m_ok = false;
        return false;
    }
    p = m_data + m_pos;
    m_pos += n;
    return true;
}

bool PayloadReader::U8(std::uint8_t& v) {
    const std::uint8_t* p;
    if (!Take(1, p)) return false;
    v = p[0];
    return true;
}

bool PayloadReader::U16(std::uint16_t& v) {
    const std::uint8_t* p;
    if (!Take(2, p)) return false;
    // The shift works on int after promotion, so p[0] is not lost before the cast.
    v = std::uint16_t((p[0] << 8) | p[1]);
    return true;
}

bool PayloadReader::U32(std::uint32_t& v) {
    const std::uint8_t* p;
    if (!Take(4, p)) return false;
    v = LoadU32(p);
    return true;
}

bool PayloadReader::Str(std::string& s) {
    std::uint16_t n;
    const std::uint8_t* p;
    // A prefix above kMaxString is rejected even when that many bytes are present, matching the
    // cut that FrameBuilder::Str applies.
    if (!U16(n) || n > kMaxString || !Take(n, p)) {
        m_ok = false;
        return false;
    }
    s.assign(reinterpret_cast<const char*>(p), n);
    return true;
}

}  // namespace Wire
}  // namespace QX
}  // namespace Tqmr
