/*
 * Tests SessionThread, the customer-side session worker, against a real broker process. SetUp
 * trusts the test CA through SSL_CERT_FILE, starts the broker, connects an operator node as alice
 * and gets an access code. It then fills a CSessionWork with that code, the customer password, a
 * stop event, a connection-error event and a post callback that records into a PostLog. Each test
 * runs SessionThread on its own thread and checks the exact sequence of posts, the two events and
 * the password afterwards. TearDown sets the stop event, joins the worker and then destroys the
 * operator node.
 */
#include "session/session_worker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "broker_process.h"
#include "corvane_proxy.h"
#include "platform/manual_reset_event.h"
#include "qxstack/corvane_sdk.h"
#include "test_pki.h"
#include "wizard_messages.h"

using namespace std::chrono_literals;
using Tqmr::QX::Proxy::CorvaneProxy;
using Tqmr::QX::Sdk::CorvaneCreator;
using Tqmr::QX::Sdk::ICorvaneSdk;
using Vireo::Platform::CManualResetEvent;
using Vireo::Test::BrokerProcess;
using Vireo::Test::TestPki;

namespace {

/// What the worker posted to the wizard, in order.
class PostLog {
public:
    void Post(std::uint32_t message, std::uint64_t wParam) {
        // Appending and notifying under the lock lets WaitForCount see posts made before it
        // started waiting.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_posts.emplace_back(message, wParam);
        m_changed.notify_all();
    }
    bool WaitForCount(std::size_t count, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate handles spurious wakeups. The call returns false when fewer than count
        // posts arrive within the limit.
        return m_changed.wait_for(lock, limit, [&] { return m_posts.size() >= count; });
    }
    std::vector<std::pair<std::uint32_t, std::uint64_t>> Posts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns a copy, so callers compare it without holding the lock.
        return m_posts;
    }

private:
    // Guards m_posts.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> m_posts;
};

/// The screen-sharing server's port on loopback, answering each connection with a greeting.
class ScreenPortServer {
public:
    ScreenPortServer() {
        // Binds to the fixed port 5900 rather than port 0, because that is the port the worker
        // forwards. SO_REUSEADDR allows a rebind while sockets from an earlier test remain.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(5900);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_ok = ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
               ::listen(m_fd, 4) == 0;
        // The thread is started only when bind and listen succeeded, which is why the destructor
        // checks joinable.
        if (m_ok) m_thread = std::thread([this] { Serve(); });
    }
    ~ScreenPortServer() {
        ::shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        ::close(m_fd);
    }
    bool Ok() const { return m_ok; }

private:
    void Serve() {
        for (;;) {
            const int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0) return;
            ::send(client, "RFB 003.008\n", 12, MSG_NOSIGNAL);
            ::close(client);
        }
    }
    int m_fd = -1;
    bool m_ok = false;
    std::thread m_thread;
};

class SessionWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The worker sets no root CA of its own: the broker is trusted through OpenSSL's default
        // paths, as in the program.
        ::setenv("SSL_CERT_FILE", m_pki.CaCert().c_str(), 1);
        // The broker is started only after SSL_CERT_FILE is set, so the operator's Connect below
        // trusts it.
        m_broker = std::make_unique<BrokerProcess>(m_pki, Vireo::Test::BrokerOptions{});
        m_operator = CorvaneCreator::CreateSdk();
        m_operator->SetBrokerUri(m_broker->Uri().c_str());
        m_operator->SetUserID("alice");
        m_operator->SetPassword(BrokerProcess::kAlicePassword);
        ASSERT_TRUE(m_operator->Connect()) << m_operator->GetLastError();
        char code[8] = {};
        // An eight-byte buffer holds the code and its terminator, and m_code copies it up to the
        // NUL.
        ASSERT_TRUE(m_operator->RequestAccessCode(code, sizeof code, nullptr));
        m_code = code;

        m_work.proxy = &m_proxy;
        m_work.accessCode = m_code;
        m_work.brokerPassword = BrokerProcess::kCustomerPassword;
        m_work.brokerUri = m_broker->Uri();
        m_work.stopEvent = &m_stop;
        m_work.connErrorEvent = &m_connError;
        // The callback captures this. TearDown joins the worker before any member is destroyed, so
        // m_posts outlives every post.
        m_work.post = [this](std::uint32_t message, std::uint64_t wParam) {
            m_posts.Post(message, wParam);
        };
        m_work.startDelayMs = 0;
    }
    void TearDown() override {
        // Setting stop before the join ends a worker that is still waiting. Joining an
        // already-joined thread is avoided by the joinable check.
        m_stop.Set();
        if (m_worker.joinable()) m_worker.join();
        if (m_operator) CorvaneCreator::DestroySdk(m_operator);
    }

    void StartWorker() {
        m_worker = std::thread([this] { SessionThread(m_work); });
    }

    /// The operator's stream to the customer's overlay port 5900: what arrives first.
    std::string ReadThroughForward() {
        addrinfo* list = nullptr;
        // The access code serves as the host name, resolved through the operator's broker session.
        // If resolution fails, the result is "no address" rather than an empty string.
        m_operator->GetAddrInfo(m_code.c_str(), "5900", nullptr, &list);
        if (list == nullptr) return "no address";
        auto* socket = m_operator->CreateSocket(0, 0);
        std::string got;
        if (socket->Connect(list->ai_addr, static_cast<int>(list->ai_addrlen)) == 0) {
            char buffer[32] = {};
            // A single Recv of up to 32 bytes. An empty result means the connect or the receive
            // failed, and the caller retries.
            const int n = socket->Recv(buffer, sizeof buffer, 0);
            if (n > 0) got.assign(buffer, static_cast<std::size_t>(n));
        }
        m_operator->FreeAddrInfo(list);
        // Any exception from Close is swallowed, so one bad try does not end the caller's retry
        // loop.
        try {
            socket->Close();
        } catch (...) {
        }
        return got;
    }

    TestPki m_pki;
    std::unique_ptr<BrokerProcess> m_broker;
    ICorvaneSdk* m_operator = nullptr;
    std::string m_code;
    CorvaneProxy m_proxy;
    CManualResetEvent m_stop;
    CManualResetEvent m_connError;
    CSessionWork m_work;
    PostLog m_posts;
    std::thread m_worker;
};

using Posts = std::vector<std::pair<std::uint32_t, std::uint64_t>>;

TEST_F(SessionWorkerTest, ConnectsForwardsTheScreenPortAndLeavesQuietlyWhenStopped) {
    ScreenPortServer screen;
    ASSERT_TRUE(screen.Ok()) << "127.0.0.1:5900 is taken";
    StartWorker();
    ASSERT_TRUE(m_posts.WaitForCount(1, 60s));
    // Exactly one post, UM_CONNECTED with a wParam of 0.
    EXPECT_EQ(m_posts.Posts(), (Posts{{UM_CONNECTED, 0}}));
    // The forward starts right after the message; the operator may be a moment early.
    std::string greeting;
    // Up to 50 tries, 100 ms apart, which is about five seconds for the forward to come up.
    for (int attempt = 0; attempt < 50 && greeting.empty(); ++attempt) {
        greeting = ReadThroughForward();
        if (greeting.empty()) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(greeting, "RFB 003.008\n");

    m_stop.Set();
    m_worker.join();
    EXPECT_EQ(m_posts.Posts().size(), 1u) << "a stop asked for by the wizard posts nothing";
    // The worker ends with both events cleared, including the stop event that woke it.
    EXPECT_FALSE(m_stop.IsSet());
    EXPECT_FALSE(m_connError.IsSet());
    EXPECT_TRUE(m_work.brokerPassword.empty()) << "the password is wiped once handed over";
}

TEST_F(SessionWorkerTest, FailedAttemptsReportTheirCodeAndTouchNothingElse) {
    struct Case {
        const char* name;
        std::string code;
        std::string uri;
        std::uint64_t expected;
    };
    // "code not issued" uses a code that differs from the issued one, "0000001" when the issued
    // one is "0000000". The expected failure codes are 14, 3 and 6.
    const std::vector<Case> cases{
        {"code not issued", m_code == "0000000" ? "0000001" : "0000000", m_broker->Uri(), 14},
        {"address the library refuses", m_code, "not a broker address", 3},
        {"nothing listens there", m_code, "qxs://127.0.0.1:1", 6},
    };
    for (const Case& c : cases) {
        PostLog posts;
        // Each case copies the fixture's work and gets its own PostLog, but the proxy object and
        // the events are shared with the fixture.
        CSessionWork work = m_work;
        work.accessCode = c.code;
        work.brokerUri = c.uri;
        work.brokerPassword = BrokerProcess::kCustomerPassword;
        work.post = [&posts](std::uint32_t message, std::uint64_t wParam) {
            posts.Post(message, wParam);
        };
        std::thread worker([&work] { SessionThread(work); });
        // Joining without setting stop works because each failing attempt returns on its own after
        // a single post.
        worker.join();
        EXPECT_EQ(posts.Posts(), (Posts{{UM_CONNECT_FAILED, c.expected}})) << c.name;
    }
    // The code is still good for the next attempt with the same proxy object.
    StartWorker();
    ASSERT_TRUE(m_posts.WaitForCount(1, 60s));
    EXPECT_EQ(m_posts.Posts(), (Posts{{UM_CONNECTED, 0}}));
}

TEST_F(SessionWorkerTest, ALostBrokerIsReportedOnceAfterConnected) {
    StartWorker();
    ASSERT_TRUE(m_posts.WaitForCount(1, 60s));
    // The stop event is never set, so the join below relies on the worker noticing the broker is
    // gone and posting UM_CONNECTION_LOST.
    m_broker->Kill();
    m_worker.join();  // the wait ends by itself: the connection-error callback fired
    EXPECT_EQ(m_posts.Posts(), (Posts{{UM_CONNECTED, 0}, {UM_CONNECTION_LOST, 0}}));
    EXPECT_FALSE(m_connError.IsSet());
    EXPECT_FALSE(m_stop.IsSet());
}

TEST_F(SessionWorkerTest, AStopAndALostConnectionTogetherPostNothing) {
    // With both events already set, the worker still connects and posts UM_CONNECTED, and then
    // posts nothing more.
    m_stop.Set();
    m_connError.Set();
    StartWorker();
    m_worker.join();
    EXPECT_EQ(m_posts.Posts(), (Posts{{UM_CONNECTED, 0}}));
}

}  // namespace
