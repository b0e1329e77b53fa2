// clang-format off
#include "corvane_proxy.h"
// clang-format on

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "log_out_put.h"
#include "loopback_io.h"
#include "message_table.h"

namespace {

using Tqmr::QX::Proxy::CorvaneProxy;
using namespace RelayTest;
using std::chrono::milliseconds;

/// The facade's forward list and listener cycle. Forwards listen locally here (the overlay side
/// stays unused), so no broker is needed. Every test leaves the process-wide list empty.
class CorvaneProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = MakeTempDir();
        m_logPath = m_dir + "/proxy.log";
        m_table.Set(300, "listen failed port=%u local=%d");
        m_sink.SetPath(m_logPath.c_str());
        m_sink.SetBackupPath((m_logPath + ".old").c_str());
        m_sink.SetSizeLimit(1000);
        m_sink.SetLevel(4);
        m_sink.SetModule(&m_table);
    }

    std::string m_dir;
    std::string m_logPath;
    CMessageTable m_table;
    CLogOutPut m_sink;
};

TEST_F(CorvaneProxyTest, ForwardsAreKeyedByPortAndSide) {
    CorvaneProxy proxy;
    const unsigned short port = FreeLoopbackPort();
    EXPECT_EQ(proxy.AddPortForward(port, "127.0.0.1", 5900, true), 0);
    EXPECT_EQ(proxy.AddPortForward(port, "127.0.0.1", 5901, true), -1) << "same port and side";
    EXPECT_EQ(proxy.AddPortForward(port, "127.0.0.1", 5900, false), 0) << "the other side";
    proxy.DelPortForward(port, true);
    EXPECT_EQ(proxy.AddPortForward(port, "127.0.0.1", 5900, true), 0) << "deleted entries free";
    proxy.DelPortForward(port, true);
    proxy.DelPortForward(port, false);
    proxy.DelPortForward(port, false);  // no entry left: nothing happens
}

TEST_F(CorvaneProxyTest, EmptyListStartsAndStopBeforeStartReturnsAtOnce) {
    CorvaneProxy proxy;
    const auto start = std::chrono::steady_clock::now();
    proxy.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500));
    EXPECT_TRUE(proxy.Start());
    proxy.Stop();
}

TEST_F(CorvaneProxyTest, TakenPortFailsStartWrites300AndLeavesNoThread) {
    const int threadsBefore = ThreadCount();
    // A listener of our own holds the port.
    CorvaneProxy holder;
    const unsigned short port = FreeLoopbackPort();
    ASSERT_EQ(holder.AddPortForward(port, "127.0.0.1", 5900, true), 0);
    ASSERT_TRUE(holder.Start());
    holder.DelPortForward(port, true);  // stops it again
    const int fd = ConnectLoopback(port);
    EXPECT_LT(fd, 0) << "a deleted forward must not listen any more";
    if (fd >= 0) ::close(fd);

    // Now take the port from outside the library.
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);

    CorvaneProxy proxy;
    proxy.setLogObject(&m_sink);
    ASSERT_EQ(proxy.AddPortForward(port, "127.0.0.1", 5900, true), 0);
    EXPECT_FALSE(proxy.Start());
    proxy.Stop();
    proxy.DelPortForward(port, true);
    proxy.setLogObject(nullptr);
    ::close(blocker);
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threadsBefore + 1; }, milliseconds(5000)))
        << "threads before " << threadsBefore << ", now " << ThreadCount();
    const std::string log = ReadFile(m_logPath);
    EXPECT_EQ(CountLines(log, "TcpProxyBind 300 N listen failed port=" + std::to_string(port) +
                                  " local=1"),
              1)
        << log;
}

TEST_F(CorvaneProxyTest, DestroyingTheObjectStopsRunningForwardsFirst) {
    const unsigned short port = FreeLoopbackPort();
    int client = -1;
    {
        CorvaneProxy proxy;
        ASSERT_EQ(proxy.AddPortForward(port, "127.0.0.1", 5900, true), 0);
        ASSERT_TRUE(proxy.Start());
        client = ConnectLoopback(port);
        ASSERT_GE(client, 0) << "the forward must listen after Start";
    }
    // The overlay side of that session could not connect, so it ended; what matters is that
    // the listener is gone and the destructor returned.
    EXPECT_TRUE(WaitPeerEnd(client, milliseconds(15000)));
    ::close(client);
    const int again = ConnectLoopback(port);
    EXPECT_LT(again, 0) << "the listener outlived the object";
    if (again >= 0) ::close(again);
}

}  // namespace
