// The whole relay chain on one machine: a VNC-style client on 127.0.0.1 -> vireo-operator's
// local forward -> qxbroker -> the customer host's overlay forward -> a local target.
// clang-format off
#include "corvane_proxy.h"
// clang-format on

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "broker_process.h"
#include "console_process.h"
#include "log_out_put.h"
#include "loopback_io.h"
#include "loopback_server.h"
#include "message_table.h"
#include "test_pki.h"

namespace {

using Tqmr::QX::Proxy::CorvaneProxy;
using namespace RelayTest;
using namespace std::chrono_literals;
using Vireo::Test::BrokerProcess;

// The overlay port the customer forwards to the target; the operator's local port leads to it.
constexpr unsigned short kCustomerScreenPort = 5900;

std::string Sha256(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    // Returns the raw digest bytes, so comparing them avoids printing 100 MiB when the payloads
    // differ.
    return std::string(reinterpret_cast<char*>(md), len);
}

std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string s(size, '\0');
    // Only whole 8-byte blocks are filled: for size 10, bytes 0 to 7 are random and 8 to 9 stay
    // zero. The same seed always gives the same bytes.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const auto v = gen();
        std::memcpy(&s[i], &v, 8);
    }
    return s;
}

/// Reads everything until the peer ends its stream (bounded by the socket's own time-out).
std::string ReadToEnd(int fd) {
    std::string all;
    char buf[65536];
    for (;;) {
        // Returns on end of stream, and also on an error or the receive time-out, with whatever
        // arrived so far.
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return all;
        all.append(buf, std::size_t(n));
    }
}

void SetRecvTimeout(int fd, std::chrono::seconds limit) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    // After this, a recv that waits longer than limit fails instead of blocking.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

/// The customer's local service, behind the customer's forward. The first byte picks what it
/// does: 'E' echoes; 'T' greets, ends its own sending first, then records what still arrives;
/// 'C' records everything until the client ends its stream.
class Target {
public:
    Target()
        : m_server([this](int fd) { Serve(fd); }) {}

    unsigned short Port() const { return m_server.Port(); }

    /// What a 'T' or 'C' connection received after its mode byte, once it saw end of stream.
    bool WaitRecorded(std::string& out, std::chrono::milliseconds limit) {
        // Only a completed 'T' or 'C' connection counts. The text is copied under the lock even on
        // time-out, and only the latest recording is kept.
        const bool done = WaitUntil([this] { return m_recordedEnds.load() > 0; }, limit);
        std::lock_guard<std::mutex> lock(m_lock);
        out = m_recorded;
        return done;
    }

private:
    void Serve(int fd) {
        SetRecvTimeout(fd, 60s);
        char mode = 0;
        // The mode byte is read on its own, so a 'C' connection sent "Cgoodbye" records "goodbye".
        if (recv(fd, &mode, 1, 0) != 1) return;
        if (mode == 'E') {
            CLoopbackServer::Echo(fd);
            return;
        }
        // Shutting down the write side sends end of stream to the viewer while the target keeps
        // reading. Any mode other than 'E', 'C' included, goes on to record.
        if (mode == 'T') {
            SendAllFd(fd, "hello");
            shutdown(fd, SHUT_WR);
        }
        const std::string got = ReadToEnd(fd);
        std::lock_guard<std::mutex> lock(m_lock);
        m_recorded = got;
        ++m_recordedEnds;
    }

    // Guards m_recorded.
    std::mutex m_lock;
    std::string m_recorded;
    std::atomic<int> m_recordedEnds{0};
    // Declared after the fields Serve uses, so it is built after them and destroyed before them.
    CLoopbackServer m_server;
};

/// Width and height from a JPEG's start-of-frame segment; false when there is none.
bool JpegSize(const std::string& jpeg, int& width, int& height) {
    // Each segment is 0xFF, a marker byte, then a big-endian length that counts itself but not the
    // marker, so the next segment starts at i + 2 + length.
    std::size_t i = 2;  // after the start-of-image marker
    while (i + 9 < jpeg.size()) {
        if (static_cast<unsigned char>(jpeg[i]) != 0xFF) return false;
        const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
        const std::size_t length = (static_cast<unsigned char>(jpeg[i + 2]) << 8) |
                                   static_cast<unsigned char>(jpeg[i + 3]);
        // Start-of-frame markers 0xC0 to 0xC3: one precision byte, then height and width as
        // big-endian 16-bit values; 0x01 0xE0 gives 480. The loop condition keeps i + 8 in range.
        if (marker >= 0xC0 && marker <= 0xC3) {
            height = (static_cast<unsigned char>(jpeg[i + 5]) << 8) |
                     static_cast<unsigned char>(jpeg[i + 6]);
            width = (static_cast<unsigned char>(jpeg[i + 7]) << 8) |
                    static_cast<unsigned char>(jpeg[i + 8]);
            return true;
        }
        i += 2 + length;
    }
    return false;
}

int OnConnectionError(void* context) {
    // Counts the callbacks in the atomic passed as context; one test expects exactly one.
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
    return 0;
}

/// A broker, vireo-operator as a separate process, and this process as the customer host
/// (the session worker's steps, without its window messages).
class RelayChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = MakeTempDir();
        m_broker = std::make_unique<BrokerProcess>(m_pki, Vireo::Test::BrokerOptions{});
        const std::string passwordFile = m_dir + "/alice.pw";
        // The temporary stream is flushed and closed at the end of this statement, before the
        // console starts, and only the file's path appears in its arguments.
        std::ofstream(passwordFile) << BrokerProcess::kAlicePassword << "\n";
        m_operatorPort = FreeLoopbackPort();
        m_operator = std::make_unique<ConsoleProcess>(
            std::vector<std::string>{VIREO_OPERATOR_PATH, "--broker", m_broker->Uri(), "--user",
                                     "alice", "--password-file", passwordFile, "--ca",
                                     m_pki.CaCert(), "--listen-port",
                                     std::to_string(m_operatorPort)},
            m_dir + "/operator.log");
        std::string line;
        ASSERT_TRUE(m_operator->WaitForLine("Read it out digit by digit:", 30s, &line))
            << m_operator->Output() << ReadFile(m_dir + "/operator.log");
        // Keeps the digits after the first colon, so "...digit: 123 45 67" gives "1234567".
        for (char c : line.substr(line.find(':'))) {
            if (std::isdigit(static_cast<unsigned char>(c))) m_code += c;
        }
        ASSERT_EQ(m_code.size(), 7u) << line;
    }

    // The customer leaves before the console is stopped. Tests that already ended the console
    // reset m_operator and skip the exit check.
    void TearDown() override {
        if (m_proxy) LeaveAsCustomer();
        if (m_operator) {
            // SIGINT is what Ctrl-C sends.
            const int code = m_operator->Stop(SIGINT, 20s);
            EXPECT_EQ(code, 0) << "Ctrl-C must end the console cleanly\n" << m_operator->Output();
        }
    }

    /// Joins with the code the console printed and forwards overlay port 5900 to target.
    void JoinAsCustomer(unsigned short targetPort, CLogOutPut* log = nullptr) {
        m_proxy = std::make_unique<CorvaneProxy>();
        m_proxy->setLogObject(log);
        m_proxy->SetConnErrCallBack(&OnConnectionError, &m_connectionErrors);
        ASSERT_TRUE(m_proxy->SetUserID(m_code.c_str()));
        ASSERT_TRUE(m_proxy->SetPassword(BrokerProcess::kCustomerPassword));
        ASSERT_TRUE(m_proxy->SetBrokerUri(m_broker->Uri().c_str()));
        ASSERT_TRUE(m_proxy->SetBrokerServerRootCA(m_pki.CaCert().c_str()));
        ASSERT_TRUE(m_proxy->Connect()) << "code " << m_proxy->GetLastError();
        ASSERT_EQ(m_proxy->AddPortForward(kCustomerScreenPort, "127.0.0.1", targetPort, false), 0);
        ASSERT_TRUE(m_proxy->Start());
        // The viewer connects only after the console confirms the join.
        ASSERT_TRUE(m_operator->WaitForLine("The customer has joined", 30s))
            << m_operator->Output();
    }

    // Called directly by a test whose log object is local, so the proxy is gone before that log is
    // destroyed.
    void LeaveAsCustomer() {
        m_proxy->Stop();
        m_proxy->DisConnect();
        m_proxy->setLogObject(nullptr);
        m_proxy.reset();
    }

    /// A client of the operator's local port, as a VNC viewer would be.
    int ConnectViewer() {
        const int fd = ConnectLoopback(m_operatorPort);
        // Bounds every later blocking receive on the viewer, so a stalled relay fails the test
        // instead of hanging it.
        if (fd >= 0) SetRecvTimeout(fd, 120s);
        return fd;
    }

    Vireo::Test::TestPki m_pki;
    std::string m_dir;
    std::unique_ptr<BrokerProcess> m_broker;
    std::unique_ptr<ConsoleProcess> m_operator;
    unsigned short m_operatorPort = 0;
    std::string m_code;
    std::unique_ptr<CorvaneProxy> m_proxy;
    std::atomic<int> m_connectionErrors{0};
};

TEST_F(RelayChainTest, HundredMegabytesEachWayArriveIntact) {
    Target target;
    JoinAsCustomer(target.Port());
    const int fd = ConnectViewer();
    ASSERT_GE(fd, 0);
    // 100u << 20 is 104857600 bytes, a multiple of 8, so every byte is random.
    const std::string sent = RandomBytes(100u << 20, 7);
    std::atomic<bool> sendOk{false};
    // Sending runs on its own thread because the echo flows back meanwhile; sending all of it
    // before reading could fill the buffers both ways and stall.
    std::thread sender([&] { sendOk = SendAllFd(fd, "E") && SendAllFd(fd, sent); });
    const std::string echoed = RecvExact(fd, sent.size(), 180s);
    sender.join();
    close(fd);
    EXPECT_TRUE(sendOk.load());
    ASSERT_EQ(echoed.size(), sent.size());
    EXPECT_TRUE(Sha256(echoed) == Sha256(sent)) << "the bytes were changed on the way";
}

TEST_F(RelayChainTest, EightSimultaneousConnectionsStayIndependent) {
    Target target;
    JoinAsCustomer(target.Port());
    constexpr int kConnections = 8;
    std::vector<std::thread> clients;
    std::atomic<int> intact{0};
    for (int i = 0; i < kConnections; ++i) {
        clients.emplace_back([&, i] {
            const int fd = ConnectViewer();
            if (fd < 0) return;
            // Each connection has its own seed, 100 + i, so crossed streams would not compare
            // equal; a failed connect just counts as not intact.
            const std::string mine = RandomBytes(2u << 20, unsigned(100 + i));
            std::thread sender([&] { SendAllFd(fd, "E") && SendAllFd(fd, mine); });
            const std::string back = RecvExact(fd, mine.size(), 120s);
            sender.join();
            close(fd);
            if (back == mine) ++intact;
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(intact.load(), kConnections);
}

TEST_F(RelayChainTest, TargetClosingFirstEndsTheViewersStreamButNotItsSending) {
    Target target;
    JoinAsCustomer(target.Port());
    const int fd = ConnectViewer();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAllFd(fd, "T"));
    // Five bytes are exactly the target's greeting.
    EXPECT_EQ(RecvExact(fd, 5, 30s), "hello");
    EXPECT_TRUE(WaitPeerEnd(fd, 30s)) << "the target's end of stream must reach the viewer";
    // Half-closing one direction must not close the other: the viewer can still send after the
    // target ended its stream.
    ASSERT_TRUE(SendAllFd(fd, "still here"));
    shutdown(fd, SHUT_WR);
    std::string recorded;
    EXPECT_TRUE(target.WaitRecorded(recorded, 30s));
    EXPECT_EQ(recorded, "still here");
    close(fd);
}

TEST_F(RelayChainTest, ViewerClosingFirstEndsTheTargetsStream) {
    Target target;
    JoinAsCustomer(target.Port());
    const int fd = ConnectViewer();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAllFd(fd, "Cgoodbye"));
    // The target records only after it sees end of stream, so this shutdown is what ends the wait.
    shutdown(fd, SHUT_WR);
    std::string recorded;
    EXPECT_TRUE(target.WaitRecorded(recorded, 30s)) << "the target never saw end of stream";
    EXPECT_EQ(recorded, "goodbye");
    close(fd);
}

TEST_F(RelayChainTest, ConsoleReportsTheCustomerLeaving) {
    Target target;
    JoinAsCustomer(target.Port());
    LeaveAsCustomer();
    EXPECT_TRUE(m_operator->WaitForLine("The customer has left", 30s)) << m_operator->Output();
    EXPECT_EQ(m_operator->WaitExit(30s), 0);
    // The console has exited, so TearDown must not stop it again.
    m_operator.reset();
}

TEST_F(RelayChainTest, ConsoleAndCustomerNoticeTheBrokerVanishing) {
    Target target;
    JoinAsCustomer(target.Port());
    m_broker->Kill();
    EXPECT_TRUE(m_operator->WaitForLine("connection to the broker was lost", 60s))
        << m_operator->Output();
    // Exit code 3 is what this test expects after the broker is lost, unlike 0 for the customer
    // leaving.
    EXPECT_EQ(m_operator->WaitExit(30s), 3);
    m_operator.reset();
    // The customer side must report the lost broker through the callback exactly once.
    EXPECT_TRUE(WaitUntil([this] { return m_connectionErrors.load() == 1; }, 30s));
}

TEST_F(RelayChainTest, PasswordNeverAppearsInTheConsolesOutputOrArguments) {
    // No customer joins: the console's standard output, its error log and the broker's log are all
    // checked.
    const std::string all = m_operator->Output() + ReadFile(m_dir + "/operator.log");
    EXPECT_EQ(all.find(BrokerProcess::kAlicePassword), std::string::npos);
    EXPECT_EQ(m_broker->Log().find(BrokerProcess::kAlicePassword), std::string::npos);
}

TEST_F(RelayChainTest, RefusedTargetWrites305AndClosesTheViewer) {
    CMessageTable messages;
    // The message text the log expands for code 305, with two strings and an integer.
    messages.Set(305, "cannot reach %s for %s (local %d)");
    CLogOutPut log;
    const std::string logPath = m_dir + "/customer.log";
    log.SetPath(logPath.c_str());
    log.SetBackupPath((logPath + ".old").c_str());
    log.SetSizeLimit(1000);
    log.SetLevel(4);
    log.SetModule(&messages);
    // Nothing in this test listens on this port, so the customer cannot reach its forward target.
    const unsigned short closedPort = FreeLoopbackPort();
    JoinAsCustomer(closedPort, &log);

    const int fd = ConnectViewer();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(WaitPeerEnd(fd, 30s)) << "the viewer's connection stayed open";
    close(fd);
    const std::string target = "127.0.0.1:" + std::to_string(closedPort);
    // The log line may appear after the viewer's connection ends, so its count is polled.
    EXPECT_TRUE(WaitUntil([&] { return CountLines(ReadFile(logPath), target) == 1; }, 10s))
        << ReadFile(logPath);
    EXPECT_EQ(CountLines(ReadFile(logPath), "TcpPortFowardSession 305 N cannot reach " + target),
              1);
    EXPECT_EQ(CountLines(ReadFile(logPath), "(local 0)"), 1);
    // Called here while the local log and message table still exist.
    LeaveAsCustomer();
}

TEST_F(RelayChainTest, CustomerStopClosesActiveSessions) {
    Target target;
    JoinAsCustomer(target.Port());
    const int fd = ConnectViewer();
    ASSERT_GE(fd, 0);
    // A full echo round trip proves the session is up before Stop.
    ASSERT_TRUE(SendAllFd(fd, "Eping"));
    ASSERT_EQ(RecvExact(fd, 4, 30s), "ping");
    m_proxy->Stop();  // returns only once the session has removed itself
    EXPECT_TRUE(WaitPeerEnd(fd, 30s)) << "the viewer's session outlived Stop";
    close(fd);
}

TEST_F(RelayChainTest, VncViewerCapturesTheCustomersScreen) {
    ConsoleProcess xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24",
                         "-nolisten", "tcp"},
                        m_dir + "/xvfb.log");
    std::string display;
    // With -displayfd 1, Xvfb prints its display number on standard output; the empty needle takes
    // that first line.
    ASSERT_TRUE(xvfb.WaitForLine("", 30s, &display)) << ReadFile(m_dir + "/xvfb.log");
    const unsigned short vncPort = FreeLoopbackPort();
    ConsoleProcess x11vnc({"/usr/bin/x11vnc", "-display", ":" + display, "-rfbport",
                           std::to_string(vncPort), "-localhost", "-nopw", "-forever", "-shared"},
                          m_dir + "/x11vnc.log");
    // x11vnc prints a PORT= line once it is listening.
    ASSERT_TRUE(x11vnc.WaitForLine("PORT=", 30s)) << ReadFile(m_dir + "/x11vnc.log");

    JoinAsCustomer(vncPort);
    const std::string image = m_dir + "/screen.jpg";
    // The double colon gives a port number rather than a display number.
    ConsoleProcess snapshot({"/usr/bin/vncsnapshot", "127.0.0.1::" + std::to_string(m_operatorPort),
                             image},
                            m_dir + "/vncsnapshot.log");
    ASSERT_EQ(snapshot.WaitExit(60s), 0) << ReadFile(m_dir + "/vncsnapshot.log");
    int width = 0;
    int height = 0;
    ASSERT_TRUE(JpegSize(ReadFile(image), width, height)) << "no JPEG written";
    // The snapshot must match the 640x480 screen Xvfb was started with.
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
}

}  // namespace
