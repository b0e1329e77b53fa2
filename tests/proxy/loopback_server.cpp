#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace RelayTest {

CLoopbackServer::CLoopbackServer(Handler handler)
    : m_listenFd(-1), m_port(0), m_accepted(0), m_handler(std::move(handler)) {
    // When socket, bind, listen or getsockname fails, m_port stays 0 and no accept thread starts,
    // so the destructor has nothing to join.
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (m_listenFd >= 0 &&
        ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(m_listenFd, 64) == 0 &&
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
        m_port = ntohs(addr.sin_port);
        m_acceptThread = std::thread(&CLoopbackServer::AcceptLoop, this);
    }
}

CLoopbackServer::~CLoopbackServer() {
    // Shutting the listener down makes the blocked accept4 fail with an error other than EINTR or
    // ECONNABORTED, so AcceptLoop returns and the join below can finish.
    if (m_listenFd >= 0) ::shutdown(m_listenFd, SHUT_RDWR);
    if (m_acceptThread.joinable()) m_acceptThread.join();
    if (m_listenFd >= 0) ::close(m_listenFd);
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (int fd : m_conns) {
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        }
        threads.swap(m_threads);
    }
    for (std::thread& thread : threads) thread.join();
}

void CLoopbackServer::AcceptLoop() {
    for (;;) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        ++m_accepted;
        std::lock_guard<std::mutex> guard(m_lock);
        m_conns.push_back(fd);
        // The slot is fd's index in m_conns; entries are only appended or set to -1, never
        // removed, so the index stays valid for Serve.
        m_threads.emplace_back(&CLoopbackServer::Serve, this, fd, m_conns.size() - 1);
    }
}

void CLoopbackServer::Serve(int fd, std::size_t slot) {
    m_handler(fd);
    std::lock_guard<std::mutex> guard(m_lock);
    m_conns[slot] = -1;
    ::close(fd);
}

bool CLoopbackServer::Echo(int fd) {
    char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes is the peer's end of stream; our write side is shut too, so the peer also
        // reads end of stream.
        if (n == 0) {
            ::shutdown(fd, SHUT_WR);
            return true;
        }
        if (n < 0) return false;
        ssize_t sent = 0;
        while (sent < n) {
            const ssize_t m = ::send(fd, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
            if (m < 0 && errno == EINTR) continue;
            // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a send of 0 or an error ends
            // the echo as not clean.
            if (m <= 0) return false;
            sent += m;
        }
    }
}

}  // namespace RelayTest
