/*
 * Drives CQXSockAdapter against a real qxbroker, started for each test with a test PKI. One node
 * is the process-wide SDK from CProxyGlobals, which the adapter uses; the other is an independent
 * node from CreateSdk. The operator logs in as alice and requests an access code, and the customer
 * logs in with that code as its user ID, which makes the code the host name the adapter resolves.
 * The tests cover the operator connecting and moving data, failed connects and their log lines,
 * and the customer listening and accepting.
 */
#include "qx_sock_adapter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "broker_process.h"
#include "log_out_put.h"
#include "proxy_globals.h"
#include "qxstack/corvane_sdk.h"
#include "test_pki.h"

namespace {

using Tqmr::QX::Proxy::CProxyGlobals;
using Tqmr::QX::Proxy::CQXSockAdapter;
using Tqmr::QX::Proxy::CSocketTarget;
using Tqmr::QX::Sdk::CorvaneCreator;
using Tqmr::QX::Sdk::ICorvaneSdk;
using Tqmr::QX::Sdk::ICorvaneSocket;
using Vireo::Test::BrokerOptions;
using Vireo::Test::BrokerProcess;
using Vireo::Test::TestPki;
using Clock = std::chrono::steady_clock;

// Upper bound for waits on futures whose result depends on the broker and the other node.
constexpr auto kGenerous = std::chrono::seconds(30);
// Overlay port on the customer node that every test listens on or connects to.
constexpr unsigned short kCustomerPort = 5900;

// Lets a Node own an SDK made by CreateSdk and give it back through DestroySdk instead of delete.
struct SNodeDeleter {
    void operator()(ICorvaneSdk* sdk) const { CorvaneCreator::DestroySdk(sdk); }
};
using Node = std::unique_ptr<ICorvaneSdk, SNodeDeleter>;

// Closes an SDK socket through its own Close when the Socket goes out of scope; a null pointer is
// skipped.
struct SSocketCloser {
    void operator()(ICorvaneSocket* s) const {
        if (s != nullptr) s->Close();
    }
};
using Socket = std::unique_ptr<ICorvaneSocket, SSocketCloser>;

/// Two overlay nodes on a real qxbroker: the process-wide SDK object, which the adapters use,
/// and an independent node made with CreateSdk.
class QXSockAdapterTest : public ::testing::Test {
protected:
    // A broker that fails to start is reported as a failure; FAIL returns from SetUp, and gtest
    // then skips the test body.
    void SetUp() override {
        try {
            m_pki = std::make_unique<TestPki>();
            m_broker = std::make_unique<BrokerProcess>(*m_pki, BrokerOptions{});
        } catch (const std::exception& e) {
            FAIL() << "qxbroker did not start: " << e.what();
        }
        // The singleton outlives a test when the cases run in one process.
        CProxyGlobals::GetSdk()->DisConnect();
        CProxyGlobals::SetQXDNSRefer(true);
        CProxyGlobals::SetLogSink(nullptr);
    }
    void TearDown() override {
        CProxyGlobals::SetLogSink(nullptr);
        CProxyGlobals::GetSdk()->DisConnect();
    }

    // Points a node at this test's broker and trusts the test CA; it must run before that node's
    // Connect.
    void Configure(ICorvaneSdk* node, const std::string& user, const std::string& password) {
        node->SetBrokerUri(m_broker->Uri().c_str());
        EXPECT_TRUE(node->SetBrokerServerRootCA(m_pki->CaCert().c_str()));
        node->SetUserID(user.c_str());
        node->SetPassword(password.c_str());
    }

    // Needs a connected operator node; the zeroed buffer makes a failed request return an empty
    // string after the expectation has failed.
    std::string NewCode(ICorvaneSdk* op) {
        char code[8] = {};
        EXPECT_TRUE(op->RequestAccessCode(code, sizeof(code), nullptr)) << op->GetLastError();
        return code;
    }

    std::unique_ptr<TestPki> m_pki;
    std::unique_ptr<BrokerProcess> m_broker;
};

// Reads through the adapter until count bytes arrived or a Recv gives 0 or less, so the result can
// be shorter than count and the caller's comparison then fails.
std::string ReceiveExactly(CSocketTarget& target, size_t count) {
    std::string got;
    char buf[4096];
    while (got.size() < count) {
        const int n = target.Recv(buf, sizeof(buf));
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// The same loop on a raw SDK socket, with flags 0.
std::string RawReceiveExactly(ICorvaneSocket* s, size_t count) {
    std::string got;
    char buf[4096];
    while (got.size() < count) {
        const int n = s->Recv(buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

TEST_F(QXSockAdapterTest, OperatorSideConnectsByCodeSendsReceivesAndWaits) {
    // The singleton is the operator; the customer listens with a plain SDK socket.
    ICorvaneSdk* op = CProxyGlobals::GetSdk();
    Configure(op, "alice", BrokerProcess::kAlicePassword);
    ASSERT_TRUE(op->Connect()) << op->GetLastError();
    const std::string code = NewCode(op);
    // The customer's user ID is the access code, which is also the name the adapter resolves on
    // the overlay below.
    Node customer(CorvaneCreator::CreateSdk());
    Configure(customer.get(), code, BrokerProcess::kCustomerPassword);
    ASSERT_TRUE(customer->Connect()) << customer->GetLastError();
    Socket listener(customer->CreateSocket(0, kCustomerPort));
    ASSERT_EQ(listener->Listen(16), 0);

    // Accept blocks, so it runs on another thread while the adapter connects on this one.
    auto accepted = std::async(std::launch::async,
                               [&listener] { return Socket(listener->Accept(nullptr, nullptr)); });
    CQXSockAdapter client;
    ASSERT_TRUE(client.Connect(code, kCustomerPort));  // resolved on the overlay by name
    ASSERT_EQ(accepted.wait_for(kGenerous), std::future_status::ready);
    Socket server = accepted.get();
    ASSERT_NE(server, nullptr);

    // The adapter's peer must be the customer's overlay address and the port it listens on.
    sockaddr_in peer{};
    int peerLen = sizeof(peer);
    ASSERT_EQ(client.GetPeerName(reinterpret_cast<sockaddr*>(&peer), &peerLen), 0);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    EXPECT_STREQ(text, customer->GetIPAddrStr());
    EXPECT_EQ(ntohs(peer.sin_port), kCustomerPort);

    // A silent stream: the wait ends by its time-out, then sees data once it comes.
    const auto start = Clock::now();
    // 0 means the wait ran out without data; the elapsed bounds allow timer slack but catch a wait
    // that returns early.
    EXPECT_EQ(client.WaitRead(1000), 0);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(elapsed, 900);
    EXPECT_LT(elapsed, 20000);
    // 1 means the stream can be written.
    EXPECT_EQ(client.WaitWrite(20000), 1);

    // 300000 bytes with a position-dependent pattern, far more than one 4096-byte read, so the
    // data crosses in many pieces and any loss or reordering changes the comparison.
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 977);
    // The customer reads the whole payload before echoing any of it, so the client's SendAll runs
    // against a reader that keeps draining, and the client reads only afterwards.
    auto echoed = std::async(std::launch::async, [&server, &big] {
        const std::string got = RawReceiveExactly(server.get(), big.size());
        size_t off = 0;
        while (off < got.size()) {
            const int n = server->Send(got.data() + off, static_cast<int>(got.size() - off), 0);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        return got.size();
    });
    EXPECT_EQ(client.SendAll(big.data(), static_cast<int>(big.size())),
              static_cast<int>(big.size()));
    EXPECT_EQ(client.WaitRead(20000), 1);
    EXPECT_EQ(ReceiveExactly(client, big.size()), big);
    ASSERT_EQ(echoed.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(echoed.get(), big.size());
    // A zero-length SendAll succeeds with 0.
    EXPECT_EQ(client.SendAll(big.data(), 0), 0);

    // End of stream reaches the other side.
    client.Shutdown(1);
    char buf[8];
    EXPECT_EQ(server->Recv(buf, sizeof(buf), 0), 0);
    client.Close();
    // After Close, Recv and SendAll both give -1.
    EXPECT_EQ(client.Recv(buf, sizeof(buf)), -1);
    EXPECT_EQ(client.SendAll("x", 1), -1);
}

TEST_F(QXSockAdapterTest, FailedConnectAttemptsAreLoggedAndGiveFalse) {
    ICorvaneSdk* op = CProxyGlobals::GetSdk();
    Configure(op, "alice", BrokerProcess::kAlicePassword);
    ASSERT_TRUE(op->Connect()) << op->GetLastError();
    const std::string code = NewCode(op);
    Node customer(CorvaneCreator::CreateSdk());
    Configure(customer.get(), code, BrokerProcess::kCustomerPassword);
    ASSERT_TRUE(customer->Connect()) << customer->GetLastError();

    // mkdtemp fills in the XXXXXX in place, so dir then names the new folder.
    char dir[] = "/tmp/qxadapterlog.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/proxy.log";
    CLogOutPut sink;
    sink.SetPath(path.c_str());
    sink.SetBackupPath((path + ".bak").c_str());
    sink.SetSizeLimit(1000);
    sink.SetLevel(4);
    // Each case below removes the log file first, so the first line read belongs to that case
    // alone.
    CProxyGlobals::SetLogSink(&sink);

    struct Case {
        const char* name;
        bool overlayResolver;
        std::string host;
        // attempted is true only when Connect got as far as an attempt; only such an attempt
        // writes a line to the sink.
        bool attempted;  // an address was resolved, so a failed attempt is logged
    };
    const Case cases[] = {
        // Nothing listens on that port of the customer: refused (10).
        {"nothing listening", true, code, true},
        // Not visible to this operator: nothing resolves, nothing is attempted.
        {"unknown name", true, "0000000", false},
        // The system resolver gives 127.0.0.1, which is no overlay address.
        {"system resolver", false, "127.0.0.1", true},
        {"system resolver, no such name", false, "no-such-host.invalid", false},
    };
    for (const Case& c : cases) {
        std::remove(path.c_str());
        // Chooses overlay resolution or the system resolver for host names.
        CProxyGlobals::SetQXDNSRefer(c.overlayResolver);
        CQXSockAdapter client;
        EXPECT_FALSE(client.Connect(c.host, kCustomerPort)) << c.name;
        // A failed Connect leaves no peer, so GetPeerName gives -1 even with null arguments.
        EXPECT_EQ(client.GetPeerName(nullptr, nullptr), -1) << c.name;
        std::ifstream in(path);
        std::string line;
        const bool logged = static_cast<bool>(std::getline(in, line));
        EXPECT_EQ(logged, c.attempted) << c.name << ": " << line;
        if (logged) {
            EXPECT_NE(line.find(" QXStack connect error "), std::string::npos) << line;
        }
    }
    // Repeats the refused case with overlay resolution to check the exact text of its line,
    // including the error number.
    CProxyGlobals::SetQXDNSRefer(true);
    {
        std::remove(path.c_str());
        CQXSockAdapter client;
        EXPECT_FALSE(client.Connect(code, kCustomerPort));
        std::ifstream in(path);
        std::string line;
        ASSERT_TRUE(static_cast<bool>(std::getline(in, line)));
        EXPECT_NE(line.find("QXStack connect error 10"), std::string::npos) << line;
    }
    // The sink is a local object, so it is taken out of the globals before it is destroyed at the
    // end of the scope.
    CProxyGlobals::SetLogSink(nullptr);
    std::remove(path.c_str());
    std::remove((path + ".bak").c_str());
    ::rmdir(dir);
}

TEST_F(QXSockAdapterTest, CustomerSideListensAndAccepts) {
    // The singleton is the customer; the operator connects with a plain SDK socket.
    Node op(CorvaneCreator::CreateSdk());
    Configure(op.get(), "alice", BrokerProcess::kAlicePassword);
    ASSERT_TRUE(op->Connect()) << op->GetLastError();
    const std::string code = NewCode(op.get());
    ICorvaneSdk* customer = CProxyGlobals::GetSdk();
    Configure(customer, code, BrokerProcess::kCustomerPassword);
    ASSERT_TRUE(customer->Connect()) << customer->GetLastError();

    // Listen goes through the singleton SDK, now the customer; a second adapter on the same
    // overlay port must fail.
    CQXSockAdapter listener;
    ASSERT_TRUE(listener.Listen(kCustomerPort));
    CQXSockAdapter second;
    EXPECT_FALSE(second.Listen(kCustomerPort));  // the port is taken

    // 0: no connection is pending within 200 ms.
    EXPECT_EQ(listener.WaitAccept(200), 0);

    // The operator resolves the customer's code to its overlay address with the SDK's own
    // GetAddrInfo and connects a raw SDK socket to port 5900.
    addrinfo* list = nullptr;
    op->GetAddrInfo(code.c_str(), "5900", nullptr, &list);
    ASSERT_NE(list, nullptr);
    Socket out(op->CreateSocket(0, 0));
    ASSERT_EQ(out->Connect(list->ai_addr, static_cast<int>(list->ai_addrlen)), 0)
        << out->GetLastError();
    op->FreeAddrInfo(list);

    EXPECT_EQ(listener.WaitAccept(20000), 1);
    sockaddr_in peer{};
    int peerLen = sizeof(peer);
    // Accept hands back a new CSocketTarget, here a CQXSockAdapter, owned by the caller, and fills
    // in the peer's address.
    std::unique_ptr<CSocketTarget> server(
        listener.Accept(reinterpret_cast<sockaddr*>(&peer), &peerLen));
    ASSERT_NE(server, nullptr);
    ASSERT_NE(dynamic_cast<CQXSockAdapter*>(server.get()), nullptr);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    EXPECT_STREQ(text, op->GetIPAddrStr());

    const std::string hello = "hello through the overlay";
    ASSERT_EQ(out->Send(hello.data(), static_cast<int>(hello.size()), 0),
              static_cast<int>(hello.size()));
    EXPECT_EQ(server->WaitRead(20000), 1);
    EXPECT_EQ(ReceiveExactly(*server, hello.size()), hello);
    EXPECT_EQ(server->SendAll(hello.data(), static_cast<int>(hello.size())),
              static_cast<int>(hello.size()));
    EXPECT_EQ(RawReceiveExactly(out.get(), hello.size()), hello);

    // Close from another thread ends a blocking Accept.
    auto blocked = std::async(std::launch::async, [&listener] {
        std::unique_ptr<CSocketTarget> s(listener.Accept(nullptr, nullptr));
        return s == nullptr;
    });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    listener.Close();
    ASSERT_EQ(blocked.wait_for(kGenerous), std::future_status::ready);
    EXPECT_TRUE(blocked.get());
    // A closed listener's WaitAccept gives -1.
    EXPECT_EQ(listener.WaitAccept(10), -1);
}

}  // namespace
