// clang-format off
#include "qxstack/corvane_sdk.h"  // the header under test, first: it stands alone
// clang-format on

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "tinyproxy_process.h"

using namespace Tqmr::QX::Sdk;

namespace {

/// A node made by CreateSdk, destroyed with the test.
struct NodeDeleter {
    // Destroys the node through the factory that made it. Because the deleter is attached to the
    // unique_ptr, a failed ASSERT that leaves the test early still releases the node.
    void operator()(ICorvaneSdk* sdk) const { CorvaneCreator::DestroySdk(sdk); }
};
using Node = std::unique_ptr<ICorvaneSdk, NodeDeleter>;

Node MakeNode() { return Node(CorvaneCreator::CreateSdk()); }

/// A TCP listener on 127.0.0.1:0 that answers every connection with a line of text and hangs
/// up: something that is not a TLS server.
class GarbageServer {
public:
    // Binding to port 0 makes the kernel choose a free port, and getsockname reads back which one
    // it chose.
    GarbageServer() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_fd, 8);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] {
            for (;;) {
                // accept fails once the destructor has shut down and closed the listening socket.
                // That failure ends the thread.
                const int c = ::accept(m_fd, nullptr, nullptr);
                if (c < 0) return;
                const char reply[] = "220 hello, this is not TLS at all\r\n\r\n";
                (void)!::write(c, reply, sizeof reply - 1);
                char buf[512];
                (void)!::read(c, buf, sizeof buf);
                ::close(c);
            }
        });
    }
    ~GarbageServer() {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    std::uint16_t Port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

/// A port on 127.0.0.1 where nothing listens (bound, never listened, then closed).
std::uint16_t DeadPort() {
    // Binds to port 0 to get a port the kernel considers free, then closes it without listening,
    // so a connect to that port is refused. Another process could still take the port in the
    // meantime.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace

// Every case uses the same node, so each accepted URI replaces the one before it. The accepted
// forms are a qxs or https scheme, host:port, a bracketed IPv6 address and a bare host. The
// rejected forms are an empty string, another scheme, an empty host, ports 0 and 65536, a port
// that is not all digits, an unclosed bracket and a space in the host.
TEST(SdkSettings, BrokerUriForms) {
    struct Case {
        const char* uri;
        bool accepted;
    };
    const Case cases[] = {
        {"qxs://broker.example:8443/path", true},
        {"https://broker.example", true},
        {"broker.example:443", true},
        {"127.0.0.1:1", true},
        {"qxs://[::1]:9000", true},
        {"broker.example", true},
        {"", false},
        {"ftp://broker.example:21", false},
        {"qxs://:443", false},
        {"broker.example:0", false},
        {"broker.example:65536", false},
        {"broker.example:12ab", false},
        {"qxs://[::1", false},
        {"bro ker:443", false},
    };
    auto node = MakeNode();
    for (const auto& c : cases) {
        EXPECT_EQ(node->SetBrokerUri(c.uri), c.accepted) << c.uri;
        if (c.accepted) {
            // An accepted URI is handed back exactly as given. For example, "broker.example" gets
            // no port added.
            EXPECT_STREQ(node->GetBrokerUri(), c.uri);
        } else {
            EXPECT_EQ(node->GetLastError(), QX_ERR_INVALID_ARGUMENT) << c.uri;
        }
    }
    // A null URI is refused as well.
    EXPECT_FALSE(node->SetBrokerUri(nullptr));
}

TEST(SdkSettings, SecretsAreNeverHandedBackAndFilesAreChecked) {
    auto node = MakeNode();
    EXPECT_TRUE(node->SetPassword("s3cret"));
    EXPECT_TRUE(node->SetProxyPassword("pr0xy"));
    // The setters succeed, but the getters return an empty string rather than the stored secret.
    EXPECT_STREQ(node->GetPassword(), "");
    EXPECT_STREQ(node->GetProxyPassword(), "");

    const std::string junk = ::testing::TempDir() + "sdk_settings_junk.pem";
    // The file exists but does not hold PEM, so the bad-content case is tested next to the
    // missing-file case below.
    std::ofstream(junk) << "not a certificate\n";
    EXPECT_FALSE(node->SetBrokerServerRootCA(junk.c_str()));
    EXPECT_FALSE(node->SetBrokerServerRootCA("/nonexistent/ca.pem"));
    EXPECT_FALSE(node->SetBrokerClientCertificate(junk.c_str()));
    EXPECT_FALSE(node->SetBrokerPrivateKey(junk.c_str()));
    // Only the error left by the last failing call, the private key, is checked.
    EXPECT_EQ(node->GetLastError(), QX_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(node->SetBrokerServerRootCA(""));  // back to the system's CAs
    std::remove(junk.c_str());

    EXPECT_FALSE(node->SetBrokerCipherSuite("NO-SUCH-CIPHER"));
    EXPECT_TRUE(node->SetBrokerCipherSuite("ECDHE-RSA-AES128-GCM-SHA256"));
    EXPECT_STREQ(node->GetBrokerCipherSuite(), "ECDHE-RSA-AES128-GCM-SHA256");

    // The bounds of the interval: 0 and 3601 are refused, and 3600 is accepted, so the upper limit
    // is inclusive.
    EXPECT_FALSE(node->SetKeepAliveInterval(0));
    EXPECT_FALSE(node->SetKeepAliveInterval(3601));
    EXPECT_TRUE(node->SetKeepAliveInterval(3600));
    EXPECT_EQ(node->GetKeepAliveInterval(), 3600);
}

TEST(SdkSettings, NotConnectedNodeRefusesOverlayWork) {
    auto node = MakeNode();
    EXPECT_EQ(node->GetConnectionStatus(), QX_STATUS_DISCONNECTED);
    EXPECT_STREQ(node->GetIPAddrStr(), "");
    EXPECT_EQ(node->GetNetMask(), 0);
    // With no broker URI and no user set, Connect fails with an argument error rather than a
    // connection error.
    EXPECT_FALSE(node->Connect());  // no broker address, no user
    EXPECT_EQ(node->GetLastError(), QX_ERR_INVALID_ARGUMENT);

    char code[8];
    // Unlike Connect, work that needs a broker session reports QX_ERR_NOT_CONNECTED.
    EXPECT_FALSE(node->RequestAccessCode(code, sizeof code, nullptr));
    EXPECT_EQ(node->GetLastError(), QX_ERR_NOT_CONNECTED);

    addrinfo* result = nullptr;
    // A seven-digit name is not a dotted address, so resolving it needs the broker. It fails, and
    // result stays null.
    EXPECT_NE(node->GetAddrInfo("1234567", "5900", nullptr, &result), 0);
    EXPECT_EQ(result, nullptr);
    // A dotted address needs no broker, and the service becomes the port.
    ASSERT_EQ(node->GetAddrInfo("100.64.0.7", "5900", nullptr, &result), 0);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->ai_family, AF_INET);
    EXPECT_EQ(result->ai_socktype, SOCK_STREAM);
    const auto* in = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    EXPECT_EQ(ntohs(in->sin_port), 5900);
    EXPECT_EQ(ntohl(in->sin_addr.s_addr), (100u << 24) | (64u << 16) | 7u);
    EXPECT_EQ(result->ai_next, nullptr);
    node->FreeAddrInfo(result);
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    // Asking for IPv6 results for a dotted IPv4 address gives EAI_FAMILY, the standard getaddrinfo
    // code.
    EXPECT_EQ(node->GetAddrInfo("100.64.0.7", nullptr, &hints, &result), EAI_FAMILY);

    // Creating a socket succeeds while disconnected, and the failure only shows up at Listen.
    ICorvaneSocket* listener = node->CreateSocket(0, 5900);
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(listener->Listen(8), -1);
    EXPECT_EQ(listener->GetLastError(), QX_ERR_NOT_CONNECTED);
    listener->Close();
    // A first argument of 1 is refused at creation.
    EXPECT_EQ(node->CreateSocket(1, 0), nullptr);

    std::unique_ptr<ICorvaneSelector> selector(CorvaneCreator::CreateSelector());
    int events = 0;
    // The selector has no sockets added, so Select returns nothing and reports QX_ERR_BAD_SOCKET.
    EXPECT_EQ(selector->Select(&events, 10), nullptr);
    EXPECT_EQ(selector->GetLastError(), QX_ERR_BAD_SOCKET);
}

// Everything that keeps the node from a TLS session with a broker is code 6, whatever the cause.
TEST(SdkSettings, UnreachableBrokerIsCodeSix) {
    // The garbage server outlives the loop. Each case gets a fresh node, so no state carries over
    // from one case to the next, and after a failed Connect the status is still disconnected.
    GarbageServer garbage;
    const std::string deadPort = "127.0.0.1:" + std::to_string(DeadPort());
    const std::string notTls = "127.0.0.1:" + std::to_string(garbage.Port());
    struct Case {
        const char* name;
        std::string uri;
    };
    const Case cases[] = {
        {"nothing listens", deadPort},
        {"not a TLS server", notTls},
    };
    for (const auto& c : cases) {
        auto node = MakeNode();
        ASSERT_TRUE(node->SetBrokerUri(c.uri.c_str())) << c.name;
        node->SetUserID("operator1");
        node->SetPassword("pw");
        EXPECT_FALSE(node->Connect()) << c.name;
        EXPECT_EQ(node->GetLastError(), QX_ERR_BROKER_UNREACHABLE) << c.name;
        EXPECT_EQ(node->GetConnectionStatus(), QX_STATUS_DISCONNECTED) << c.name;
    }
}

TEST(SdkSettings, ProxyThatRefusesTheTunnelIsCodeSix) {
    GarbageServer target;
    // tinyproxy may CONNECT only to the garbage server's port and requires basic authentication.
    // The node sends the wrong proxy password, so the tunnel is refused.
    CTinyproxyProcess proxy(target.Port(), "proxyuser", "proxypass");
    // The test stops here if tinyproxy could not be started within its attempts.
    ASSERT_TRUE(proxy.IsRunning());
    auto node = MakeNode();
    ASSERT_TRUE(node->SetBrokerUri(("127.0.0.1:" + std::to_string(target.Port())).c_str()));
    node->SetUserID("operator1");
    node->SetPassword("pw");
    node->SetProxyHost("127.0.0.1");
    node->SetProxyPort(proxy.Port());
    node->SetProxyUser("proxyuser");
    node->SetProxyPassword("wrong");
    EXPECT_FALSE(node->Connect());
    EXPECT_EQ(node->GetLastError(), QX_ERR_BROKER_UNREACHABLE);
}
