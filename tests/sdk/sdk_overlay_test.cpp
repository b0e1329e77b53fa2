// clang-format off
#include "qxstack/corvane_sdk.h"  // the header under test, first: it stands alone
// clang-format on

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "broker_process.h"
#include "test_pki.h"
#include "tinyproxy_process.h"

using namespace Tqmr::QX::Sdk;
using Clock = std::chrono::steady_clock;
using Vireo::Test::BrokerOptions;
using Vireo::Test::BrokerProcess;

namespace {

// Deadline for the whole two-way 50 MiB transfer, shared by all four workers.
constexpr auto kTransferBound = std::chrono::seconds(180);
// Overlay port the customer listens on; OpenStream connects to it.
constexpr std::uint16_t kCustomerPort = 5900;

// Node owns an ICorvaneSdk and hands it back through CorvaneCreator::DestroySdk instead of
// deleting it.
struct NodeDeleter {
    void operator()(ICorvaneSdk* sdk) const { CorvaneCreator::DestroySdk(sdk); }
};
using Node = std::unique_ptr<ICorvaneSdk, NodeDeleter>;

/// Closes a socket handle when the test lets go of it (Close releases, never delete).
struct SocketCloser {
    void operator()(ICorvaneSocket* s) const {
        if (s) s->Close();
    }
};
using Socket = std::unique_ptr<ICorvaneSocket, SocketCloser>;

// Two lowercase digits per byte, high nibble first: 0xa5 becomes "a5".
std::string Hex(const unsigned char* d, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

/// SHA-256 over a stream of pieces, as lowercase hex.
class Sha256 {
public:
    // The context is created and initialised once; Update may run any number of times, and Hex
    // finalises it, so Hex is called once, after the last Update.
    Sha256() : m_ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(m_ctx); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Update(const void* data, std::size_t n) { EVP_DigestUpdate(m_ctx, data, n); }
    std::string Hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        // n receives the digest length, 32 bytes for SHA-256.
        EVP_DigestFinal_ex(m_ctx, digest, &n);
        return ::Hex(digest, n);
    }

private:
    EVP_MD_CTX* m_ctx;
};

/// Sends total pseudo-random bytes in uneven pieces, then Shutdown(1); returns their SHA-256.
std::string SendRandom(ICorvaneSocket* s, std::size_t total, unsigned seed) {
    std::mt19937_64 rng(seed);
    // Piece sizes come from 1000 + rng() % (204800 - 1000), so they range from 1000 to 204799
    // bytes and are capped at what remains to be sent.
    std::vector<char> buf(200 * 1024);
    Sha256 sha;
    std::size_t sent = 0;
    while (sent < total) {
        const std::size_t n =
            std::min(total - sent, std::size_t(1000 + rng() % (buf.size() - 1000)));
        // The buffer is filled 8 bytes at a time, and the last copy is cut short so it stays
        // inside n: for n = 1003 the step at i = 1000 copies 3 bytes.
        for (std::size_t i = 0; i < n; i += 8) {
            const std::uint64_t v = rng();
            std::memcpy(&buf[i], &v, std::min<std::size_t>(8, n - i));
        }
        // The piece is hashed before it is sent, so the digest covers exactly the bytes offered to
        // the stream.
        sha.Update(buf.data(), n);
        std::size_t off = 0;
        while (off < n) {
            // Send may take fewer bytes than offered; the loop resends from off.
            const int k = s->Send(buf.data() + off, int(n - off), 0);
            // A failure returns a message instead of a digest, so the comparison with the
            // receiver's digest fails and shows the error code.
            if (k <= 0) return "send failed: " + std::to_string(s->GetLastError());
            off += std::size_t(k);
        }
        sent += n;
    }
    // Shutdown(1) ends this direction only; the peer's ReceiveAll then gets 0 and stops.
    s->Shutdown(1);
    return sha.Hex();
}

/// Reads to end of stream; the SHA-256 of everything read, and the byte count.
std::string ReceiveAll(ICorvaneSocket* s, std::size_t* count = nullptr) {
    std::vector<char> buf(37 * 1024);  // deliberately not a multiple of the frame size
    Sha256 sha;
    std::size_t total = 0;
    for (;;) {
        // 0 is end of stream, and a negative value is an error whose code is put into the returned
        // text.
        const int n = s->Recv(buf.data(), int(buf.size()), 0);
        if (n == 0) break;
        if (n < 0) return "recv failed: " + std::to_string(s->GetLastError());
        sha.Update(buf.data(), std::size_t(n));
        total += std::size_t(n);
    }
    // The count is written only when end of stream was reached.
    if (count) *count = total;
    return sha.Hex();
}

// dotted must be IPv4 text; the callers pass addresses from GetIPAddrStr.
sockaddr_in OverlayAddr(const char* dotted, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, dotted, &a.sin_addr);
    return a;
}

/// Counts connection-error callbacks and lets a test wait for them.
struct LostCounter {
    std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    // Static, so it can be registered as a plain function pointer with the object passed as
    // context.
    static int Callback(void* context) {
        auto* self = static_cast<LostCounter*>(context);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            // The count is raised under the mutex, and waiters are notified after the lock is
            // released.
            ++self->calls;
        }
        self->cv.notify_all();
        return 0;
    }
    // True once calls reaches n within bound, false on timeout; a false result with n = 2 is how a
    // test shows no second call arrived.
    bool WaitFor(int n, std::chrono::seconds bound) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, bound, [&] { return calls >= n; });
    }
    int Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

// Each test gets a fresh TestPki and broker process; m_broker is declared after m_pki, so the
// broker is destroyed first.
class OverlayTest : public ::testing::Test {
protected:
    // m_pki is built before SetUp runs, so the broker can use it.
    void SetUp() override { m_broker = std::make_unique<BrokerProcess>(m_pki, BrokerOptions{}); }

    /// A node configured for this test's broker, not yet connected.
    Node Configure(const std::string& user, const std::string& password,
                   BrokerProcess* broker = nullptr) {
        // Without an explicit broker the node targets the fixture's broker.
        broker = broker ? broker : m_broker.get();
        Node node(CorvaneCreator::CreateSdk());
        node->SetBrokerUri(broker->Uri().c_str());
        EXPECT_TRUE(node->SetBrokerServerRootCA(m_pki.CaCert().c_str()));
        node->SetUserID(user.c_str());
        node->SetPassword(password.c_str());
        // A short keep-alive of 1, so the loss test's 4-second wait spans several intervals.
        node->SetKeepAliveInterval(1);
        return node;
    }

    Node Join(const std::string& user, const std::string& password) {
        Node node = Configure(user, password);
        EXPECT_TRUE(node->Connect()) << user << ": error " << node->GetLastError();
        return node;
    }

    std::string NewCode(ICorvaneSdk* op) {
        // Eight bytes hold the seven-character code and its terminator; the zeroed buffer still
        // yields a terminated string if the request fails.
        char code[8] = {};
        int ttl = 0;
        EXPECT_TRUE(op->RequestAccessCode(code, sizeof code, &ttl)) << op->GetLastError();
        EXPECT_GT(ttl, 0);
        return code;
    }

    /// Operator op connects to the customer's listener; both ends of the new stream.
    std::pair<Socket, Socket> OpenStream(ICorvaneSdk* op, const std::string& code,
                                         ICorvaneSocket* listener) {
        addrinfo* ai = nullptr;
        EXPECT_EQ(
            op->GetAddrInfo(code.c_str(), std::to_string(kCustomerPort).c_str(), nullptr, &ai), 0);
        // An empty pair makes the callers' ASSERT_TRUE(a && b) fail instead of dereferencing null.
        if (!ai) return {};
        Socket out(op->CreateSocket(0, 0));
        // Accept runs on its own thread while Connect runs here, so neither call has to finish
        // first.
        auto accepted = std::async(std::launch::async, [listener] {
            sockaddr_in peer{};
            int len = sizeof peer;
            return listener->Accept(reinterpret_cast<sockaddr*>(&peer), &len);
        });
        // Only the first resolved address is used.
        EXPECT_EQ(out->Connect(ai->ai_addr, int(ai->ai_addrlen)), 0) << out->GetLastError();
        op->FreeAddrInfo(ai);
        if (accepted.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "Accept did not return";
            // Closing the listener ends the blocked Accept, so the std::async future's destructor,
            // which waits for its thread, does not hang.
            listener->Close();
            return {};
        }
        // The accepted handle is wrapped too, so both ends are closed when the pair is dropped.
        return {std::move(out), Socket(accepted.get())};
    }

    Vireo::Test::TestPki m_pki;
    std::unique_ptr<BrokerProcess> m_broker;
};

}  // namespace

TEST_F(OverlayTest, SessionCarriesFiftyMegabytesEachWay) {
    Node op = Join("alice", BrokerProcess::kAlicePassword);
    EXPECT_EQ(op->GetConnectionStatus(), QX_STATUS_CONNECTED);
    EXPECT_EQ(op->GetNetMask(), 10);
    in_addr opAddr{};
    ASSERT_EQ(inet_pton(AF_INET, op->GetIPAddrStr(), &opAddr), 1) << op->GetIPAddrStr();
    EXPECT_EQ(ntohl(opAddr.s_addr) & 0xffc00000u, 0x64400000u) << "outside 100.64.0.0/10";

    const std::string code = NewCode(op.get());
    ASSERT_EQ(code.size(), 7u);
    Node customer = Join(code, BrokerProcess::kCustomerPassword);
    Socket listener(customer->CreateSocket(0, kCustomerPort));
    // The largest int backlog must be accepted.
    ASSERT_EQ(listener->Listen(2147483647), 0);
    Socket second(customer->CreateSocket(0, kCustomerPort));
    // A second socket cannot listen on a port that is already taken.
    EXPECT_EQ(second->Listen(1), -1);
    EXPECT_EQ(second->GetLastError(), QX_ERR_ADDRESS_IN_USE);

    auto [opSide, customerSide] = OpenStream(op.get(), code, listener.get());
    ASSERT_TRUE(opSide && customerSide);
    sockaddr_in peer{};
    int len = sizeof peer;
    ASSERT_EQ(customerSide->GetPeerName(reinterpret_cast<sockaddr*>(&peer), &len), 0);
    // The accepted stream's peer is the operator's overlay address.
    EXPECT_EQ(peer.sin_addr.s_addr, opAddr.s_addr) << "accepted stream shows the opener";

    constexpr std::size_t kBytes = 50u * 1024 * 1024;
    ICorvaneSocket* a = opSide.get();
    ICorvaneSocket* b = customerSide.get();
    // Each direction has its own sender and receiver running at the same time, so neither side
    // fills its window while the other is only sending.
    auto sentAB = std::async(std::launch::async, [a] { return SendRandom(a, kBytes, 1); });
    auto sentBA = std::async(std::launch::async, [b] { return SendRandom(b, kBytes, 2); });
    std::size_t gotAB = 0, gotBA = 0;
    auto recvAB = std::async(std::launch::async, [b, &gotAB] { return ReceiveAll(b, &gotAB); });
    auto recvBA = std::async(std::launch::async, [a, &gotBA] { return ReceiveAll(a, &gotBA); });
    const auto deadline = Clock::now() + kTransferBound;
    // All four futures share one deadline; on expiry DisConnect makes the remaining threads return
    // failure strings, so the get calls below end.
    for (auto* f : {&sentAB, &sentBA, &recvAB, &recvBA}) {
        if (f->wait_until(deadline) != std::future_status::ready) {
            ADD_FAILURE() << "transfer did not finish in time";
            op->DisConnect();  // fails every socket, so the threads end
            customer->DisConnect();
            break;
        }
    }
    const std::string ab = sentAB.get(), ba = sentBA.get();
    EXPECT_EQ(recvAB.get(), ab) << "operator to customer";
    EXPECT_EQ(recvBA.get(), ba) << "customer to operator";
    // Counts are checked as well as digests, so a short but otherwise matching stream is caught.
    EXPECT_EQ(gotAB, kBytes);
    EXPECT_EQ(gotBA, kBytes);
}

TEST_F(OverlayTest, LoginRefusalsCarryTheirCodes) {
    Node op = Join("alice", BrokerProcess::kAlicePassword);
    // This code is spent by the login of first; fresh stays unused until the end of the test.
    const std::string used = NewCode(op.get());
    Node first = Join(used, BrokerProcess::kCustomerPassword);
    const std::string fresh = NewCode(op.get());
    // An unknown code: a live code with its digits rotated cannot be live unless it is fresh.
    std::string unknown = used.substr(1) + used[0];
    // A rotation can equal a code, for example when all the digits are the same, so a fixed
    // seven-character fallback is used instead.
    if (unknown == fresh || unknown == used) unknown = "0000000";

    struct Case {
        const char* name;
        std::string user;
        std::string password;
        int error;
    };
    const Case cases[] = {
        {"used code", used, BrokerProcess::kCustomerPassword, QX_ERR_ACCESS_CODE},
        {"unknown code", unknown, BrokerProcess::kCustomerPassword, QX_ERR_ACCESS_CODE},
        {"wrong customer password", fresh, "not-the-password", QX_ERR_LOGIN_REFUSED},
        {"wrong operator password", "alice", "not-the-password", QX_ERR_LOGIN_REFUSED},
        {"unknown operator", "mallory", BrokerProcess::kAlicePassword, QX_ERR_LOGIN_REFUSED},
    };
    // Each refusal must fail Connect with its own error code and leave the node disconnected.
    for (const auto& c : cases) {
        Node node = Configure(c.user, c.password);
        EXPECT_FALSE(node->Connect()) << c.name;
        EXPECT_EQ(node->GetLastError(), c.error) << c.name;
        EXPECT_EQ(node->GetConnectionStatus(), QX_STATUS_DISCONNECTED) << c.name;
    }
    // The failed try with the wrong password did not use the code up.
    Node second = Join(fresh, BrokerProcess::kCustomerPassword);
    EXPECT_EQ(second->GetConnectionStatus(), QX_STATUS_CONNECTED);
    // Connect on a node that is already connected fails with QX_ERR_BUSY.
    EXPECT_FALSE(second->Connect());
    EXPECT_EQ(second->GetLastError(), QX_ERR_BUSY);
}

TEST_F(OverlayTest, ExpiredCodeIsRefused) {
    BrokerOptions options;
    // Codes on this broker live 1 second, so the 2.5-second sleep below outlasts one.
    options.codeTtlSeconds = 1;
    BrokerProcess shortLived(m_pki, options);
    Node op = Configure("alice", BrokerProcess::kAlicePassword, &shortLived);
    ASSERT_TRUE(op->Connect()) << op->GetLastError();
    const std::string code = NewCode(op.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the code's whole lifetime
    Node customer = Configure(code, BrokerProcess::kCustomerPassword, &shortLived);
    EXPECT_FALSE(customer->Connect());
    EXPECT_EQ(customer->GetLastError(), QX_ERR_ACCESS_CODE);
}

// Two extra brokers present an expired certificate and one from another CA. Waiving expiry lets a
// node join only the expired one, while the other CA's broker is joined only with the certificate
// check off. Every refusal reports QX_ERR_BROKER_UNREACHABLE.
TEST_F(OverlayTest, CertificateChecksAndTheirWaivers) {
    BrokerOptions options;
    options.cert = BrokerOptions::Cert::Expired;
    BrokerProcess expired(m_pki, options);
    options.cert = BrokerOptions::Cert::Untrusted;
    BrokerProcess otherCa(m_pki, options);

    struct Case {
        const char* name;
        BrokerProcess* broker;
        bool ignoreExpired;
        bool ignoreCertCheck;
        bool joins;
    };
    const Case cases[] = {
        {"expired", &expired, false, false, false},
        {"expired, expiry waived", &expired, true, false, true},
        {"other CA", &otherCa, false, false, false},
        {"other CA, expiry waived", &otherCa, true, false, false},
        {"other CA, no check", &otherCa, false, true, true},
    };
    for (const auto& c : cases) {
        Node node = Configure("alice", BrokerProcess::kAlicePassword, c.broker);
        node->SetBrokerIgnoreExpired(c.ignoreExpired);
        node->SetBrokerIgnoreCertCheck(c.ignoreCertCheck);
        EXPECT_EQ(node->Connect(), c.joins) << c.name;
        if (!c.joins) {
            EXPECT_EQ(node->GetLastError(), QX_ERR_BROKER_UNREACHABLE) << c.name;
        }
    }
}

TEST_F(OverlayTest, NodesReachOnlyWhatTheirRoleAllows) {
    Node alice = Join("alice", BrokerProcess::kAlicePassword);
    Node bob = Join("bob", BrokerProcess::kBobPassword);
    const std::string aliceCode = NewCode(alice.get());
    Node customer = Join(aliceCode, BrokerProcess::kCustomerPassword);
    Socket listener(customer->CreateSocket(0, kCustomerPort));
    ASSERT_EQ(listener->Listen(4), 0);
    const std::string customerIp = customer->GetIPAddrStr();

    // Another operator neither finds nor reaches alice's customer.
    addrinfo* ai = nullptr;
    // Bob cannot even resolve alice's code, and nothing is allocated.
    EXPECT_EQ(bob->GetAddrInfo(aliceCode.c_str(), "5900", nullptr, &ai), EAI_NONAME);
    EXPECT_EQ(ai, nullptr);
    const sockaddr_in toCustomer = OverlayAddr(customerIp.c_str(), kCustomerPort);
    Socket fromBob(bob->CreateSocket(0, 0));
    // A direct connect by overlay address is refused for permission, not because of the port.
    EXPECT_EQ(fromBob->Connect(reinterpret_cast<const sockaddr*>(&toCustomer), sizeof toCustomer),
              -1);
    EXPECT_EQ(fromBob->GetLastError(), QX_ERR_PERMISSION);

    // The customer reaches no one, and gets no codes.
    Socket aliceListener(alice->CreateSocket(0, 7000));
    // Alice listens on 7000 so that the customer's refusal below comes from its role, not from a
    // missing listener.
    ASSERT_EQ(aliceListener->Listen(4), 0);
    const sockaddr_in toAlice = OverlayAddr(alice->GetIPAddrStr(), 7000);
    Socket fromCustomer(customer->CreateSocket(0, 0));
    EXPECT_EQ(fromCustomer->Connect(reinterpret_cast<const sockaddr*>(&toAlice), sizeof toAlice),
              -1);
    EXPECT_EQ(fromCustomer->GetLastError(), QX_ERR_PERMISSION);
    EXPECT_EQ(customer->GetAddrInfo("alice", nullptr, nullptr, &ai), EAI_NONAME);
    char code[8];
    // Customers cannot request codes; a null TTL pointer is allowed.
    EXPECT_FALSE(customer->RequestAccessCode(code, sizeof code, nullptr));
    EXPECT_EQ(customer->GetLastError(), QX_ERR_PERMISSION);

    // Alice reaches her customer, but only where something listens.
    const sockaddr_in closedPort = OverlayAddr(customerIp.c_str(), kCustomerPort + 1);
    Socket fromAlice(alice->CreateSocket(0, 0));
    EXPECT_EQ(fromAlice->Connect(reinterpret_cast<const sockaddr*>(&closedPort), sizeof closedPort),
              -1);
    EXPECT_EQ(fromAlice->GetLastError(), QX_ERR_REFUSED);
    auto [opSide, customerSide] = OpenStream(alice.get(), aliceCode, listener.get());
    EXPECT_TRUE(opSide && customerSide);
}

TEST_F(OverlayTest, SelectorTimesOutOnASilentStreamAndWakesOnData) {
    Node op = Join("alice", BrokerProcess::kAlicePassword);
    const std::string code = NewCode(op.get());
    Node customer = Join(code, BrokerProcess::kCustomerPassword);
    Socket listener(customer->CreateSocket(0, kCustomerPort));
    ASSERT_EQ(listener->Listen(4), 0);
    auto [opSide, customerSide] = OpenStream(op.get(), code, listener.get());
    ASSERT_TRUE(opSide && customerSide);

    std::unique_ptr<ICorvaneSelector> selector(CorvaneCreator::CreateSelector());
    // Mask 1 is the value Select reports back once data has arrived.
    ASSERT_TRUE(selector->Add(customerSide.get(), 1));
    int events = 0;
    const auto start = Clock::now();
    // With no data, Select returns null after about a second and sets QX_ERR_TIMEOUT.
    EXPECT_EQ(selector->Select(&events, 1000), nullptr);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(selector->GetLastError(), QX_ERR_TIMEOUT);
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::seconds(10));

    ASSERT_EQ(opSide->Send("x", 1, 0), 1);
    EXPECT_EQ(selector->Select(&events, 30000), customerSide.get());
    EXPECT_EQ(events, 1);

    // Close from another thread ends a Recv that is blocked on the same socket.
    char byte;
    // Consuming the byte makes the next Recv block.
    ASSERT_EQ(customerSide->Recv(&byte, 1, 0), 1);
    // Released from Socket so that raw->Close below is the only Close.
    ICorvaneSocket* raw = customerSide.release();
    auto blocked = std::async(std::launch::async, [raw] {
        char b;
        return raw->Recv(&b, 1, 0);
    });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    raw->Close();
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(blocked.get(), -1);
    // The selector still holds the closed socket's state, not a dangling handle.
    EXPECT_EQ(selector->Select(&events, 100), nullptr);
    // Select reports the closed socket as QX_ERR_BAD_SOCKET instead of waiting.
    EXPECT_EQ(selector->GetLastError(), QX_ERR_BAD_SOCKET);
}

TEST_F(OverlayTest, StalledReaderStallsOnlyItsOwnStream) {
    Node op = Join("alice", BrokerProcess::kAlicePassword);
    const std::string code = NewCode(op.get());
    Node customer = Join(code, BrokerProcess::kCustomerPassword);
    Socket listener(customer->CreateSocket(0, kCustomerPort));
    ASSERT_EQ(listener->Listen(4), 0);
    auto [stalledOut, stalledIn] = OpenStream(op.get(), code, listener.get());
    // Both streams run between the same two nodes.
    auto [busyOut, busyIn] = OpenStream(op.get(), code, listener.get());
    ASSERT_TRUE(stalledOut && stalledIn && busyOut && busyIn);

    // Nobody reads stalledIn: its sender fills the window and then blocks in Send.
    std::atomic<std::size_t> stalledBytes{0};
    ICorvaneSocket* stalled = stalledOut.get();
    auto stalledSender = std::async(std::launch::async, [stalled, &stalledBytes] {
        std::vector<char> chunk(16 * 1024, 's');
        for (;;) {
            const int n = stalled->Send(chunk.data(), int(chunk.size()), 0);
            // Send fails once stalledOut is closed at the end, which ends this thread.
            if (n <= 0) return;
            stalledBytes += std::size_t(n);
        }
    });
    std::unique_ptr<ICorvaneSelector> writable(CorvaneCreator::CreateSelector());
    // Mask 2 watches for writability, which the loop below relies on.
    ASSERT_TRUE(writable->Add(stalledOut.get(), 2));
    // The window is full once the stream stops being writable (bounded wait).
    const auto fillDeadline = Clock::now() + std::chrono::seconds(60);
    int events = 0;
    // Polls every 20 ms while nothing has been sent yet or the stream is still writable, and gives
    // up at 60 seconds.
    while (Clock::now() < fillDeadline &&
           (stalledBytes.load() == 0 || writable->Select(&events, 500) != nullptr))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // At least 64 KiB must be queued before the stream counts as filled.
    ASSERT_GE(stalledBytes.load(), std::size_t(64 * 1024)) << "the stalled stream never filled";

    constexpr std::size_t kBytes = 8u * 1024 * 1024;
    ICorvaneSocket* out = busyOut.get();
    ICorvaneSocket* in = busyIn.get();
    auto sent = std::async(std::launch::async, [out] { return SendRandom(out, kBytes, 3); });
    std::size_t got = 0;
    auto received = std::async(std::launch::async, [in, &got] { return ReceiveAll(in, &got); });
    // The second stream must finish within 120 seconds even though the first is stuck.
    const bool done = received.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    EXPECT_TRUE(done) << "the second stream stalled behind the first";
    // The count is read before the reset, so bytes sent afterwards do not count.
    const std::size_t stalledBefore = stalledBytes.load();

    stalledIn.reset();   // its data is answered with RESET from now on
    stalledOut.reset();  // ends the blocked sender
    // If the second stream did not finish, disconnecting the customer ends its threads so the get
    // calls below return.
    if (!done) customer->DisConnect();
    EXPECT_EQ(received.get(), sent.get());
    EXPECT_EQ(got, kBytes);
    // At most 1 MiB may enter a stream nobody reads, which bounds per-stream buffering.
    EXPECT_LE(stalledBefore, std::size_t(1024 * 1024)) << "more than a window went unread";
    EXPECT_EQ(stalledSender.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(OverlayTest, KilledBrokerCallsEachNodeBackOnce) {
    LostCounter opLost, customerLost;
    Node op = Configure("alice", BrokerProcess::kAlicePassword);
    // Each node has its own counter, so a callback made to the wrong node is visible.
    op->SetConnErrCallBack(&LostCounter::Callback, &opLost);
    ASSERT_TRUE(op->Connect());
    const std::string code = NewCode(op.get());
    Node customer = Configure(code, BrokerProcess::kCustomerPassword);
    customer->SetConnErrCallBack(&LostCounter::Callback, &customerLost);
    ASSERT_TRUE(customer->Connect());
    Socket listener(customer->CreateSocket(0, kCustomerPort));
    ASSERT_EQ(listener->Listen(4), 0);
    auto [opSide, customerSide] = OpenStream(op.get(), code, listener.get());
    ASSERT_TRUE(opSide && customerSide);
    ICorvaneSocket* reader = customerSide.get();
    auto blockedRecv = std::async(std::launch::async, [reader] {
        char b;
        const int n = reader->Recv(&b, 1, 0);
        // The error code is returned so it can be compared with QX_ERR_RESET.
        return n < 0 ? reader->GetLastError() : 0;
    });

    // After the broker dies, each node's callback fires, the blocked Recv fails with a reset, and
    // both statuses become LOST.
    m_broker->Kill();
    EXPECT_TRUE(opLost.WaitFor(1, std::chrono::seconds(30)));
    EXPECT_TRUE(customerLost.WaitFor(1, std::chrono::seconds(30)));
    ASSERT_EQ(blockedRecv.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(blockedRecv.get(), QX_ERR_RESET);
    EXPECT_EQ(op->GetConnectionStatus(), QX_STATUS_LOST);
    EXPECT_EQ(customer->GetConnectionStatus(), QX_STATUS_LOST);
    // Several keep-alive intervals later there is still one call per node.
    EXPECT_FALSE(opLost.WaitFor(2, std::chrono::seconds(4)));
    EXPECT_EQ(opLost.Calls(), 1);
    EXPECT_EQ(customerLost.Calls(), 1);
    // Leaving after the loss calls nobody.
    op->DisConnect();
    EXPECT_EQ(op->GetConnectionStatus(), QX_STATUS_DISCONNECTED);
    EXPECT_EQ(opLost.Calls(), 1);
}

// Each case puts a fresh tinyproxy in front of the broker's port. The proxy demands the
// "proxy-pass" password when proxyUser is not empty. A node that joins can then request a code
// through the proxy, and one that cannot fails with QX_ERR_BROKER_UNREACHABLE.
TEST_F(OverlayTest, BrokerThroughTinyproxy) {
    struct Case {
        const char* name;
        const char* proxyUser;  // what tinyproxy demands ("" none)
        const char* nodeUser;   // what the node sends
        const char* nodePassword;
        bool joins;
    };
    const Case cases[] = {
        {"open proxy", "", "", "", true},
        {"proxy with credentials", "proxyuser", "proxyuser", "proxy-pass", true},
        {"wrong proxy password", "proxyuser", "proxyuser", "wrong", false},
        {"no proxy credentials", "proxyuser", "", "", false},
    };
    for (const auto& c : cases) {
        // The proxy object lives for one iteration, so each case gets its own proxy instance.
        CTinyproxyProcess proxy(m_broker->Port(), c.proxyUser, "proxy-pass");
        ASSERT_TRUE(proxy.IsRunning()) << c.name;
        Node node = Configure("alice", BrokerProcess::kAlicePassword);
        node->SetProxyHost("127.0.0.1");
        node->SetProxyPort(proxy.Port());
        node->SetProxyUser(c.nodeUser);
        node->SetProxyPassword(c.nodePassword);
        EXPECT_EQ(node->Connect(), c.joins) << c.name;
        if (c.joins) {
            char code[8];
            // Requesting a code shows the session works through the proxy, beyond the login
            // itself.
            EXPECT_TRUE(node->RequestAccessCode(code, sizeof code, nullptr)) << c.name;
        } else {
            EXPECT_EQ(node->GetLastError(), QX_ERR_BROKER_UNREACHABLE) << c.name;
        }
    }
}
