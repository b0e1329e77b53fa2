/*
 * Runs the VireoTouchVNC program end to end against x11vnc on an Xvfb display. The fixture stands
 * in for the wizard: it listens under the wizard's bus name and records each posted message number
 * in m_received. Each test launches children through Launch, which gives them the fixture's
 * environment (a private XDG_RUNTIME_DIR and the Xvfb DISPLAY) and a log file in the temporary
 * folder. It then pumps the Qt event loop with PumpUntil, so bus posts and QProcess signals arrive
 * while it waits. Port 5900 is checked through /proc/net/tcp listings and through direct connect
 * and bind attempts, and TearDown ends every running child before the bus closes.
 */
#include "vnc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "loopback_peer.h"
#include "platform/message_bus.h"
#include "xvfb_server.h"

// The real VireoTouchVNC with real x11vnc on a real Xvfb; the test plays the wizard on the bus.
namespace {

using namespace std::chrono_literals;
using Vireo::Platform::BusMessage;
using Vireo::Platform::BusReply;
using Vireo::Platform::CMessageBusServer;
using Vireo::Vnc::CLoopbackPeer;
using Vireo::Vnc::CVncServer;
using Clock = std::chrono::steady_clock;

// The Xvfb screen size; the viewer's "frame 640x480" line and the width and height in the saved
// PNG's header must match it.
constexpr int kScreenWidth = 640;
constexpr int kScreenHeight = 480;
// Default wait for each PumpUntil; a wait that runs out becomes a failed assertion, usually
// printed with the server's log.
constexpr auto kLimit = 60s;

/// Runs the event loop (the wizard's bus server and the QProcess signals need it) until pred
/// holds or the limit passes.
bool PumpUntil(const std::function<bool()>& pred, std::chrono::seconds limit = kLimit) {
    const auto deadline = Clock::now() + limit;
    // pred is checked before the deadline, so a condition that is already true returns at once;
    // each round handles events for up to 50 ms and then sleeps 20 ms.
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
    return true;
}

/// Local addresses (hex as in /proc/net/tcp*) that listen on TCP port 5900.
std::vector<std::string> Listeners5900() {
    std::vector<std::string> found;
    // Both the IPv4 and the IPv6 tables are read, so a listener of either family is reported; a
    // table that cannot be opened gives an empty stream and adds nothing.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            // Only the first four columns are needed: slot, local address, remote address and
            // state code.
            fields >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            // "0A" is the state code this function treats as listening, and "170C" is 5900 in the
            // table's hex; the part before the last colon is kept, so "0100007F:170C" yields
            // "0100007F".
            if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == "170C") {
                found.push_back(local.substr(0, colon));
            }
        }
    }
    return found;
}

/// connect() to ip:5900; the errno, or 0 when it connected.
int Connect5900(const char* ip) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5900);
    inet_pton(AF_INET, ip, &addr.sin_addr);
    const int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // errno is taken straight after connect, before close can change it; ECONNREFUSED means
    // nothing accepts on that address.
    const int err = rc == 0 ? 0 : errno;
    close(fd);
    return err;
}

bool CanBind5900() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5900);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

/// Width and height from a PNG's header; {0, 0} when the file is not a PNG.
std::pair<int, int> PngSize(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {0, 0};
    const QByteArray head = file.read(24);
    // A PNG opens with an 8-byte signature, then the first chunk's 4-byte length and its 4-byte
    // type at offset 12; IHDR's width and height follow at 16 and 20, so 24 bytes cover them.
    if (head.size() < 24 || !head.startsWith("\x89PNG\r\n\x1a\n") || head.mid(12, 4) != "IHDR") {
        return {0, 0};
    }
    // Builds a big-endian 32-bit value; each byte is cast to unsigned char first so bytes of 0x80
    // and above do not sign-extend; 00 00 02 80 gives 640.
    const auto be32 = [&](int at) {
        return static_cast<int>(static_cast<unsigned char>(head[at]) << 24 |
                                static_cast<unsigned char>(head[at + 1]) << 16 |
                                static_cast<unsigned char>(head[at + 2]) << 8 |
                                static_cast<unsigned char>(head[at + 3]));
    };
    return {be32(16), be32(20)};
}

// The first PID in the children list of pid's main thread, or -1 when the file is missing or
// empty; the tests use it to find x11vnc under the server.
pid_t ChildOf(qint64 pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = -1;
    in >> child;
    return child;
}

std::string ReadAll(const QString& path) {
    QFile file(path);
    // A file that cannot be opened gives an empty string, so failure messages can always print it.
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

class VncServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // argc and argv are static because QCoreApplication keeps referring to them for its whole
        // life; the application is created only when none exists yet.
        static int argc = 1;
        static char name[] = "vnc_server_test";
        static char* argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);

        s_xvfb = new CXvfbServer;
        // When Xvfb does not start, s_display stays empty and every fixture test stops in SetUp.
        if (s_xvfb->Start(kScreenWidth, kScreenHeight)) s_display = s_xvfb->Display();
    }

    static void TearDownTestSuite() {
        delete s_xvfb;
        s_xvfb = nullptr;
    }

    void SetUp() override {
        ASSERT_FALSE(s_display.isEmpty()) << "Xvfb did not start";
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(CanBind5900()) << "port 5900 is taken by something outside this test";
        // Every program of this test, and the test itself, meets on a private bus.
        const QByteArray runtime = QFile::encodeName(m_dir.path());
        // setenv covers the test process's own bus use; m_env is copied from the system
        // environment afterwards and carries the same folder and the Xvfb DISPLAY to the children.
        setenv("XDG_RUNTIME_DIR", runtime.constData(), 1);
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
        m_env.insert(QStringLiteral("DISPLAY"), s_display);
        // The handler keeps only the message number and gives an empty reply; SetUp fails if the
        // wizard's bus name cannot be taken.
        ASSERT_EQ(m_wizard.Listen(CVncServer::kWizardBusName,
                                  [this](const BusMessage& m) {
                                      m_received.push_back(m.message);
                                      return BusReply{};
                                  }),
                  CMessageBusServer::ListenResult::kListening);
    }

    void TearDown() override {
        // Children are stopped in launch order: SIGTERM first, then up to 20 s before a kill and 5
        // s more to reap.
        for (auto& process : m_processes) {
            if (process->state() == QProcess::NotRunning) continue;
            process->terminate();
            if (!process->waitForFinished(20000)) process->kill();
            process->waitForFinished(5000);
        }
        m_wizard.Close();
    }

    QProcess& Launch(const QString& program, const QStringList& args, const QString& logName) {
        // Each process is owned through a unique_ptr, so the returned reference stays valid when
        // later launches grow the vector; start is not waited on, and stderr goes to logName in
        // the temporary folder.
        m_processes.push_back(std::make_unique<QProcess>());
        QProcess& process = *m_processes.back();
        process.setProcessEnvironment(m_env);
        process.setStandardErrorFile(m_dir.filePath(logName));
        process.start(program, args);
        return process;
    }

    QProcess& StartServer() { return Launch(QStringLiteral(VIREO_VNC_PATH), {}, "vnc.log"); }

    /// Starts VireoTouchVNC and waits until x11vnc listens.
    QProcess& StartListeningServer() {
        QProcess& server = StartServer();
        // Waiting also stops when the server exits, so a server that failed early is reported at
        // once with its log instead of after the full limit.
        const bool up = PumpUntil(
            [&] { return !Listeners5900().empty() || server.state() == QProcess::NotRunning; });
        EXPECT_TRUE(up && !Listeners5900().empty()) << ServerLog();
        return server;
    }

    /// Starts the operator's viewer and waits for its first frame's line.
    QProcess& StartViewer(const QString& png) {
        QProcess& viewer = Launch(
            QStringLiteral(VIREO_RFB_VIEWER_PATH),
            {QStringLiteral("127.0.0.1::5900"), QStringLiteral("--save"), png}, "viewer.log");
        const bool framed = PumpUntil(
            [&] { return viewer.canReadLine() || viewer.state() == QProcess::NotRunning; });
        EXPECT_TRUE(framed && viewer.canReadLine()) << ReadAll(m_dir.filePath("viewer.log"));
        // Only the viewer's first stdout line is kept; the tests check how it begins.
        m_viewerLine = QString::fromLatin1(viewer.readLine()).trimmed().toStdString();
        return viewer;
    }

    bool WaitExit(QProcess& process, int& code) {
        if (!PumpUntil([&] { return process.state() == QProcess::NotRunning; })) return false;
        // A crash or signal exit is reported as -1 so it cannot pass for a real exit code; false
        // means the process was still running at the limit.
        code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        return true;
    }

    /// Lets posts already sitting in the wizard's socket arrive (the poster has ended).
    void DrainPosts() {
        // Ten passes of up to 50 ms each, with no condition to wait for, because a post that never
        // comes cannot be waited on.
        for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }

    std::string ServerLog() const { return ReadAll(m_dir.filePath("vnc.log")); }

    static CXvfbServer* s_xvfb;
    static QString s_display;

    QTemporaryDir m_dir;
    QProcessEnvironment m_env;
    CMessageBusServer m_wizard;
    // Message numbers in arrival order; the tests compare the whole vector, so a duplicate or
    // extra post fails them.
    std::vector<std::uint32_t> m_received;
    std::vector<std::unique_ptr<QProcess>> m_processes;
    std::string m_viewerLine;
};

CXvfbServer* VncServerTest::s_xvfb = nullptr;
QString VncServerTest::s_display;

using Messages = std::vector<std::uint32_t>;
const std::uint32_t kStarted = CVncServer::kUmSharingStarted;
const std::uint32_t kEnded = CVncServer::kUmSharingEnded;
const std::uint32_t kFailed = CVncServer::kUmSharingFailed;

TEST_F(VncServerTest, ViewerArrivingAndLeavingStartsAndEndsSharingOnce) {
    QProcess& server = StartListeningServer();
    const QString png = m_dir.filePath("frame.png");
    QProcess& viewer = StartViewer(png);
    // rfind with position 0 returns 0 only when the line starts with that text.
    EXPECT_EQ(m_viewerLine.rfind("frame 640x480 colours ", 0), 0u) << m_viewerLine;
    EXPECT_EQ(PngSize(png), (std::pair<int, int>{kScreenWidth, kScreenHeight}));
    ASSERT_TRUE(PumpUntil([&] { return !m_received.empty(); })) << ServerLog();
    // The first post must be a single STARTED, not one per frame or per hook.
    EXPECT_EQ(m_received, Messages{kStarted});

    // The viewer ending is what should bring the single ENDED.
    viewer.terminate();
    ASSERT_TRUE(PumpUntil([&] { return m_received.size() >= 2; })) << ServerLog();
    EXPECT_EQ(m_received, (Messages{kStarted, kEnded}));
    // Sharing ended, but the server stays for the wizard's close command.
    EXPECT_EQ(server.state(), QProcess::Running);
}

TEST(LoopbackPeer, TheOwnerOfTheConnectingSocketIsReadFromTheConnectionTable) {
    // Client sockets 127.0.0.1:40000 (uid 1000) and :40001 (uid 65534) connected to port 5900,
    // x11vnc's own accepted end, and an unrelated connection.
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:170C 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
        "0 1 1 0000000000000000 100 0 0 10 0\n"
        "   1: 0100007F:9C40 0100007F:170C 01 00000000:00000000 00:00000000 00000000  1000        "
        "0 2 1 0000000000000000 20 4 30 10 -1\n"
        "   2: 0100007F:9C41 0100007F:170C 01 00000000:00000000 00:00000000 00000000 65534        "
        "0 3 1 0000000000000000 20 4 30 10 -1\n"
        "   3: 0100007F:170C 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        "
        "0 4 1 0000000000000000 20 4 30 10 -1\n"
        "   4: 0100007F:9C42 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0        "
        "0 5 1 0000000000000000 20 4 30 10 -1\n";
    // 40000 is 9C40 in hex, so row 1 (local 0100007F:9C40, remote 0100007F:170C, uid 1000)
    // matches; row 3 lists the same pair reversed and is x11vnc's end, not the client's.
    EXPECT_EQ(CLoopbackPeer::OwnerOf(table, 40000, 5900), 1000);
    EXPECT_EQ(CLoopbackPeer::OwnerOf(table, 40001, 5900), 65534);
    // Row 4 has client port 9C42 (40002) but its remote is 1F90, not 170C, so no row matches.
    EXPECT_EQ(CLoopbackPeer::OwnerOf(table, 40002, 5900), -1) << "connected elsewhere";
    EXPECT_EQ(CLoopbackPeer::OwnerOf(table, 40003, 5900), -1) << "not listed";
    // An empty table has not even a heading, so the loop never runs and -1 comes back.
    EXPECT_EQ(CLoopbackPeer::OwnerOf("", 40000, 5900), -1);
}

TEST_F(VncServerTest, AnotherUsersViewerIsTurnedAwayAndOursGetsIn) {
    // setpriv can switch to uid and gid 65534 only when run as root.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run a viewer as another user";
    StartListeningServer();
    // The same viewer program, run as "nobody": x11vnc's accept hook refuses it.
    QProcess& stranger =
        Launch(QStringLiteral("setpriv"),
               {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                QStringLiteral("--clear-groups"), QStringLiteral(VIREO_RFB_VIEWER_PATH),
                QStringLiteral("127.0.0.1::5900")},
               "stranger.log");
    int code = -1;
    ASSERT_TRUE(WaitExit(stranger, code));
    // The refused viewer is expected to exit with 1; the message treats any other code as a frame
    // received.
    EXPECT_EQ(code, 1) << "another user's viewer got a frame: "
                       << ReadAll(m_dir.filePath("stranger.log"));
    // The refusal must not shut the server: our own viewer still gets in and causes exactly one
    // STARTED.
    StartViewer(m_dir.filePath("frame.png"));
    ASSERT_TRUE(PumpUntil([&] { return !m_received.empty(); })) << ServerLog();
    EXPECT_EQ(m_received, Messages{kStarted});
}

TEST_F(VncServerTest, SnapshotThatConnectsAndLeavesPostsNothing) {
    StartListeningServer();
    QProcess& snapshot = Launch(
        QStringLiteral("vncsnapshot"),
        {QStringLiteral("-quiet"), QStringLiteral("127.0.0.1::5900"), m_dir.filePath("snap.jpg")},
        "snapshot.log");
    int code = -1;
    ASSERT_TRUE(WaitExit(snapshot, code));
    // Exit code 0 shows the snapshot really connected and saved its image.
    ASSERT_EQ(code, 0) << ReadAll(m_dir.filePath("snapshot.log"));
    // x11vnc runs its hooks one after another, so anything the snapshot caused reaches the
    // wizard before the real viewer's arrival does.
    StartViewer(m_dir.filePath("frame.png"));
    ASSERT_TRUE(PumpUntil([&] { return !m_received.empty(); })) << ServerLog();
    // Only the real viewer's STARTED arrives, so the snapshot's connection posted neither STARTED
    // nor ENDED.
    EXPECT_EQ(m_received, Messages{kStarted});
}

TEST_F(VncServerTest, CloseCommandStopsX11vncBeforeReplyingAndFreesThePort) {
    QProcess& server = StartListeningServer();
    // Only the loopback address 127.0.0.1 serves viewers; other local addresses do not.
    EXPECT_EQ(Listeners5900(), std::vector<std::string>{"0100007F"});
    EXPECT_EQ(Connect5900("127.0.0.2"), ECONNREFUSED);

    // A second server leaves the first and the wizard alone.
    QProcess& second = Launch(QStringLiteral(VIREO_VNC_PATH), {}, "second.log");
    int code = -1;
    ASSERT_TRUE(WaitExit(second, code));
    // The second server finds the bus name taken and exits with 1 without posting anything to the
    // wizard.
    EXPECT_EQ(code, 1);

    QProcess& viewer = StartViewer(m_dir.filePath("frame.png"));
    ASSERT_TRUE(PumpUntil([&] { return !m_received.empty(); })) << ServerLog();
    // x11vnc is the server's child; its PID is read while it still runs so it can be checked once
    // the reply arrives.
    const pid_t x11vnc = ChildOf(server.processId());
    ASSERT_GT(x11vnc, 0);

    BusMessage close;
    close.message = Vireo::Platform::kWmCommand;
    close.wParam = CVncServer::kCommandClose;
    const auto reply = Vireo::Platform::SendBusMessage(CVncServer::kBusName, close, 60000);
    ASSERT_TRUE(reply.has_value()) << ServerLog();
    // kill with signal 0 sends nothing and fails only when no such process exists, so x11vnc must
    // be gone and reaped before the reply arrives.
    EXPECT_EQ(kill(x11vnc, 0), -1) << "x11vnc still there when the reply came";
    ASSERT_TRUE(WaitExit(server, code));
    EXPECT_EQ(code, 0) << ServerLog();
    EXPECT_TRUE(CanBind5900());
    // The viewer saw the server go; the wizard asked for the end, so it hears no ENDED.
    ASSERT_TRUE(WaitExit(viewer, code));
    // The viewer ends with 0 when the server closes under it.
    EXPECT_EQ(code, 0);
    DrainPosts();
    // Only STARTED: a close the wizard asked for brings no ENDED.
    EXPECT_EQ(m_received, Messages{kStarted});
}

TEST_F(VncServerTest, X11vncDyingUnderAViewerEndsSharing) {
    QProcess& server = StartListeningServer();
    StartViewer(m_dir.filePath("frame.png"));
    ASSERT_TRUE(PumpUntil([&] { return !m_received.empty(); })) << ServerLog();
    const pid_t x11vnc = ChildOf(server.processId());
    ASSERT_GT(x11vnc, 0);
    // Killing x11vnc outright while a viewer is counted makes the server post ENDED and exit with
    // 1 rather than report a failure.
    kill(x11vnc, SIGKILL);
    int code = -1;
    ASSERT_TRUE(WaitExit(server, code));
    EXPECT_EQ(code, 1);
    DrainPosts();
    EXPECT_EQ(m_received, (Messages{kStarted, kEnded}));
}

TEST_F(VncServerTest, SharingThatCannotStartIsReportedAsFailed) {
    const struct {
        const char* name;
        const char* variable;
        const char* value;  // nullptr removes the variable
    } cases[] = {
        {"no DISPLAY", "DISPLAY", nullptr},
        {"display without a server", "DISPLAY", ":987"},
        {"x11vnc not installed", "PATH", "/nonexistent"},
    };
    // Each case starts again from the fixture's environment, so changes from one case do not carry
    // into the next.
    const QProcessEnvironment base = m_env;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_received.clear();
        m_env = base;
        if (c.value == nullptr) {
            m_env.remove(QString::fromLatin1(c.variable));
        } else {
            m_env.insert(QString::fromLatin1(c.variable), QString::fromLatin1(c.value));
        }
        QProcess& server = StartServer();
        int code = -1;
        ASSERT_TRUE(WaitExit(server, code));
        EXPECT_NE(code, 0);
        DrainPosts();
        // Every way of failing to start must post exactly one FAILED, whether it is found before
        // x11vnc starts or after.
        EXPECT_EQ(m_received, Messages{kFailed}) << ServerLog();
        // A failed start must leave nothing listening on 5900.
        EXPECT_TRUE(Listeners5900().empty());
    }
}

TEST_F(VncServerTest, InstallUninstallAndHelpStartNothing) {
    // Each argument makes the program return before it opens the bus or starts x11vnc.
    for (const char* arg : {"-install", "-uninstall", "--help"}) {
        SCOPED_TRACE(arg);
        QProcess& process =
            Launch(QStringLiteral(VIREO_VNC_PATH), {QString::fromLatin1(arg)}, "args.log");
        int code = -1;
        ASSERT_TRUE(WaitExit(process, code));
        EXPECT_EQ(code, 0);
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        if (std::string(arg) == "--help") {
            EXPECT_TRUE(out.contains("-install") && out.contains("-uninstall"))
                << out.toStdString();
        }
        EXPECT_TRUE(Listeners5900().empty());
        // Nothing may be registered under the server's bus name after these runs.
        EXPECT_FALSE(Vireo::Platform::FindBusWindow(CVncServer::kBusName));
    }
    DrainPosts();
    // None of the three runs may post anything to the wizard.
    EXPECT_TRUE(m_received.empty());
}

}  // namespace
