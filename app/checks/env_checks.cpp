#include "checks/env_checks.h"

#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include "checks/env_check_result.h"

namespace {

/// The loopback connection of the remote check starts this long after the listener.
constexpr auto kConnectorDelay = std::chrono::milliseconds(300);
/// A server that accepts the connection but never answers cannot hold the handshake longer.
constexpr int kHandshakeTimeoutSeconds = 30;
constexpr int kRemoteWaits = 30;

/// Keeps SIGPIPE from ending the program while OpenSSL writes to a socket the server has
/// closed: blocked on this thread for the guard's life, and a SIGPIPE raised meanwhile is
/// taken off the thread before it is unblocked.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        m_blocked = pthread_sigmask(SIG_BLOCK, &m_set, &m_old) == 0;
    }
    ~SigpipeGuard() {
        if (!m_blocked) return;
        if (!m_wasPending) {
            timespec zero{0, 0};
            while (sigtimedwait(&m_set, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t m_set;
    sigset_t m_old;
    bool m_wasPending = false;
    bool m_blocked = false;
};

/// Splits "host:port" when what follows the last ":" is a port number; otherwise the whole
/// text is the host and `port` stays as it is.
std::string SplitHostPort(const std::string& text, std::uint16_t& port) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size() || text.size() - colon > 6) {
        return text;
    }
    unsigned value = 0;
    for (std::size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return text;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (value == 0 || value > 65535) return text;
    port = static_cast<std::uint16_t>(value);
    return text.substr(0, colon);
}

bool IsDottedIpv4(const std::string& host) {
    in_addr a{};
    return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

/// What the remote check's connector thread shares with the check. The thread holds its own
/// reference, so the check may return (and its caller drop the record) while a connect to a
/// blocked port is still pending.
struct ConnectorState {
    std::atomic<bool> failed{false};
};

void ConnectLoopback(std::shared_ptr<ConnectorState> state, std::uint16_t port) {
    std::this_thread::sleep_for(kConnectorDelay);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        state->failed = true;
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) state->failed = true;
    ::close(fd);
}

}  // namespace

bool CheckPcEnvironment(EnvCheckResult& result) {
    result.m_nCode = EnvCheckResult::ENVCHK_OK;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The screen can be shared only when the display it shows can be opened; there is no user
    // account control to look at, so m_bUacEnabled is left as it is (false).
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        result.m_nCode = EnvCheckResult::ENVCHK_OS_UNSUPPORTED;
        return false;
    }
    XCloseDisplay(display);
    return true;
}

bool CheckConnection(EnvCheckResult& result, const std::string& hostText, std::uint16_t defaultPort,
                     const TlsCheckOptions& tls) {
    result.m_nCode = EnvCheckResult::ENVCHK_OK;
    std::uint16_t port = defaultPort;
    const std::string host = SplitHostPort(hostText, port);
    if (host.empty()) {
        result.m_nCode = EnvCheckResult::ENVCHK_DNS_ERROR;
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // A numeric port instead of the service name "https": the services database may be missing
    // on a minimal system, and the port may come from the broker address.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) {
        result.m_nCode = EnvCheckResult::ENVCHK_DNS_ERROR;
        return false;
    }
    if (!list) {
        result.m_nCode = EnvCheckResult::ENVCHK_NO_RESOURCE;
        return false;
    }
    int connected = -1;
    for (addrinfo* a = list; a && connected < 0; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int rc;
        do {
            rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            connected = fd;
        } else {
            ::close(fd);
        }
    }
    freeaddrinfo(list);
    if (connected < 0) {
        result.m_nCode = EnvCheckResult::ENVCHK_TCP_ERROR;
        return false;
    }
    if (!CheckTlsHandshake(result, connected, tls, host)) {
        result.m_nCode = EnvCheckResult::ENVCHK_SSL_ERROR;
        return false;
    }
    return true;
}

bool CheckTlsHandshake(EnvCheckResult& /*result*/, int socket, const TlsCheckOptions& tls,
                       const std::string& host) {
    // 47 seed bytes; OpenSSL seeds itself from the system as well, so this only keeps the
    // form of the handshake probe.
    static const char kSeed[] = "Vireo Touch environment check handshake seed...";
    static_assert(sizeof kSeed - 1 == 47, "the seed is 47 bytes");
    RAND_seed(kSeed, 47);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

    timeval limit{kHandshakeTimeoutSeconds, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    SigpipeGuard sigpipe;
    bool passed = false;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = nullptr;
    if (ctx) {
        SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
        bool ready = true;
        // The certificate is verified unless a setting says otherwise: a handshake with a
        // server that cannot prove who it is does not count as reaching the broker.
        if (tls.verifyPeer) {
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
            ready = tls.caFile.empty()
                        ? SSL_CTX_set_default_verify_paths(ctx) == 1
                        : SSL_CTX_load_verify_locations(ctx, tls.caFile.c_str(), nullptr) == 1;
        }
        ssl = ready ? SSL_new(ctx) : nullptr;
    }
    if (ssl) {
        bool ready = true;
        if (!host.empty()) {
            if (IsDottedIpv4(host)) {
                if (tls.verifyPeer) {
                    ready = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
                }
            } else {
                ready = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                        (!tls.verifyPeer || SSL_set1_host(ssl, host.c_str()) == 1);
            }
        }
        if (ready && SSL_set_fd(ssl, socket) == 1) passed = SSL_connect(ssl) > 0;
    }
    // Global clean-up is left out on purpose: since OpenSSL 1.1 the library frees its global
    // state itself at exit, and tearing it down by hand would keep it from starting again for
    // the next probe or for other users in the process.
    if (ssl) {
        if (passed) SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    if (ctx) SSL_CTX_free(ctx);
    ::close(socket);
    ERR_clear_error();
    return passed;
}

bool CheckRemoteEnvironment(EnvCheckResult& result, std::uint16_t port) {
    result.m_nCode = EnvCheckResult::ENVCHK_OK;
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (listener < 0) {
        result.m_nCode = EnvCheckResult::ENVCHK_PORT_IN_USE;
        return false;
    }
    // Without it the closed test connection's TIME_WAIT would make a second check within a
    // minute (the wizard's retry) report the port as taken. A port that another program
    // listens on still cannot be bound.
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0) {
        // A listen that fails on a bound port means another socket took the port first.
        result.m_nCode = EnvCheckResult::ENVCHK_PORT_IN_USE;
        ::close(listener);
        return false;
    }

    auto state = std::make_shared<ConnectorState>();
    result.m_bConnectorFailed = false;
    bool passed = false;
    try {
        std::thread(ConnectLoopback, state, port).detach();
    } catch (const std::system_error&) {
        state->failed = true;
    }
    for (int wait = 0; wait < kRemoteWaits && !passed; ++wait) {
        pollfd p{listener, POLLIN, 0};
        int ready = ::poll(&p, 1, 1000);
        if (ready > 0 && (p.revents & POLLIN)) {
            int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0) {
                ::close(accepted);
                passed = true;
                break;
            }
        }
        if (state->failed) break;
    }
    if (state->failed) result.m_bConnectorFailed = true;
    // Thirty waits without a connection and without a failed connector also mean that the
    // loopback connection does not get through.
    if (!passed) result.m_nCode = EnvCheckResult::ENVCHK_PORT_BLOCKED;
    ::close(listener);
    return passed;
}
