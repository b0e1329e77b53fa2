/*
 * Implements the TLS reference path with OpenSSL: a dialer that opens one verified TLS-over-TCP
 * connection for each Open call, and a server that accepts on loopback and runs ServeStream over
 * each connection on its own detached thread. Both sides wrap the socket and its SSL object in
 * TlsStream, which owns and frees both, so a stream must be destroyed before the SSL_CTX it was
 * made from. Nagle is turned off on every socket, client and server, before the handshake starts.
 */
#include "tls_path.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

namespace bench {

namespace {

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what);
}

void NoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

class TlsStream final : public Stream {
public:
    TlsStream(int fd, SSL* ssl) : m_fd(fd), m_ssl(ssl) {}
    // The SSL object is freed before the descriptor it was bound to with SSL_set_fd is closed.
    ~TlsStream() override {
        SSL_free(m_ssl);
        close(m_fd);
    }
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    int Send(const char* buf, int len) override { return SSL_write(m_ssl, buf, len); }
    int Recv(char* buf, int len) override {
        const int n = SSL_read(m_ssl, buf, len);
        // Maps OpenSSL results onto the Stream convention: a positive byte count, 0 only for the
        // peer's clean close_notify, and -1 for every other failure, including a TCP close that
        // arrives without close_notify.
        return n > 0 ? n : (SSL_get_error(m_ssl, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    // close_notify is TLS's end of stream; relays turn it into their own on the far leg.
    void ShutdownSend() override { SSL_shutdown(m_ssl); }

private:
    int m_fd;
    SSL* m_ssl;
};

class TlsDialer final : public StreamDialer {
public:
    TlsDialer(const std::string& host, std::uint16_t port, const std::string& caFile)
        : m_ctx(SSL_CTX_new(TLS_client_method())) {
        m_addr.sin_family = AF_INET;
        m_addr.sin_port = htons(port);
        if (inet_pton(AF_INET, host.c_str(), &m_addr.sin_addr) != 1) Fail("bad address " + host);
        // Only the given CA file is trusted, and SSL_VERIFY_PEER makes the handshake fail when the
        // server's chain does not verify against it.
        if (SSL_CTX_load_verify_locations(m_ctx, caFile.c_str(), nullptr) != 1) Fail("bad CA");
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
        // Every new stream pays a full handshake, as a new connection to a relay does.
        SSL_CTX_set_session_cache_mode(m_ctx, SSL_SESS_CACHE_OFF);
    }
    ~TlsDialer() override { SSL_CTX_free(m_ctx); }
    TlsDialer(const TlsDialer&) = delete;
    TlsDialer& operator=(const TlsDialer&) = delete;

    std::unique_ptr<Stream> Open() override {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&m_addr), sizeof m_addr) != 0) {
            if (fd >= 0) close(fd);
            Fail("connect failed");
        }
        NoDelay(fd);
        SSL* ssl = SSL_new(m_ctx);
        SSL_set_fd(ssl, fd);
        SSL_set1_host(ssl, "127.0.0.1");
        // The stream takes ownership before the handshake, so when a failed handshake throws,
        // unwinding the unique_ptr still frees the SSL object and closes the socket.
        auto stream = std::make_unique<TlsStream>(fd, ssl);
        if (SSL_connect(ssl) != 1) Fail("TLS handshake failed");
        return stream;
    }

private:
    SSL_CTX* m_ctx;
    sockaddr_in m_addr{};
};

}  // namespace

std::unique_ptr<StreamDialer> MakeTlsDialer(const std::string& host, std::uint16_t port,
                                            const std::string& caFile) {
    return std::make_unique<TlsDialer>(host, port, caFile);
}

void RunTlsServer(std::uint16_t port, const std::string& certFile, const std::string& keyFile) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        Fail("cannot load certificate or key");
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 1024) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        Fail("cannot listen");
    // The port is read back with getsockname, so with port 0 the line reports the one the kernel
    // picked; the flush lets a parent reading the pipe see it at once.
    std::printf("ready %u\n", unsigned(ntohs(addr.sin_port)));
    std::fflush(stdout);
    for (;;) {
        const int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) continue;
        // Each thread owns its descriptor and SSL object through the local TlsStream and frees
        // both when ServeStream returns or the handshake fails; ctx is shared by every thread and
        // is kept for the rest of the process.
        std::thread([ctx, fd] {
            NoDelay(fd);
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            TlsStream stream(fd, ssl);
            if (SSL_accept(ssl) == 1) ServeStream(stream);
        }).detach();
    }
}

}  // namespace bench
