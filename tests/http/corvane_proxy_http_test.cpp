// clang-format off
#include "corvane_proxy.h"
// clang-format on

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "http/route_list_cipher.h"
#include "loopback_io.h"
#include "loopback_server.h"
#include "proxy_globals.h"

namespace {

using Tqmr::QX::Proxy::CorvaneProxy;
using Tqmr::QX::Proxy::CProxyGlobals;
using Tqmr::QX::Proxy::CRouteListCipher;
using namespace RelayTest;
using std::chrono::milliseconds;

const char kKey[] = "27182818284";

TEST(CorvaneProxyHttp, ProxiesAndForwardsShareOneListKeyedByPortAndSide) {
    CorvaneProxy proxy;
    const unsigned short port = FreeLoopbackPort();
    ASSERT_EQ(proxy.AddPortForward(port, "127.0.0.1", 5900, true), 0);
    EXPECT_EQ(proxy.AddHTTPProxy(port, 30, true), -1) << "a forward holds port and side";
    EXPECT_EQ(proxy.AddHTTPProxy(port, 30, false), 0) << "the other side is free";
    EXPECT_EQ(proxy.AddPortForward(port, "127.0.0.1", 5900, false), -1) << "a proxy holds it";
    EXPECT_EQ(proxy.AddHTTPProxy(port, 30, false), -1);

    // Either removal finds an entry of either kind by the flag it was added with.
    proxy.DelHTTPProxy(port, true);  // the port forward
    EXPECT_EQ(proxy.AddHTTPProxy(port, 0, true), 0);
    proxy.DelPortForward(port, false);  // the proxy on the overlay side
    EXPECT_EQ(proxy.AddPortForward(port, "127.0.0.1", 5900, false), 0);
    proxy.DelPortForward(port, false);

    // A local proxy listens after Start and no longer once deleted.
    ASSERT_TRUE(proxy.Start());
    const int client = ConnectLoopback(port);
    EXPECT_GE(client, 0) << "the proxy must listen after Start";
    if (client >= 0) ::close(client);
    proxy.DelHTTPProxy(port, true);
    const int again = ConnectLoopback(port);
    EXPECT_LT(again, 0) << "a deleted proxy must not listen";
    if (again >= 0) ::close(again);
    proxy.DelHTTPProxy(port, true);  // nothing left: nothing happens
}

TEST(CorvaneProxyHttp, RouteListKeyMustBeElevenDigits) {
    CorvaneProxy proxy;
    for (const char* key : {"", "1234567890", "123456789012", "1234567890a", " 12345678901"})
        EXPECT_FALSE(proxy.SetRouteListKey(key)) << key;
    EXPECT_FALSE(proxy.SetRouteListKey(nullptr));
    EXPECT_TRUE(proxy.SetRouteListKey(kKey));
}

/// A local proxy in a working directory of its own, in front of a loopback web server. A
/// destination routed through the overlay cannot be reached here (no overlay is joined) and
/// gets 503; a direct one gets the server's page. So each request shows the route that Start
/// loaded from the list files.
class RouteListsAtStart : public ::testing::Test {
protected:
    void SetUp() override {
        CProxyGlobals::SetQXDNSRefer(false);
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        m_oldDir = cwd;
        m_dir = MakeTempDir();
        ASSERT_EQ(::chdir(m_dir.c_str()), 0);
        m_port = FreeLoopbackPort();
        ASSERT_EQ(m_proxy.AddHTTPProxy(m_port, 30, true), 0);
    }
    void TearDown() override {
        m_proxy.DelHTTPProxy(m_port, true);
        EXPECT_EQ(::chdir(m_oldDir.c_str()), 0);
        CProxyGlobals::SetQXDNSRefer(true);
    }

    void WriteList(const std::string& name, const std::string& plain) {
        std::vector<std::uint8_t> cipher;
        ASSERT_TRUE(CRouteListCipher::Encipher(
            kKey, std::vector<std::uint8_t>(plain.begin(), plain.end()), cipher));
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(cipher.data()),
                  static_cast<std::streamsize>(cipher.size()));
    }

    /// The status line the proxy answers a GET for the web server with.
    std::string StatusThroughProxy() {
        const int fd = ConnectLoopback(m_port);
        if (fd < 0) return "no proxy";
        const std::string request = "GET http://127.0.0.1:" + std::to_string(m_server.Port()) +
                                    "/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Proxy-Connection: close\r\n\r\n";
        SendAllFd(fd, request);
        std::string reply;
        for (;;) {
            const std::string piece = RecvExact(fd, 1, milliseconds(20000));
            if (piece.empty() || piece == "\n") break;
            reply += piece;
        }
        ::close(fd);
        if (!reply.empty() && reply.back() == '\r') reply.pop_back();
        return reply;
    }

    /// Stops and starts the proxy again, which reloads the lists.
    void Restart() {
        m_proxy.Stop();
        ASSERT_TRUE(m_proxy.Start());
    }

    static constexpr const char* kDirect = "HTTP/1.1 200 OK";
    static constexpr const char* kOverlay = "HTTP/1.1 503 Service Unavailable";

    CLoopbackServer m_server{[](int fd) {
        std::string header;
        while (header.find("\r\n\r\n") == std::string::npos) {
            const std::string piece = RecvExact(fd, 1, milliseconds(20000));
            if (piece.empty()) return;
            header += piece;
        }
        SendAllFd(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    }};
    CorvaneProxy m_proxy;
    std::string m_oldDir;
    std::string m_dir;
    unsigned short m_port = 0;
};

TEST_F(RouteListsAtStart, EachStartReadsTheListsOfTheWorkingDirectory) {
    ASSERT_TRUE(m_proxy.SetRouteListKey(kKey));
    struct {
        const char* step;
        const char* virtualList;  // null: no file
        const char* realityList;
        const char* status;
    } const steps[] = {
        {"no lists", nullptr, nullptr, kOverlay},
        {"empty overlay list", "", nullptr, kDirect},
        {"loopback on the overlay", "127.0.0.0/8\r\n", nullptr, kOverlay},
        {"also in the direct list", "127.0.0.0/8\r\n", "127.0.0.1\r\n", kDirect},
        {"other addresses only", "10.0.0.0/8\r\n::/1\r\n", nullptr, kDirect},
    };
    for (const auto& s : steps) {
        ::unlink("Virtual.list");
        ::unlink("Reality.list");
        if (s.virtualList != nullptr) WriteList("Virtual.list", s.virtualList);
        if (s.realityList != nullptr) WriteList("Reality.list", s.realityList);
        Restart();
        EXPECT_EQ(StatusThroughProxy(), s.status) << s.step;
    }
}

TEST_F(RouteListsAtStart, WithoutAKeyEverythingGoesThroughTheOverlay) {
    WriteList("Virtual.list", "");
    Restart();
    EXPECT_EQ(StatusThroughProxy(), kOverlay);
    ASSERT_TRUE(m_proxy.SetRouteListKey(kKey));
    // A second Start without Stop keeps the running proxy (and the set it holds) alive.
    EXPECT_FALSE(m_proxy.Start()) << "the proxy runs already";
    EXPECT_EQ(StatusThroughProxy(), kOverlay);
    Restart();
    EXPECT_EQ(StatusThroughProxy(), kDirect);
}

}  // namespace
