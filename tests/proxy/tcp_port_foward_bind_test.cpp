/*
 * Tests CTcpPortFowardBind while this process's overlay node is not connected. A local listener
 * must accept a client, fail to reach its target, log message 305 once and close the client's
 * connection; a listener on the overlay must fail Start and log message 300. The expected lines
 * show the sink writing the module name, the id, N and the text formatted from the message table.
 */
#include "tcp_port_foward_bind.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "log_out_put.h"
#include "loopback_io.h"
#include "message_table.h"
#include "proxy_globals.h"

namespace Tqmr::QX::Proxy {
namespace {

using std::chrono::milliseconds;
using namespace RelayTest;

/// Port forwards while this process's overlay node has not joined the overlay: the overlay side
/// of every forward is unusable, so what the forward does with a failed side shows. A log sink
/// in a temp folder is handed to the library for each test.
class TcpPortFowardBindOfflineTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = MakeTempDir();
        ASSERT_FALSE(m_dir.empty());
        m_logPath = m_dir + "/relay.log";
        // Formats for the message ids the library logs; the tests match text produced from these
        // formats.
        m_table.Set(300, "listen failed port=%u local=%d");
        m_table.Set(305, "connect failed target=%s client=%s local=%d");
        m_table.Set(306, "idle upstream=%s client=%s n=%d");
        m_sink.SetPath(m_logPath.c_str());
        m_sink.SetBackupPath((m_logPath + ".old").c_str());
        m_sink.SetSizeLimit(1000);
        m_sink.SetLevel(4);
        m_sink.SetModule(&m_table);
        CProxyGlobals::SetLogSink(&m_sink);
    }

    void TearDown() override {
        CProxyGlobals::SetLogSink(nullptr);
        ::unlink(m_logPath.c_str());
        ::unlink((m_logPath + ".old").c_str());
        ::rmdir(m_dir.c_str());
    }

    std::string m_dir;
    std::string m_logPath;
    CMessageTable m_table;
    CLogOutPut m_sink;
};

TEST_F(TcpPortFowardBindOfflineTest, UnreachableTargetWrites305AndClosesTheAcceptedConnection) {
    std::unique_ptr<CTcpPortFowardBind> bind;
    // The port from FreeLoopbackPort can be taken before Start binds it, so up to five fresh ports
    // are tried.
    for (int attempt = 0; attempt < 5 && !bind; ++attempt) {
        bind = std::make_unique<CTcpPortFowardBind>(true, FreeLoopbackPort(), "127.0.0.1", 5900);
        if (!bind->Start(nullptr)) bind.reset();
    }
    ASSERT_TRUE(bind) << "no local listener could start";

    // The forward should end this client once its connect to the target fails.
    const int fd = ConnectLoopback(bind->GetListenPort());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(WaitPeerEnd(fd, milliseconds(15000))) << "the accepted connection stayed open";
    ::close(fd);
    // The session can still be unwinding after the client saw the end, so Stop waits until none is
    // left.
    EXPECT_TRUE(WaitUntil([&] { return bind->SessionCount() == 0; }, milliseconds(10000)));
    bind->Stop();

    const std::string log = ReadFile(m_logPath);
    EXPECT_EQ(CountLines(log,
                         "TcpPortFowardSession 305 N connect failed target=127.0.0.1:5900 "
                         "client=127.0.0.1:"),
              1)
        << log;
    // The listener flag given as true shows as local=1, once.
    EXPECT_EQ(CountLines(log, " local=1"), 1) << log;
}

TEST_F(TcpPortFowardBindOfflineTest, OverlayListenerWithoutOverlayFailsToStartAndWrites300) {
    // false puts the listener on the overlay, which the offline node cannot provide, so Start
    // fails and the line says local=0.
    CTcpPortFowardBind bind(false, 5900, "127.0.0.1", 5900);
    EXPECT_FALSE(bind.Start(nullptr));
    EXPECT_EQ(CountLines(ReadFile(m_logPath), "TcpProxyBind 300 N listen failed port=5900 local=0"),
              1)
        << ReadFile(m_logPath);
}

}  // namespace
}  // namespace Tqmr::QX::Proxy
