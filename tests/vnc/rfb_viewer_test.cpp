/*
 * Runs the viewer program as a child against ScriptedServer, which listens on a free loopback port
 * and replays a fixed byte script to a single connection, and calls the address parser directly.
 * Small helpers build the scripts' fields in network byte order. Each session case gives the
 * expected exit code, the frame line on standard output and a piece of text that the error output
 * must contain.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <cstdint>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "rfb_client.h"

// The test viewer against scripted servers: the protocol versions and security answers that
// x11vnc never gives, a frame that arrives in pieces, and the ways a session goes wrong.
namespace {

// Big-endian: U16(0x1234) gives the bytes 0x12, 0x34, and U32 sends its high half first.
std::string U16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string U32(std::uint32_t v) { return U16(v >> 16) + U16(v & 0xFFFF); }
// Four bytes per pixel in the order blue, green, red, zero, so a 4-pixel row takes 16 bytes.
std::string Pixel(unsigned r, unsigned g, unsigned b) {
    return {static_cast<char>(b), static_cast<char>(g), static_cast<char>(r), '\0'};
}

/// ServerInit of a 4x2 framebuffer (the pixel format is replaced by the viewer's own).
std::string ServerInit() { return U16(4) + U16(2) + std::string(16, '\0') + U32(4) + "test"; }
// Two zero bytes come before the rectangle count.
std::string Update(unsigned rects) { return std::string(2, '\0') + U16(rects); }
std::string Rect(unsigned x, unsigned y, unsigned w, unsigned h, std::int32_t encoding) {
    return U16(x) + U16(y) + U16(w) + U16(h) + U32(static_cast<std::uint32_t>(encoding));
}
// Four distinct colours; raw4x2 repeats this row, so a whole frame has exactly 4 colours.
const std::string kTopRow =
    Pixel(255, 0, 0) + Pixel(0, 255, 0) + Pixel(0, 0, 255) + Pixel(255, 255, 255);

/// Accepts one viewer on 127.0.0.1, sends it the script, half-closes and reads until the viewer
/// leaves (closing with unread bytes would reset the connection under the viewer).
class ScriptedServer final {
public:
    explicit ScriptedServer(std::string script) : m_script(std::move(script)) {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Leaving sin_port at zero lets the kernel pick a free port, which getsockname then reads
        // back.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            listen(m_listener, 1) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            // On failure m_port stays 0 and no thread starts; the test asserts a non-zero port.
            return;
        }
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~ScriptedServer() {
        shutdown(m_listener, SHUT_RDWR);  // wakes accept() when no viewer came
        if (m_thread.joinable()) m_thread.join();
        close(m_listener);
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    unsigned short Port() const { return m_port; }

private:
    void Serve() {
        const int fd = accept(m_listener, nullptr, nullptr);
        if (fd < 0) return;
        std::size_t sent = 0;
        while (sent < m_script.size()) {
            // MSG_NOSIGNAL turns a viewer that left early into an error return instead of a
            // SIGPIPE that would kill the test.
            const ssize_t n =
                send(fd, m_script.data() + sent, m_script.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        // Half-closing marks the end of the script for the viewer, while the loop below still
        // reads what it sends.
        shutdown(fd, SHUT_WR);
        char sink[4096];
        while (recv(fd, sink, sizeof(sink), 0) > 0) {
        }
        close(fd);
    }

    std::string m_script;
    int m_listener = -1;
    unsigned short m_port = 0;
    std::thread m_thread;
};

// Each case gets a fresh server and viewer. In the two-update case, row 0 comes raw and row 1 is
// copied from source position (0, 0). In the outside case, Rect(2, 0, 4, 2) ends at x = 6 on a
// framebuffer 4 pixels wide.
TEST(RfbViewerTest, SessionsAgainstScriptedServers) {
    static int argc = 1;
    static char name[] = "rfb_viewer_test";
    static char* argv[] = {name, nullptr};
    // Created only when no instance exists yet, and kept for the rest of the process.
    if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);

    // One update holding one raw rectangle (encoding 0) over the whole 4x2 framebuffer, followed
    // by both rows of pixels.
    const std::string raw4x2 = Update(1) + Rect(0, 0, 4, 2, 0) + kTopRow + kTopRow;
    const struct {
        const char* name;
        std::string script;
        int exitCode;
        const char* stdoutLine;  // "" when no frame is expected
        const char* stderrText;
    } cases[] = {
        {"3.3 with None", "RFB 003.003\n" + U32(1) + ServerInit() + raw4x2, 0,
         "frame 4x2 colours 4", ""},
        // The bottom row comes as a copy in a second update: the frame counts only once whole
        // (reported early, the black bottom row would make a fifth colour).
        {"3.7, None among others, frame in two updates",
         "RFB 003.007\n" + std::string("\x02\x02\x01", 3) + ServerInit() + Update(1) +
             Rect(0, 0, 4, 1, 0) + kTopRow + Update(1) + Rect(0, 1, 4, 1, 1) + U16(0) + U16(0),
         0, "frame 4x2 colours 4", ""},
        {"3.8 with bell, colour map and cut text around the frame",
         "RFB 003.008\n" + std::string("\x01\x01", 2) + U32(0) + ServerInit() +
             std::string("\x02", 1) + std::string("\x01\x00", 2) + U16(0) + U16(1) +
             std::string(6, '\0') + std::string("\x03\0\0\0", 4) + U32(3) + "abc" + raw4x2,
         0, "frame 4x2 colours 4", ""},
        {"newer minor version spoken as 3.8",
         "RFB 003.889\n" + std::string("\x01\x01", 2) + U32(0) + ServerInit() + raw4x2, 0,
         "frame 4x2 colours 4", ""},
        {"3.8 refusal carries its reason",
         "RFB 003.008\n" + std::string(1, '\0') + U32(8) + "too many", 1, "", "too many"},
        {"3.3 password only", "RFB 003.003\n" + U32(2), 1, "", "only None"},
        {"3.8 security result failed",
         "RFB 003.008\n" + std::string("\x01\x01", 2) + U32(1) + U32(6) + "denied", 1, "",
         "denied"},
        {"not RFB", "HTTP/1.1 400\r\n\r\n", 1, "", "banner"},
        {"rectangle outside the framebuffer",
         "RFB 003.003\n" + U32(1) + ServerInit() + Update(1) + Rect(2, 0, 4, 2, 0), 1, "",
         "outside"},
        {"unknown encoding",
         "RFB 003.003\n" + U32(1) + ServerInit() + Update(1) + Rect(0, 0, 4, 2, 7), 1, "",
         "encoding 7"},
        {"server leaves after half a frame",
         "RFB 003.003\n" + U32(1) + ServerInit() + Update(1) + Rect(0, 0, 4, 1, 0) + kTopRow, 1, "",
         "before a frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        ASSERT_NE(server.Port(), 0);
        QProcess viewer;
        // The double colon gives the port number itself, a form the AddressForms cases accept.
        viewer.start(QStringLiteral(VIREO_RFB_VIEWER_PATH),
                     {QStringLiteral("127.0.0.1::%1").arg(server.Port())});
        ASSERT_TRUE(viewer.waitForFinished(60000));
        EXPECT_EQ(viewer.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(viewer.exitCode(), c.exitCode);
        const std::string out = viewer.readAllStandardOutput().trimmed().toStdString();
        const std::string err = viewer.readAllStandardError().toStdString();
        EXPECT_EQ(out, c.stdoutLine) << err;
        // An empty stderrText is found at position 0 of any output, so a case that expects no
        // error accepts whatever the viewer writes.
        EXPECT_NE(err.find(c.stderrText), std::string::npos) << err;
    }
}

// One or two colons both separate the port, and IPv6 hosts must be bracketed and lose their
// brackets; ports 0 and 65536, a missing host or port, non-digits and a bracket with no colon
// after it are rejected.
TEST(RfbViewerTest, AddressForms) {
    const struct {
        const char* text;
        bool ok;
        const char* host;
        const char* port;
    } cases[] = {
        {"127.0.0.1:5901", true, "127.0.0.1", "5901"},
        {"127.0.0.1::5901", true, "127.0.0.1", "5901"},
        {"localhost::1", true, "localhost", "1"},
        {"[::1]:5900", true, "::1", "5900"},
        {"[::1]::5900", true, "::1", "5900"},
        {"127.0.0.1", false, "", ""},
        {":5900", false, "", ""},
        {"127.0.0.1:0", false, "", ""},
        {"127.0.0.1:65536", false, "", ""},
        {"127.0.0.1:59x", false, "", ""},
        {"[::1]5900", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string host;
        std::string port;
        ASSERT_EQ(Vireo::Test::CRfbClient::SplitAddress(c.text, host, port), c.ok);
        // Host and port are checked only for text that was accepted.
        if (!c.ok) continue;
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

}  // namespace
