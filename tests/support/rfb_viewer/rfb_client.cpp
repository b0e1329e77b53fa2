/*
 * Implements a minimal RFB viewer over one non-blocking socket. Run drives the phases in order:
 * Connect tries each resolved address; Handshake agrees a protocol version, picks None security,
 * reads the framebuffer size and sets a 32-bit pixel format with Raw and CopyRect; then a full
 * update request starts a loop of ReadMessage calls. Every read goes through ReadExact over the
 * buffered m_in and every wait through Wait, which watches the stop descriptor and the single
 * m_deadline, so timeouts and stops travel up the call chain as Io values. Pixels are drawn into
 * m_frame while m_covered records which have arrived; once all have, the frame is reported and
 * later requests are incremental. Fail keeps only the first error text for Error().
 */
#include "rfb_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <utility>

namespace Vireo::Test {

namespace {

// Security type 1 is None; as a named constant it also gives SendAll an address to send from.
constexpr std::uint8_t kSecurityNone = 1;
// RFB encoding numbers; both are listed in the SetEncodings message of the handshake.
constexpr std::int32_t kEncodingRaw = 0;
constexpr std::int32_t kEncodingCopyRect = 1;
constexpr std::size_t kReadChunk = 64 * 1024;
/// Refusal texts longer than this are cut; the rest is skipped.
constexpr std::uint32_t kMaxReasonText = 4096;

// Big-endian, as every RFB integer is on the wire.
void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Allows one to five digits with a value from 1 to 65535, so "0", "+80" and "99999" are refused;
// the length limit also keeps stol far from overflow.
bool IsPort(const std::string& text) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    const long value = std::stol(text);
    return value > 0 && value <= 65535;
}

}  // namespace

CRfbClient::CRfbClient(Options options) : m_options(std::move(options)) {}

CRfbClient::~CRfbClient() {
    if (m_fd >= 0) close(m_fd);
}

// Examples: "[::1]:5900" gives host "::1" with rest ":5900"; "box::5901" splits at the double
// colon with rest "::5901"; "box:5900" splits at the last colon.
bool CRfbClient::SplitAddress(const std::string& text, std::string& host, std::string& port) {
    std::string rest;
    if (!text.empty() && text[0] == '[') {
        const auto end = text.find(']');
        if (end == std::string::npos) return false;
        host = text.substr(1, end - 1);
        rest = text.substr(end + 1);
    } else {
        // "HOST::PORT" is how VNC tools write a port (one colon would be a display number there);
        // both forms mean a port here.
        const auto twin = text.find("::");
        // A double colon takes precedence, so an unbracketed IPv6 address such as "fe80::1:5900"
        // splits at "::" and then fails the port check.
        const auto colon = twin != std::string::npos ? twin : text.rfind(':');
        if (colon == std::string::npos) return false;
        host = text.substr(0, colon);
        rest = text.substr(colon);
    }
    // rest keeps its separator, so one test serves both branches; after a bracket anything else,
    // such as "[::1]5900", is refused.
    if (rest.rfind("::", 0) == 0) {
        port = rest.substr(2);
    } else if (rest.rfind(":", 0) == 0) {
        port = rest.substr(1);
    } else {
        return false;
    }
    return !host.empty() && IsPort(port);
}

int CRfbClient::Run(int stopFd) {
    m_stopFd = stopFd;
    // The same timeout is granted twice, once to connect and, reset below, once for the handshake
    // and first frame; m_hasDeadline starts true and only a complete first frame can clear it.
    m_deadline = Clock::now() + m_options.timeout;
    Io io = Connect();
    if (io == Io::kOk) {
        m_deadline = Clock::now() + m_options.timeout;
        io = Handshake();
    }
    // The first request is non-incremental, asking for the whole screen.
    if (io == Io::kOk) io = RequestUpdate(false);
    while (io == Io::kOk) io = ReadMessage();

    // Once a frame arrived, a close, a timeout (the hold ending) or a stop all count as orderly
    // and give 0; only kFailed turns it into 1.
    if (m_frameDone && io != Io::kFailed) return 0;
    switch (io) {
        case Io::kClosed:
            Fail("the server closed the connection before a frame arrived");
            break;
        case Io::kTimeout:
            Fail(m_fd < 0       ? "timed out connecting"
                 : m_width == 0 ? "timed out in the RFB handshake"
                                : "no whole frame arrived in time");
            break;
        case Io::kStopped:
            Fail("stopped before a frame arrived");
            break;
        // kFailed already carries its message from Fail, and the loop above never ends on kOk.
        case Io::kOk:
        case Io::kFailed:
            break;
    }
    return 1;
}

CRfbClient::Io CRfbClient::Connect() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(m_options.host.c_str(), m_options.port.c_str(), &hints, &list);
    if (rc != 0) return Fail("cannot resolve " + m_options.host + ": " + gai_strerror(rc));
    std::string lastError = "no address";
    Io io = Io::kFailed;
    // Tries addresses in resolver order; the first that connects wins, a failing one is closed and
    // its error kept for the final message.
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        m_fd =
            socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (m_fd < 0) {
            lastError = std::strerror(errno);
            continue;
        }
        int err = 0;
        if (connect(m_fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            // A non-blocking connect reports EINPROGRESS; once writable, SO_ERROR gives the
            // outcome, 0 on success.
            if (err == EINPROGRESS) {
                io = Wait(POLLOUT);
                // A timeout or stop ends the whole attempt instead of trying the next address.
                if (io != Io::kOk) break;
                socklen_t len = sizeof(err);
                getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len);
            }
        }
        if (err == 0) {
            io = Io::kOk;
            break;
        }
        lastError = std::strerror(err);
        io = Io::kFailed;
        close(m_fd);
        m_fd = -1;
    }
    freeaddrinfo(list);
    // Timeout and stop pass through without a message, so Run words them.
    if (io == Io::kOk || io == Io::kTimeout || io == Io::kStopped) return io;
    return Fail("cannot connect to " + m_options.host + " port " + m_options.port + ": " +
                lastError);
}

CRfbClient::Io CRfbClient::Handshake() {
    char banner[12];
    // The version banner is exactly 12 bytes: "RFB ", three digits, a dot, three digits and a
    // newline.
    Io io = ReadExact(banner, sizeof(banner));
    if (io != Io::kOk) return io;
    int major = 0;
    int minor = 0;
    if (std::memcmp(banner, "RFB ", 4) != 0 || banner[7] != '.' || banner[11] != '\n' ||
        std::sscanf(banner + 4, "%3d.%3d", &major, &minor) != 2 || major < 3) {
        return Fail("not an RFB server (bad protocol banner)");
    }
    // Servers between the published versions are spoken to as the version below them.
    if (major > 3 || minor >= 8) {
        minor = 8;
    } else if (minor != 7) {
        minor = 3;
    }
    // minor is now 3, 7 or 8, so one digit after "00" makes the three-digit field.
    const std::string reply = "RFB 003.00" + std::to_string(minor) + "\n";
    if ((io = SendAll(reply.data(), reply.size())) != Io::kOk) return io;

    // In 3.3 the server alone picks the type as a 32-bit value, 0 meaning refusal followed by a
    // reason; 3.7 and 3.8 send a list for the client to choose from.
    if (minor == 3) {
        std::uint32_t type = 0;
        if ((io = ReadU32(type)) != Io::kOk) return io;
        if (type == 0) return ReadReason("the server refused the connection");
        if (type != kSecurityNone) {
            return Fail("the server asks for security type " + std::to_string(type) +
                        "; only None is supported");
        }
    } else {
        std::uint8_t count = 0;
        if ((io = ReadU8(count)) != Io::kOk) return io;
        if (count == 0) return ReadReason("the server refused the connection");
        std::vector<std::uint8_t> types(count);
        if ((io = ReadExact(types.data(), types.size())) != Io::kOk) return io;
        bool none = false;
        for (std::uint8_t t : types) none = none || t == kSecurityNone;
        if (!none) return Fail("the server does not offer security type None");
        if ((io = SendAll(&kSecurityNone, 1)) != Io::kOk) return io;
        // Only 3.8 sends a SecurityResult after None; 3.7 goes straight on to ClientInit.
        if (minor == 8) {
            std::uint32_t result = 0;
            if ((io = ReadU32(result)) != Io::kOk) return io;
            if (result != 0) return ReadReason("the server refused the security handshake");
        }
    }

    // ClientInit with the shared flag set to 1, asking the server to keep other viewers connected.
    const std::uint8_t shared = 1;
    if ((io = SendAll(&shared, 1)) != Io::kOk) return io;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint32_t nameLength = 0;
    // ServerInit: width, height, a 16-byte pixel format that is skipped because the client sets
    // its own below, and the desktop name, read and discarded.
    if ((io = ReadU16(width)) != Io::kOk || (io = ReadU16(height)) != Io::kOk ||
        (io = Skip(16)) != Io::kOk || (io = ReadU32(nameLength)) != Io::kOk ||
        (io = Skip(nameLength)) != Io::kOk) {
        return io;
    }
    // kMaxSide bounds the image and the per-pixel flags to at most 8192 by 8192.
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
        return Fail("unsupported framebuffer size " + std::to_string(width) + "x" +
                    std::to_string(height));
    }
    m_width = width;
    m_height = height;
    m_frame = QImage(m_width, m_height, QImage::Format_RGB32);
    if (m_frame.isNull()) return Fail("out of memory for the framebuffer");
    // Undrawn pixels are black; m_covered, not the image, decides when the frame counts as whole.
    m_frame.fill(Qt::black);
    m_covered.assign(static_cast<std::size_t>(m_width) * m_height, false);

    // 32 bits per pixel, depth 24, little-endian, true colour, 8 bits per channel, RGB at 16/8/0:
    // each pixel arrives as the bytes B, G, R, unused.
    std::vector<std::uint8_t> msg = {0, 0, 0, 0, 32, 24, 0, 1};
    // Maximum 255 for red, green and blue, matching 8 bits per channel.
    PutU16(msg, 255);
    PutU16(msg, 255);
    PutU16(msg, 255);
    // Channel shifts 16, 8 and 0, then three padding bytes end SetPixelFormat.
    msg.insert(msg.end(), {16, 8, 0, 0, 0, 0});
    // SetEncodings (type 2, one padding byte, count 2) follows in the same buffer, so both
    // messages leave in one SendAll.
    msg.insert(msg.end(), {2, 0});
    PutU16(msg, 2);
    PutU32(msg, static_cast<std::uint32_t>(kEncodingCopyRect));
    PutU32(msg, static_cast<std::uint32_t>(kEncodingRaw));
    return SendAll(msg.data(), msg.size());
}

// FramebufferUpdateRequest (type 3) covering the whole screen from 0,0 with the current width and
// height.
CRfbClient::Io CRfbClient::RequestUpdate(bool incremental) {
    std::vector<std::uint8_t> msg = {3, static_cast<std::uint8_t>(incremental ? 1 : 0)};
    PutU16(msg, 0);
    PutU16(msg, 0);
    PutU16(msg, static_cast<std::uint16_t>(m_width));
    PutU16(msg, static_cast<std::uint16_t>(m_height));
    return SendAll(msg.data(), msg.size());
}

CRfbClient::Io CRfbClient::ReadMessage() {
    std::uint8_t type = 0;
    Io io = ReadU8(type);
    if (io != Io::kOk) return io;
    switch (type) {
        case 0:
            return ReadUpdate();
        case 1: {  // SetColourMapEntries: we asked for true colour, so the map is not used
            std::uint16_t first = 0;
            std::uint16_t count = 0;
            if ((io = Skip(1)) != Io::kOk || (io = ReadU16(first)) != Io::kOk ||
                (io = ReadU16(count)) != Io::kOk) {
                return io;
            }
            // Each map entry is three 16-bit values, 6 bytes, so count 256 skips 1536 bytes.
            return Skip(static_cast<std::size_t>(count) * 6);
        }
        case 2:  // Bell
            return Io::kOk;
        case 3: {  // ServerCutText
            std::uint32_t length = 0;
            if ((io = Skip(3)) != Io::kOk || (io = ReadU32(length)) != Io::kOk) return io;
            // Clipboard text of any length is drained through Skip without being stored.
            return Skip(length);
        }
        // An unknown type has an unknown length, so the stream cannot be followed any further.
        default:
            return Fail("unknown server message type " + std::to_string(type));
    }
}

CRfbClient::Io CRfbClient::ReadUpdate() {
    std::uint16_t rects = 0;
    // One padding byte precedes the rectangle count.
    Io io = Skip(1);
    if (io == Io::kOk) io = ReadU16(rects);
    for (std::uint16_t i = 0; io == Io::kOk && i < rects; ++i) {
        std::uint16_t x = 0, y = 0, w = 0, h = 0;
        std::uint32_t encoding = 0;
        if ((io = ReadU16(x)) != Io::kOk || (io = ReadU16(y)) != Io::kOk ||
            (io = ReadU16(w)) != Io::kOk || (io = ReadU16(h)) != Io::kOk ||
            (io = ReadU32(encoding)) != Io::kOk) {
            return io;
        }
        // The sums are computed as int, so two 16-bit values cannot wrap; e.g. x = 1000 with w =
        // 100 on a 1024-wide frame is refused.
        if (x + w > m_width || y + h > m_height) {
            return Fail("rectangle outside the framebuffer");
        }
        switch (static_cast<std::int32_t>(encoding)) {
            case kEncodingRaw:
                io = ReadRawRect(x, y, w, h);
                break;
            case kEncodingCopyRect:
                io = ReadCopyRect(x, y, w, h);
                break;
            // Anything but the two requested encodings, pseudo-encodings included, ends the
            // session.
            default:
                return Fail("unexpected encoding " +
                            std::to_string(static_cast<std::int32_t>(encoding)));
        }
    }
    if (io != Io::kOk) return io;
    // Coverage, not an update boundary, decides completeness, so the first frame may be built from
    // several updates.
    if (!m_frameDone && m_coveredCount == m_covered.size()) {
        ReportFrame();
        // ReportFrame fails only when saving the PNG fails.
        if (!m_error.empty()) return Io::kFailed;
        m_frameDone = true;
        // Swapping in an empty vector frees the per-pixel flags; MarkCovered no longer touches
        // them.
        m_covered = std::vector<bool>();
        // A negative hold waits without any deadline; e.g. holdSeconds = 5 runs five more seconds,
        // after which Wait gives kTimeout and Run exits 0.
        m_hasDeadline = m_options.holdSeconds >= 0;
        m_deadline = Clock::now() + std::chrono::seconds(m_options.holdSeconds);
    }
    // Each update is answered with the next request, incremental once the frame is whole, so the
    // server keeps sending.
    return RequestUpdate(m_frameDone);
}

CRfbClient::Io CRfbClient::ReadRawRect(int x, int y, int w, int h) {
    // Reads one row of w pixels at 4 bytes each at a time, so the buffer never exceeds one row.
    std::vector<std::uint8_t> row(static_cast<std::size_t>(w) * 4);
    for (int r = 0; r < h; ++r) {
        const Io io = ReadExact(row.data(), row.size());
        if (io != Io::kOk) return io;
        auto* line = reinterpret_cast<QRgb*>(m_frame.scanLine(y + r)) + x;
        for (int c = 0; c < w; ++c) {
            const std::uint8_t* p = &row[static_cast<std::size_t>(c) * 4];
            // The agreed format delivers B, G, R, unused, so p[2] is red.
            line[c] = qRgb(p[2], p[1], p[0]);
        }
    }
    MarkCovered(x, y, w, h);
    return Io::kOk;
}

CRfbClient::Io CRfbClient::ReadCopyRect(int x, int y, int w, int h) {
    std::uint16_t sx = 0;
    std::uint16_t sy = 0;
    Io io = ReadU16(sx);
    if (io == Io::kOk) io = ReadU16(sy);
    if (io != Io::kOk) return io;
    // The source rectangle gets the same bounds check as the destination.
    if (sx + w > m_width || sy + h > m_height) return Fail("copy source outside the framebuffer");
    // Source and destination may overlap: copy out first.
    const QImage source = m_frame.copy(sx, sy, w, h);
    for (int r = 0; r < h; ++r) {
        std::memcpy(reinterpret_cast<QRgb*>(m_frame.scanLine(y + r)) + x, source.constScanLine(r),
                    static_cast<std::size_t>(w) * 4);
    }
    MarkCovered(x, y, w, h);
    return Io::kOk;
}

// Counts each pixel once, so overlapping or repeated rectangles do not inflate m_coveredCount;
// after the first frame it returns at once, as m_covered has been freed.
void CRfbClient::MarkCovered(int x, int y, int w, int h) {
    if (m_frameDone) return;
    for (int r = y; r < y + h; ++r) {
        const std::size_t base = static_cast<std::size_t>(r) * m_width;
        for (int c = x; c < x + w; ++c) {
            if (!m_covered[base + c]) {
                m_covered[base + c] = true;
                ++m_coveredCount;
            }
        }
    }
}

void CRfbClient::ReportFrame() {
    // Saving comes before printing, so a failed save prints no frame line.
    if (!m_options.savePath.empty() &&
        !m_frame.save(QString::fromStdString(m_options.savePath), "PNG")) {
        Fail("cannot save the frame to " + m_options.savePath);
        return;
    }
    std::printf("frame %dx%d colours %d\n", m_width, m_height, CountColours());
    // Flushed at once so a reader on a pipe sees the line without waiting for exit.
    std::fflush(stdout);
}

int CRfbClient::CountColours() const {
    std::unordered_set<QRgb> seen;
    for (int r = 0; r < m_height; ++r) {
        const auto* line = reinterpret_cast<const QRgb*>(m_frame.constScanLine(r));
        for (int c = 0; c < m_width; ++c) {
            seen.insert(line[c]);
            // Stops at kColourCap distinct values, so the result is at most 1000 and large frames
            // need not be scanned fully.
            if (seen.size() >= static_cast<std::size_t>(kColourCap)) return kColourCap;
        }
    }
    return static_cast<int>(seen.size());
}

CRfbClient::Io CRfbClient::ReadReason(const char* what) {
    std::uint32_t length = 0;
    Io io = ReadU32(length);
    if (io != Io::kOk) return io;
    // Keeps at most kMaxReasonText bytes and skips the rest; e.g. a 5000-byte reason keeps 4096
    // and skips 904, leaving the stream aligned.
    std::string reason(std::min(length, kMaxReasonText), '\0');
    if ((io = ReadExact(reason.data(), reason.size())) != Io::kOk ||
        (io = Skip(length - reason.size())) != Io::kOk) {
        return io;
    }
    // Ends in kFailed unless the read itself stopped first; an empty reason adds no colon.
    return Fail(std::string(what) + (reason.empty() ? "" : ": " + reason));
}

CRfbClient::Io CRfbClient::Skip(std::size_t count) {
    std::uint8_t scratch[4096];
    while (count > 0) {
        // Discards through a 4096-byte stack buffer, so any count is handled in bounded memory.
        const std::size_t n = std::min(count, sizeof(scratch));
        const Io io = ReadExact(scratch, n);
        if (io != Io::kOk) return io;
        count -= n;
    }
    return Io::kOk;
}

CRfbClient::Io CRfbClient::ReadExact(void* dst, std::size_t count) {
    auto* out = static_cast<std::uint8_t*>(dst);
    while (count > 0) {
        // Serves bytes from m_in at m_inPos and refills with one recv of up to 64 KiB only when it
        // is used up, so small reads make no system call.
        if (m_inPos == m_in.size()) {
            const Io io = Wait(POLLIN);
            if (io != Io::kOk) return io;
            m_in.resize(kReadChunk);
            const ssize_t n = recv(m_fd, m_in.data(), m_in.size(), 0);
            if (n < 0) {
                m_in.clear();
                m_inPos = 0;
                // A spurious wakeup or interrupt goes back to Wait rather than failing.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                if (errno == ECONNRESET) return Io::kClosed;
                return Fail(std::string("read failed: ") + std::strerror(errno));
            }
            m_in.resize(static_cast<std::size_t>(n));
            m_inPos = 0;
            // Zero bytes means the server closed in an orderly way; m_in is left empty so a later
            // call waits again.
            if (n == 0) return Io::kClosed;
        }
        const std::size_t take = std::min(count, m_in.size() - m_inPos);
        std::memcpy(out, m_in.data() + m_inPos, take);
        m_inPos += take;
        out += take;
        count -= take;
    }
    return Io::kOk;
}

CRfbClient::Io CRfbClient::ReadU8(std::uint8_t& v) { return ReadExact(&v, 1); }

CRfbClient::Io CRfbClient::ReadU16(std::uint16_t& v) {
    std::uint8_t b[2];
    const Io io = ReadExact(b, 2);
    // Big-endian; the value is assigned even when the read failed, and the callers check io first.
    v = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
    return io;
}

CRfbClient::Io CRfbClient::ReadU32(std::uint32_t& v) {
    std::uint8_t b[4];
    const Io io = ReadExact(b, 4);
    v = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    return io;
}

CRfbClient::Io CRfbClient::SendAll(const void* data, std::size_t count) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (count > 0) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE; partial sends advance p,
        // and a full socket buffer waits for POLLOUT.
        const ssize_t n = send(m_fd, p, count, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                const Io io = Wait(POLLOUT);
                if (io != Io::kOk) return io;
                continue;
            }
            if (errno == EPIPE || errno == ECONNRESET) return Io::kClosed;
            return Fail(std::string("write failed: ") + std::strerror(errno));
        }
        p += n;
        count -= static_cast<std::size_t>(n);
    }
    return Io::kOk;
}

CRfbClient::Io CRfbClient::Wait(short events) {
    for (;;) {
        int timeoutMs = -1;
        if (m_hasDeadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(m_deadline - Clock::now());
            if (left.count() <= 0) return Io::kTimeout;
            // Each poll waits at most 60 s, the loop then recomputes; without a deadline -1 blocks
            // until an event.
            timeoutMs = static_cast<int>(std::min<long long>(left.count(), 60000));
        }
        pollfd fds[2] = {{m_fd, events, 0}, {m_stopFd, POLLIN, 0}};
        const int rc = poll(fds, m_stopFd >= 0 ? 2 : 1, timeoutMs);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return Fail(std::string("poll failed: ") + std::strerror(errno));
        }
        // The stop descriptor is checked first, so a stop wins over data that is ready at the same
        // time.
        if (m_stopFd >= 0 && fds[1].revents != 0) return Io::kStopped;
        // Errors and hang-ups are reported by the read or write that follows.
        if (fds[0].revents != 0) return Io::kOk;
    }
}

CRfbClient::Io CRfbClient::Fail(const std::string& what) {
    // Only the first message is kept, so a later failure caused by an earlier one does not hide
    // the cause.
    if (m_error.empty()) m_error = what;
    return Io::kFailed;
}

}  // namespace Vireo::Test
