/*
 * Plain IPv4 TCP for the bench: a dialer whose streams connect to a numeric address, and a
 * loopback server that hands each accepted connection to ServeStream on a detached thread. Both
 * ends turn off Nagle's algorithm so the small round-trip messages are not held back.
 */
#include "tcp_path.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace bench {

namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

void NoDelay(int fd) {
    int one = 1;
    // The result is ignored; if the call fails, the socket keeps its default delayed sending.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

class TcpStream final : public Stream {
public:
    explicit TcpStream(int fd) : m_fd(fd) {}
    ~TcpStream() override { close(m_fd); }
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    int Send(const char* buf, int len) override {
        for (;;) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
            // A call interrupted by a signal is retried.
            const ssize_t n = send(m_fd, buf, std::size_t(len), MSG_NOSIGNAL);
            if (n >= 0 || errno != EINTR) return int(n);
        }
    }
    int Recv(char* buf, int len) override {
        for (;;) {
            const ssize_t n = recv(m_fd, buf, std::size_t(len), 0);
            if (n >= 0 || errno != EINTR) return int(n);
        }
    }
    // A half-close, so the far end of every relay in between sees end of stream in turn.
    void ShutdownSend() override { shutdown(m_fd, SHUT_WR); }

private:
    int m_fd;
};

class TcpDialer final : public StreamDialer {
public:
    TcpDialer(const std::string& host, std::uint16_t port) {
        m_addr.sin_family = AF_INET;
        m_addr.sin_port = htons(port);
        // inet_pton takes only a dotted IPv4 literal, so a host name fails here.
        if (inet_pton(AF_INET, host.c_str(), &m_addr.sin_addr) != 1) Fail("bad address " + host);
    }

    std::unique_ptr<Stream> Open() override {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) Fail("no socket");
        // Wrapped before connect, so a failed connect closes the descriptor while the exception
        // unwinds.
        auto stream = std::make_unique<TcpStream>(fd);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&m_addr), sizeof m_addr) != 0)
            Fail("connect failed");
        NoDelay(fd);
        return stream;
    }

private:
    sockaddr_in m_addr{};
};

}  // namespace

std::unique_ptr<StreamDialer> MakeTcpDialer(const std::string& host, std::uint16_t port) {
    return std::make_unique<TcpDialer>(host, port);
}

void RunTcpServer(std::uint16_t port) {
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // SO_REUSEADDR lets a fixed port be bound again at once after an earlier run.
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // lfd is checked here; the setsockopt above simply fails on a bad descriptor. getsockname
    // reads back the port the kernel chose when port is 0.
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(lfd, 1024) != 0 || getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        Fail("cannot listen");
    std::printf("ready %u\n", unsigned(ntohs(addr.sin_port)));
    // Flushed so that a caller reading a pipe sees the ready line before any connection arrives.
    std::fflush(stdout);
    for (;;) {
        const int fd = accept(lfd, nullptr, nullptr);
        // A failed accept is skipped and the loop waits for the next one; the function never
        // returns.
        if (fd < 0) continue;
        // Each thread owns its descriptor through TcpStream, which closes it when ServeStream
        // returns.
        std::thread([fd] {
            NoDelay(fd);
            TcpStream stream(fd);
            ServeStream(stream);
        }).detach();
    }
}

}  // namespace bench
