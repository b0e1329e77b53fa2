#pragma once

#include <QImage>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Vireo::Test {

/// A small RFB (VNC) viewer for tests and the demo: None security only, 32-bit true colour,
/// Raw and CopyRect. It takes the first complete frame, reports it, and then keeps asking for
/// updates like a real viewer until the server leaves, the hold time passes or it is stopped.
///
/// Threads: one thread runs everything; Run blocks. Stopping comes from outside through a
/// file descriptor (the read end of a signal handler's pipe) that Run watches beside the socket.
class CRfbClient final {
public:
    struct Options {
        std::string host;
        std::string port;
        /// PNG file for the first frame; empty saves nothing.
        std::string savePath;
        /// Seconds to stay connected after the first frame; negative stays until the end.
        int holdSeconds = -1;
        /// Limit for the connection and for the first frame, each.
        std::chrono::seconds timeout{30};
    };

    /// Frames larger than this on either side are refused, which bounds the memory we take.
    static constexpr int kMaxSide = 8192;
    /// Distinct colours are counted up to this many.
    static constexpr int kColourCap = 1000;

    explicit CRfbClient(Options options);
    ~CRfbClient();
    CRfbClient(const CRfbClient&) = delete;
    CRfbClient& operator=(const CRfbClient&) = delete;

    /// Runs the session; stopFd becoming readable stops it. The program's exit code: 0 once a
    /// frame has been received and the session ended in an orderly way, else 1 with Error() set.
    int Run(int stopFd);
    const std::string& Error() const { return m_error; }

    /// Splits "HOST:PORT", "HOST::PORT" or "[V6]:PORT"; false when the text is not one of them.
    static bool SplitAddress(const std::string& text, std::string& host, std::string& port);

private:
    enum class Io { kOk, kClosed, kTimeout, kStopped, kFailed };
    using Clock = std::chrono::steady_clock;

    Io Connect();
    Io Handshake();
    Io ReadMessage();
    Io ReadUpdate();
    Io ReadRawRect(int x, int y, int w, int h);
    Io ReadCopyRect(int x, int y, int w, int h);
    Io Skip(std::size_t count);
    Io ReadExact(void* dst, std::size_t count);
    Io ReadU8(std::uint8_t& v);
    Io ReadU16(std::uint16_t& v);
    Io ReadU32(std::uint32_t& v);
    Io ReadReason(const char* what);
    Io SendAll(const void* data, std::size_t count);
    Io RequestUpdate(bool incremental);
    /// Waits until the socket is ready for `events` or the deadline/stop comes.
    Io Wait(short events);
    /// Records what went wrong; returns kFailed so callers can `return Fail(...)`.
    Io Fail(const std::string& what);
    void MarkCovered(int x, int y, int w, int h);
    void ReportFrame();
    int CountColours() const;

    Options m_options;
    int m_fd = -1;
    int m_stopFd = -1;
    bool m_hasDeadline = true;
    Clock::time_point m_deadline;
    std::string m_error;

    std::vector<std::uint8_t> m_in;
    std::size_t m_inPos = 0;

    int m_width = 0;
    int m_height = 0;
    QImage m_frame;
    /// One flag per pixel until the first frame is whole; released after it.
    std::vector<bool> m_covered;
    std::size_t m_coveredCount = 0;
    bool m_frameDone = false;
};

}  // namespace Vireo::Test
