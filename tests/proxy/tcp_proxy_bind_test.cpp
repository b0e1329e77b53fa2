/*
 * Tests CTcpProxyBind and CTcpSession through a relay whose listener and upstream are both on
 * loopback: CLoopbackBind makes a CLoopbackSession for each accepted client, which connects to an
 * echo server and copies bytes both ways. The echo server counts upstream connections that ended
 * with a clean end of stream, which shows when a session shut its upstream. Tests cover ordered
 * relaying, idle time-outs and their 306 line, clients that leave at once, Stop with active or
 * ending sessions, a taken port with 300, restarts, and sessions that fail at start.
 */
#include "tcp_proxy_bind.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "log_out_put.h"
#include "loopback_io.h"
#include "loopback_server.h"
#include "message_table.h"
#include "proxy_globals.h"
#include "socket_endpoint.h"
#include "tcp_session.h"
#include "win_sock_adapter.h"

namespace Tqmr::QX::Proxy {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace RelayTest;

/// A relay whose both sides are local: it forwards each client to a loopback target server.
/// With failStart the session gives up in StartSession, before it has any upstream.
class CLoopbackSession final : public CTcpSession {
public:
    // idleSeconds goes to CTcpSession; the tests pass 0 to keep silent sessions open and 1 or 2 to
    // end them.
    CLoopbackSession(CSocketTarget* accepted, CTcpProxyBind* owner, unsigned idleSeconds,
                     unsigned short targetPort, bool failStart)
        : CTcpSession(accepted, owner, idleSeconds),
          m_targetPort(targetPort),
          m_bFailStart(failStart) {}

protected:
    // The upstream is registered in m_upstreams and m_ownedEndpoints under m_upstreamLock before
    // it connects, so it is in place whatever Connect returns; the reader thread starts only after
    // a successful connect.
    bool StartSession() override {
        if (m_bFailStart) return false;
        auto* upstream = new CSocketEndpoint(new CWinSockAdapter());
        m_pReaderUpstream = upstream;
        {
            boost::lock_guard<boost::mutex> guard(m_upstreamLock);
            m_upstreams["target"] = upstream;
            m_ownedEndpoints.push_back(upstream);
        }
        return upstream->Connect("127.0.0.1", m_targetPort) && StartReaderThread();
    }
    // Forwards everything buffered from the client, empties the buffer and returns whether the
    // whole send succeeded.
    bool OnClientData() override {
        const bool sent = m_pReaderUpstream->SendExact(m_client.Data(), m_client.Count());
        m_client.Clear();
        return sent;
    }
    bool OnServerData() override {
        const bool sent = m_client.SendExact(m_pReaderUpstream->Data(), m_pReaderUpstream->Count());
        m_pReaderUpstream->Clear();
        return sent;
    }
    // Passes the upstream's end of stream on to the client as a write shutdown, then returns
    // false.
    bool OnServerClosed() override {
        m_client.Shutdown(1);
        return false;
    }

private:
    const unsigned short m_targetPort;
    const bool m_bFailStart;
};

class CLoopbackBind final : public CTcpProxyBind {
public:
    CLoopbackBind(unsigned short listenPort, unsigned idleSeconds, unsigned short targetPort,
                  bool failStart)
        : CTcpProxyBind(true, listenPort, idleSeconds),
          m_targetPort(targetPort),
          m_bFailStart(failStart) {}
    // Stops while this class is still whole, so the listener cannot reach this class's
    // CreateSession during destruction.
    ~CLoopbackBind() override { Stop(); }

    // The bool argument is ignored; nothrow new gives null instead of throwing when memory runs
    // out.
    CTcpSession* CreateSession(CSocketTarget* accepted, CTcpProxyBind* owner, bool,
                               unsigned idleSeconds) override {
        return new (std::nothrow)
            CLoopbackSession(accepted, owner, idleSeconds, m_targetPort, m_bFailStart);
    }

private:
    const unsigned short m_targetPort;
    const bool m_bFailStart;
};

/// A loopback echo target, counting the connections whose far end ended cleanly, and a temp
/// folder with a log sink whose message table knows 300, 305 and 306. The sink is handed to the
/// library only by tests that ask for it.
class TcpProxyBindTest : public ::testing::Test {
protected:
    TcpProxyBindTest()
        : m_target([this](int fd) {
              // Only connections whose peer ended with end of stream are counted; a reset or a
              // failed send is not.
              if (CLoopbackServer::Echo(fd)) ++m_targetEnds;
          }) {}

    void SetUp() override {
        m_dir = MakeTempDir();
        ASSERT_FALSE(m_dir.empty());
        m_logPath = m_dir + "/relay.log";
        m_table.Set(300, "listen failed port=%u local=%d");
        m_table.Set(305, "connect failed target=%s client=%s local=%d");
        m_table.Set(306, "idle upstream=%s client=%s n=%d");
        m_sink.SetPath(m_logPath.c_str());
        m_sink.SetBackupPath((m_logPath + ".old").c_str());
        m_sink.SetSizeLimit(1000);
        m_sink.SetLevel(4);
        m_sink.SetModule(&m_table);
    }

    void TearDown() override {
        CProxyGlobals::SetLogSink(nullptr);
        // Closes the client descriptors that tests kept, after each test's bind has already been
        // destroyed.
        for (int fd : m_clients) ::close(fd);
        ::unlink(m_logPath.c_str());
        ::unlink((m_logPath + ".old").c_str());
        ::rmdir(m_dir.c_str());
    }

    /// A started listener on a free loopback port; ports are retried in case one got taken.
    std::unique_ptr<CLoopbackBind> StartBind(unsigned idleSeconds, bool failStart = false) {
        // Five attempts with fresh ports, since the port from FreeLoopbackPort can be taken before
        // Start binds it.
        for (int attempt = 0; attempt < 5; ++attempt) {
            auto bind = std::make_unique<CLoopbackBind>(FreeLoopbackPort(), idleSeconds,
                                                        m_target.Port(), failStart);
            if (bind->Start(nullptr)) return bind;
        }
        ADD_FAILURE() << "no listener could start";
        return nullptr;
    }

    /// A client whose relay is known to work end to end.
    int EchoingClient(CLoopbackBind& bind) {
        const int fd = ConnectLoopback(bind.GetListenPort());
        if (fd < 0) return -1;
        m_clients.push_back(fd);
        // A four-byte round trip through relay and echo server shows both directions work; the
        // descriptor is kept in m_clients even when it fails, so TearDown closes it.
        if (!SendAllFd(fd, "ping") || RecvExact(fd, 4, milliseconds(10000)) != "ping") return -1;
        return fd;
    }

    std::atomic<int> m_targetEnds{0};
    CLoopbackServer m_target;
    std::vector<int> m_clients;
    std::string m_dir;
    std::string m_logPath;
    CMessageTable m_table;
    CLogOutPut m_sink;
};

TEST_F(TcpProxyBindTest, RelaysBytesBothWaysInOrder) {
    auto bind = StartBind(0);
    ASSERT_TRUE(bind);
    const int fd = EchoingClient(*bind);
    ASSERT_GE(fd, 0);
    // 300000 bytes in a position-dependent pattern, so a dropped, doubled or reordered chunk
    // changes the comparison below.
    std::string payload(300000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7 + i / 251);
    // Writing on another thread while this one reads keeps the echoed data drained, so the relay
    // is not stalled by full buffers.
    std::thread writer([&] { SendAllFd(fd, payload); });
    const std::string echoed = RecvExact(fd, payload.size(), milliseconds(60000));
    writer.join();
    EXPECT_TRUE(echoed == payload)
        << "got " << echoed.size() << " of " << payload.size() << " bytes, or different ones";
}

TEST_F(TcpProxyBindTest, IdleSecondsZeroKeepsASilentSessionOpen) {
    auto bind = StartBind(0);
    ASSERT_TRUE(bind);
    const int fd = EchoingClient(*bind);
    ASSERT_GE(fd, 0);
    // With idleSeconds 0, 3.5 s of silence neither ends the connection nor removes the session.
    EXPECT_TRUE(StaysSilent(fd, milliseconds(3500)));
    EXPECT_EQ(bind->SessionCount(), 1u);
    ASSERT_TRUE(SendAllFd(fd, "still here"));
    // The session still relays after the silence.
    EXPECT_EQ(RecvExact(fd, 10, milliseconds(10000)), "still here");
}

TEST_F(TcpProxyBindTest, IdleTimeoutEndsTheSessionAndLogs306OncePerUpstream) {
    CProxyGlobals::SetLogSink(&m_sink);
    auto bind = StartBind(2);
    ASSERT_TRUE(bind);
    const auto begin = Clock::now();
    const int fd = EchoingClient(*bind);
    ASSERT_GE(fd, 0);
    // With idleSeconds 2 the relay must end the client's connection by itself within the 15 s
    // bound.
    ASSERT_TRUE(WaitPeerEnd(fd, milliseconds(15000)));
    const auto lasted = Clock::now() - begin;
    // Whole-second clock: "more than 2 s idle" shows after 2 to 4 s of silence.
    EXPECT_GE(lasted, milliseconds(1900));
    // The session leaving and the echo server counting one clean end show that the idle session
    // also closed its upstream.
    EXPECT_TRUE(WaitUntil([&] { return bind->SessionCount() == 0; }, milliseconds(10000)));
    EXPECT_TRUE(WaitUntil([&] { return m_targetEnds == 1; }, milliseconds(10000)))
        << "the upstream was not closed";

    const std::string log = ReadFile(m_logPath);
    EXPECT_EQ(CountLines(log, "TcpSession 306"), 1) << log;
    const std::string upstream = "upstream=127.0.0.1:" + std::to_string(m_target.Port());
    EXPECT_EQ(CountLines(log, upstream + " client=127.0.0.1:"), 1) << log;
}

TEST_F(TcpProxyBindTest, IdleTimeoutWithoutSinkEndsTheSessionAllTheSame) {
    auto bind = StartBind(1);
    ASSERT_TRUE(bind);
    const int fd = EchoingClient(*bind);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(WaitPeerEnd(fd, milliseconds(15000)));
    EXPECT_TRUE(WaitUntil([&] { return bind->SessionCount() == 0; }, milliseconds(10000)));
    // Nothing is written, because this test never hands the sink to the library.
    EXPECT_EQ(ReadFile(m_logPath), "");
}

TEST_F(TcpProxyBindTest, ClientClosingAtOnceEndsTheSessionAndShutsTheUpstream) {
    auto bind = StartBind(0);
    ASSERT_TRUE(bind);
    // Each client connects and closes at once; each session must still reach its upstream and shut
    // it, which the echo server counts.
    constexpr int kClients = 5;
    for (int i = 0; i < kClients; ++i) {
        const int fd = ConnectLoopback(bind->GetListenPort());
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    EXPECT_TRUE(WaitUntil([&] { return m_targetEnds == kClients; }, milliseconds(20000)))
        << m_targetEnds << " of " << kClients << " upstreams saw end of stream";
    EXPECT_TRUE(WaitUntil([&] { return bind->SessionCount() == 0; }, milliseconds(10000)));
}

TEST_F(TcpProxyBindTest, StopClosesActiveSessionsAndReturnsWhenAllHaveLeft) {
    // Taken before the listener starts; after Stop every thread the listener and its sessions made
    // must be gone.
    const int threadsBefore = ThreadCount();
    auto bind = StartBind(0);
    ASSERT_TRUE(bind);
    std::vector<int> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(EchoingClient(*bind));
        ASSERT_GE(clients.back(), 0);
    }
    EXPECT_EQ(bind->SessionCount(), 4u);

    const auto begin = Clock::now();
    bind->Stop();
    // Stop must return within 15 s and leave no session behind.
    EXPECT_LT(Clock::now() - begin, milliseconds(15000));
    EXPECT_EQ(bind->SessionCount(), 0u);
    for (int fd : clients) EXPECT_TRUE(WaitPeerEnd(fd, milliseconds(10000)));
    EXPECT_LT(ConnectLoopback(bind->GetListenPort()), 0) << "the listener still accepts";
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threadsBefore; }, milliseconds(10000)))
        << ThreadCount() << " threads, " << threadsBefore << " before";
}

TEST_F(TcpProxyBindTest, StartOnATakenPortFailsLogs300AndLeavesNoThread) {
    // Runs once without and once with a sink, so the failure path is checked both with and without
    // logging.
    for (const bool withSink : {false, true}) {
        CProxyGlobals::SetLogSink(withSink ? &m_sink : nullptr);
        const int threadsBefore = ThreadCount();
        // The listen port is the one the echo target already holds, so Start must fail.
        CLoopbackBind bind(m_target.Port(), 0, m_target.Port(), false);
        EXPECT_FALSE(bind.Start(nullptr)) << "sink " << withSink;
        // A thread of the previous round may still be on its way out of the task list; a
        // thread left behind stays and fails this.
        EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == threadsBefore; }, milliseconds(10000)))
            << "sink " << withSink << ": " << ThreadCount() << " threads, " << threadsBefore
            << " before";
        // local=1 because CLoopbackBind passes true as the listener flag.
        const std::string expected =
            "TcpProxyBind 300 N listen failed port=" + std::to_string(m_target.Port()) + " local=1";
        EXPECT_EQ(CountLines(ReadFile(m_logPath), expected), withSink ? 1 : 0)
            << "sink " << withSink << "\n"
            << ReadFile(m_logPath);
    }
}

TEST_F(TcpProxyBindTest, StopBeforeStartReturnsAtOnceAndAListenerRestarts) {
    // Stop on a listener never started, twice, must return within 500 ms.
    CLoopbackBind idle(FreeLoopbackPort(), 0, m_target.Port(), false);
    const auto begin = Clock::now();
    idle.Stop();
    idle.Stop();
    EXPECT_LT(Clock::now() - begin, milliseconds(500));

    auto bind = StartBind(0);
    ASSERT_TRUE(bind);
    EXPECT_FALSE(bind->Start(nullptr)) << "a running listener must refuse a second Start";
    // Each round checks the relay end to end, stops it and starts the same bind again.
    for (int round = 0; round < 3; ++round) {
        EXPECT_GE(EchoingClient(*bind), 0) << "round " << round;
        bind->Stop();
        EXPECT_EQ(bind->SessionCount(), 0u);
        ASSERT_TRUE(bind->Start(nullptr)) << "round " << round;
    }
}

// Regression: a session that ended at once could delete itself before its thread handle was
// stored, and the accept thread then wrote into freed memory.
TEST_F(TcpProxyBindTest, SessionsEndingAtOnceDoNotRaceTheirThreadHandle) {
    // failStart makes each session give up in StartSession, so sessions end right after they are
    // made.
    auto bind = StartBind(0, true);
    ASSERT_TRUE(bind);
    constexpr int kClients = 40;
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        const int fd = ConnectLoopback(bind->GetListenPort());
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        m_clients.push_back(fd);
    }
    // Every client must see its connection end, and every session must leave.
    for (int fd : clients) EXPECT_TRUE(WaitPeerEnd(fd, milliseconds(10000)));
    EXPECT_TRUE(WaitUntil([&] { return bind->SessionCount() == 0; }, milliseconds(10000)));
}

// Regression: Stop racing sessions that end on their own must neither hang nor touch a session
// that has already deleted itself.
TEST_F(TcpProxyBindTest, StopRacingEndingSessionsNeitherHangsNorTouchesDeletedOnes) {
    auto bind = StartBind(0);
    ASSERT_TRUE(bind);
    for (int round = 0; round < 10; ++round) {
        std::vector<int> clients;
        for (int i = 0; i < 6; ++i) {
            const int fd = ConnectLoopback(bind->GetListenPort());
            ASSERT_GE(fd, 0) << "round " << round;
            clients.push_back(fd);
        }
        // Closes clients 0, 2 and 4 while Stop runs on this thread, so some sessions end on their
        // own during Stop.
        std::thread closer([&] {
            for (std::size_t i = 0; i < clients.size(); i += 2) ::close(clients[i]);
        });
        const auto begin = Clock::now();
        bind->Stop();
        closer.join();
        EXPECT_LT(Clock::now() - begin, milliseconds(15000)) << "round " << round;
        EXPECT_EQ(bind->SessionCount(), 0u) << "round " << round;
        // Closes the odd-indexed clients, whose sessions Stop ended from the relay's side.
        for (std::size_t i = 1; i < clients.size(); i += 2) ::close(clients[i]);
        // The restart gives the next round a running listener on the same bind.
        ASSERT_TRUE(bind->Start(nullptr)) << "round " << round;
    }
}

}  // namespace
}  // namespace Tqmr::QX::Proxy
