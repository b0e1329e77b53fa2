/*
 * Tests the environment checks against real local endpoints: loopback servers that speak TLS,
 * plain text or nothing, a port the kernel just released, and DISPLAY pointed at a display with no
 * server or at a spawned Xvfb. CLoopbackServer runs one handler per accepted connection on a
 * background thread. ConnectionCheckTest builds the server-side TLS context that its handler uses
 * from test PKI files in a temporary directory. Results are often preset to 99, so a test passes
 * only if the check itself writes the expected code.
 */
#include "checks/env_checks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "checks/env_check_result.h"
#include "temp_dir.h"
#include "test_pki.h"

// Passed to posix_spawnp so that Xvfb inherits this process's environment.
extern char** environ;

namespace {

/// A TCP server on 127.0.0.1 (port chosen by the kernel) that hands every connection to a
/// handler on its own thread, then closes it. The listener exists before the constructor
/// returns, so clients never race its start; the destructor stops and joins the thread.
class CLoopbackServer final {
public:
    // If socket, bind, listen or getsockname fails, the constructor returns early with port 0 and
    // no thread, which is why tests assert Port() is nonzero before using it.
    explicit CLoopbackServer(std::function<void(int)> handler) : m_handler(std::move(handler)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // sin_port stays zero from value-initialisation, so bind lets the kernel pick a free port;
        // getsockname then reads the chosen port back into the same struct.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listener, 8) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            return;
        }
        m_port = ntohs(a.sin_port);
        // Started only after m_listener and m_port are set, so Run always polls a listening
        // socket.
        m_thread = std::thread([this] { Run(); });
    }
    ~CLoopbackServer() {
        // Run rechecks this flag at least every 100 ms, so the join waits for about that long plus
        // any handler still running.
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        // Closed after the join so the thread never polls a closed descriptor.
        if (m_listener >= 0) ::close(m_listener);
    }
    CLoopbackServer(const CLoopbackServer&) = delete;
    CLoopbackServer& operator=(const CLoopbackServer&) = delete;

    std::uint16_t Port() const { return m_port; }

private:
    void Run() {
        // A client that hangs up mid-handshake must not end the test program; only this
        // thread ignores it, so the checks' own protection stays under test.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (!m_stop) {
            // Polling with a timeout instead of blocking in accept lets the stop flag be seen;
            // timeouts and poll errors both just loop again.
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Connections are served one at a time on this thread, and the descriptor is closed
            // here after the handler returns, so handlers must not close it.
            m_handler(fd);
            ::close(fd);
        }
    }

    std::function<void(int)> m_handler;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

/// A port on 127.0.0.1 that the kernel just handed out and that nothing holds now.
std::uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

/// Certificates of a test authority and a TLS server answering with them.
class ConnectionCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_pki.Ok());
        m_ctx = SSL_CTX_new(TLS_server_method());
        ASSERT_NE(m_ctx, nullptr);
        // The server presents the chain in CertFile with the key in KeyFile; a client accepts it
        // only when given CaFile as its authority.
        ASSERT_EQ(SSL_CTX_use_certificate_chain_file(m_ctx, m_pki.CertFile().c_str()), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey_file(m_ctx, m_pki.KeyFile().c_str(), SSL_FILETYPE_PEM), 1);
    }
    void TearDown() override { SSL_CTX_free(m_ctx); }

    /// Completes a server handshake on each connection.
    void ServeTls(int fd) {
        SSL* ssl = SSL_new(m_ctx);
        SSL_set_fd(ssl, fd);
        // When the handshake fails, for example because the client rejects the certificate, the
        // SSL object is only freed; CLoopbackServer closes the socket.
        if (SSL_accept(ssl) > 0) SSL_shutdown(ssl);
        SSL_free(ssl);
    }

    // Declared before m_pki because members are initialised in declaration order and m_pki's
    // initialiser reads m_dir.Path().
    AppTest::CTempDir m_dir;
    AppTest::CTestPki m_pki{m_dir.Path(), "probe"};
    SSL_CTX* m_ctx = nullptr;
};

TEST_F(ConnectionCheckTest, Outcomes) {
    CLoopbackServer tls([this](int fd) { ServeTls(fd); });
    // Speaks, but not TLS: answers the client's hello with plain text and hangs up.
    CLoopbackServer plain([](int fd) {
        // sizeof minus one leaves out the terminating NUL; MSG_NOSIGNAL keeps a client that
        // already hung up from raising SIGPIPE.
        static const char kAnswer[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
        (void)!::send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
    });
    ASSERT_NE(tls.Port(), 0);
    ASSERT_NE(plain.Port(), 0);
    // Nothing listens on this port after FreePort closes it, so connecting to it is expected to be
    // refused.
    const std::uint16_t refused = FreePort();
    const std::string tlsPort = std::to_string(tls.Port());

    TlsCheckOptions trusted;
    trusted.caFile = m_pki.CaFile();
    TlsCheckOptions unverified;
    unverified.verifyPeer = false;
    // Default options verify against the system's authorities, which do not include the test
    // authority, so the test certificate is untrusted.
    const TlsCheckOptions systemCas;

    const struct {
        const char* name;
        std::string host;
        std::uint16_t port;
        const TlsCheckOptions& tls;
        bool passed;
        std::uint32_t code;
    } cases[] = {
        {"name that does not resolve", "vireo-no-such-host.invalid", tls.Port(), trusted, false, 2},
        {"empty host", "", tls.Port(), trusted, false, 2},
        {"refused port", "127.0.0.1", refused, trusted, false, 3},
        {"plain tcp server", "127.0.0.1", plain.Port(), trusted, false, 4},
        {"tls server with a trusted certificate", "127.0.0.1", tls.Port(), trusted, true, 0},
        {"tls server by name", "localhost", tls.Port(), trusted, true, 0},
        {"port after the host replaces the default", "127.0.0.1:" + tlsPort, refused, trusted, true,
         0},
        {"untrusted certificate", "127.0.0.1", tls.Port(), systemCas, false, 4},
        {"certificate check turned off", "127.0.0.1", tls.Port(), unverified, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvCheckResult result;
        // Preset so that passing cases must reset the code to 0 themselves.
        result.m_nCode = 99;
        EXPECT_EQ(CheckConnection(result, c.host, c.port, c.tls), c.passed);
        EXPECT_EQ(result.m_nCode, c.code);
    }
}

// CheckTlsHandshake is handed a connected descriptor and must close it whether the handshake
// succeeds or fails; fcntl with F_GETFD returns -1 on a closed descriptor.
TEST_F(ConnectionCheckTest, HandshakeAlwaysClosesTheSocket) {
    CLoopbackServer tls([this](int fd) { ServeTls(fd); });
    for (bool verify : {true, false}) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(tls.Port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        TlsCheckOptions options;
        options.verifyPeer = verify;  // with the system's authorities: fails when verifying
        EnvCheckResult result;
        // Verifying with the system authorities rejects the test certificate, so the result is the
        // opposite of verify: false when verifying, true when not.
        EXPECT_EQ(CheckTlsHandshake(result, fd, options), !verify);
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "socket left open";
    }
}

TEST(RemoteCheck, FreePortPassesTwiceInARow) {
    // Twice: the first run's closed connection must not make the port look taken.
    const std::uint16_t port = FreePort();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        EnvCheckResult result;
        result.m_nCode = 99;
        EXPECT_TRUE(CheckRemoteEnvironment(result, port));
        EXPECT_EQ(result.m_nCode, 0u);
        // The connector flag stays false on success; the taken-port case below sets it.
        EXPECT_FALSE(result.m_bConnectorFailed);
    }
}

TEST(RemoteCheck, TakenPortGivesFive) {
    // The empty handler just lets each connection be closed; what matters is that the port is held
    // by a listener.
    CLoopbackServer holder([](int) {});
    ASSERT_NE(holder.Port(), 0);
    EnvCheckResult result;
    EXPECT_FALSE(CheckRemoteEnvironment(result, holder.Port()));
    EXPECT_EQ(result.m_nCode, 5u);
    EXPECT_TRUE(result.m_bConnectorFailed) << "the connector must not have started";
}

/// Sets DISPLAY for one test and puts the previous value back.
class DisplayTest : public ::testing::Test {
protected:
    // Records whether DISPLAY existed at all, since TearDown must restore either an unset variable
    // or its old value.
    void SetUp() override {
        const char* previous = getenv("DISPLAY");
        m_hadDisplay = previous != nullptr;
        if (previous) m_previous = previous;
    }
    void TearDown() override {
        if (m_hadDisplay) {
            setenv("DISPLAY", m_previous.c_str(), 1);
        } else {
            unsetenv("DISPLAY");
        }
    }

    bool m_hadDisplay = false;
    std::string m_previous;
};

TEST_F(DisplayTest, NoDisplayGivesOne) {
    // Both a display that no server is expected to serve and an unset DISPLAY must give code 1 and
    // leave m_bUacEnabled false.
    for (const char* display : {":31999", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(display ? display : "unset");
        if (display) {
            setenv("DISPLAY", display, 1);
        } else {
            unsetenv("DISPLAY");
        }
        EnvCheckResult result;
        EXPECT_FALSE(CheckPcEnvironment(result));
        EXPECT_EQ(result.m_nCode, 1u);
        EXPECT_FALSE(result.m_bUacEnabled);
    }
}

TEST_F(DisplayTest, XvfbDisplayPasses) {
    // Xvfb writes its display number to the descriptor given with -displayfd once it accepts
    // clients, so the test waits for that instead of sleeping.
    int ready[2];
    // Both ends are close-on-exec; the dup2 action below makes a copy on descriptor 3 without that
    // flag, so only descriptor 3 reaches Xvfb.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    // Xvfb's standard error goes to /dev/null to keep its messages out of the test output.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("Xvfb"), const_cast<char*>("-displayfd"),
                    const_cast<char*>("3"),    const_cast<char*>("-nolisten"),
                    const_cast<char*>("tcp"),  nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    // A nonzero result is taken to mean Xvfb could not be started, and the test is skipped rather
    // than failed.
    if (rc != 0) {
        ::close(ready[0]);
        GTEST_SKIP() << "Xvfb is not installed";
    }
    // Reads one byte at a time until a newline, end of file, a read error or 60 seconds without
    // data; for example, the bytes "5\n" give number "5" and DISPLAY ":5". Closing the write end
    // above is what lets end of file arrive if Xvfb exits without writing.
    std::string number;
    pollfd p{ready[0], POLLIN, 0};
    char c;
    while (::poll(&p, 1, 60000) > 0 && ::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(ready[0]);

    // An empty number means Xvfb ended or timed out before reporting a display.
    if (!number.empty()) {
        setenv("DISPLAY", (":" + number).c_str(), 1);
        EnvCheckResult result;
        result.m_nCode = 99;
        EXPECT_TRUE(CheckPcEnvironment(result));
        EXPECT_EQ(result.m_nCode, 0u);
        EXPECT_FALSE(result.m_bUacEnabled);
    } else {
        ADD_FAILURE() << "Xvfb did not report a display";
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace
