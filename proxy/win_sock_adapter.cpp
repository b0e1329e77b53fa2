#include "win_sock_adapter.h"

#include <netdb.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>

namespace Tqmr::QX::Proxy {

namespace {

/// The largest backlog; the kernel clamps it to its own maximum.
constexpr int kMaxBacklog = INT_MAX;

// errno is restored so that the failure code the caller is about to report survives the close.
void CloseDescriptor(int fd) {
    if (fd < 0) return;
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

}  // namespace

/// One call's use of the descriptor; see the class comment.
class CWinSockAdapter::CUse final {
public:
    // m_fd is -1 when there is no descriptor or a Close has begun; no count is then taken, so the
    // destructor skips Release.
    explicit CUse(CWinSockAdapter& owner) : m_owner(owner), m_fd(owner.Acquire()) {}
    ~CUse() {
        if (m_fd >= 0) m_owner.Release();
    }
    CUse(const CUse&) = delete;
    CUse& operator=(const CUse&) = delete;

    int Fd() const { return m_fd; }

private:
    CWinSockAdapter& m_owner;
    const int m_fd;
};

CWinSockAdapter::CWinSockAdapter() : m_socket(-1), m_users(0), m_closing(false) {}

CWinSockAdapter::CWinSockAdapter(int fd) : m_socket(fd), m_users(0), m_closing(false) {}

CWinSockAdapter::~CWinSockAdapter() { Close(); }

bool CWinSockAdapter::Adopt(int fd) {
    // old starts as fd so that a refused descriptor is the one closed; once fd is adopted, old
    // becomes the descriptor it replaced.
    int old = fd;
    bool adopted = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // With a use running, a Close from another thread is still shutting the old descriptor
        // down: the adapter is being closed, so the new one is not taken.
        if (m_users == 0) {
            old = m_socket;
            m_socket = fd;
            m_closing = false;
            adopted = true;
        }
    }
    // Closed outside m_lock; -1, when nothing was replaced, is ignored.
    CloseDescriptor(old);
    return adopted;
}

int CWinSockAdapter::Acquire() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_socket < 0 || m_closing) return -1;
    ++m_users;
    return m_socket;
}

void CWinSockAdapter::Release() {
    int toClose = -1;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The last use after a Close closes the descriptor and clears m_closing, so a later Adopt
        // or Close starts from an empty adapter.
        if (--m_users == 0 && m_closing) {
            toClose = m_socket;
            m_socket = -1;
            m_closing = false;
        }
    }
    CloseDescriptor(toClose);
}

bool CWinSockAdapter::Listen(unsigned short port) {
    char service[16];
    std::snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // Only the IPv4 loopback address is bound, and only the first entry of the list is tried.
    const int rc = ::getaddrinfo("127.0.0.1", service, &hints, &list);
    // On failure errno holds getaddrinfo's EAI code, not a system error number.
    errno = rc;
    if (rc != 0 || list == nullptr) return false;

    bool listening = false;
    const int fd = ::socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol);
    if (fd >= 0) {
        // Lets a stopped and restarted listener bind its port again while old connections linger
        // in TIME_WAIT, as Windows does without asking.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        listening =
            ::bind(fd, list->ai_addr, list->ai_addrlen) == 0 && ::listen(fd, kMaxBacklog) == 0;
        if (listening) {
            // Adopt refuses while a use is running; it then closes fd itself and Listen reports
            // failure.
            listening = Adopt(fd);
        } else {
            CloseDescriptor(fd);
        }
    }
    ::freeaddrinfo(list);
    return listening;
}

CSocketTarget* CWinSockAdapter::Accept(sockaddr* addr, int* addrLen) {
    // The use keeps the listening descriptor open while accept4 blocks; a Close meanwhile shuts it
    // down, which ends the accept with an error.
    const CUse use(*this);
    const int listener = use.Fd();
    if (listener < 0) return nullptr;
    // addrLen is read as the buffer size and, on success, overwritten with the length the kernel
    // wrote.
    socklen_t length = addrLen != nullptr ? static_cast<socklen_t>(*addrLen) : 0;
    int fd;
    do {
        fd = ::accept4(listener, addr, addrLen != nullptr ? &length : nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    if (addrLen != nullptr) *addrLen = static_cast<int>(length);
    // When memory runs out, the accepted descriptor is closed and null is returned, just as for a
    // failed accept.
    CWinSockAdapter* accepted = new (std::nothrow) CWinSockAdapter(fd);
    if (accepted == nullptr) CloseDescriptor(fd);
    return accepted;
}

bool CWinSockAdapter::Connect(const std::string& host, unsigned short port) {
    char service[16];
    std::snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
    addrinfo hints{};
    // AF_UNSPEC lets the name resolve to IPv4 and IPv6 addresses alike.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), service, &hints, &list);
    errno = rc;
    if (rc != 0 || list == nullptr) return false;
    const bool connected = ConnectAddrList(list);
    ::freeaddrinfo(list);
    return connected;
}

bool CWinSockAdapter::ConnectAddrList(const addrinfo* list) {
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        const int fd =
            ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
        if (fd < 0) continue;
        // The first address that connects is adopted and ends the search; after all have failed,
        // errno is the last connect's, since CloseDescriptor keeps it.
        if (::connect(fd, entry->ai_addr, entry->ai_addrlen) == 0) return Adopt(fd);
        CloseDescriptor(fd);
    }
    return false;
}

int CWinSockAdapter::Recv(char* buf, int len) {
    const CUse use(*this);
    if (use.Fd() < 0) {
        errno = EBADF;
        return -1;
    }
    // Returns recv's result: 0 at end of stream, -1 with errno on error.
    return static_cast<int>(::recv(use.Fd(), buf, static_cast<size_t>(len), 0));
}

int CWinSockAdapter::SendAll(const char* buf, int len) {
    if (len <= 0) return 0;
    const CUse use(*this);
    const int fd = use.Fd();
    if (fd < 0) {
        errno = EBADF;
        return 0;
    }
    int sent = 0;
    while (sent < len) {
        // MSG_NOSIGNAL: a peer that has gone makes send fail instead of killing the process
        // with SIGPIPE.
        const ssize_t n = ::send(fd, buf + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A failed or zero-byte send ends the loop, so a return below len means the rest was not
        // sent; there is no -1 result.
        if (n <= 0) break;
        sent += static_cast<int>(n);
    }
    return sent;
}

void CWinSockAdapter::Close() {
    int fd;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A second Close, or a Close on an adapter that never had a descriptor, does nothing.
        if (m_socket < 0 || m_closing) return;
        m_closing = true;
        ++m_users;  // Close's own use, for the shutdown below
        fd = m_socket;
    }
    // close() alone leaves a thread blocked in accept() or recv() on this descriptor asleep.
    ::shutdown(fd, SHUT_RDWR);
    // With no other use running, this Release closes the descriptor at once; otherwise the last
    // running use closes it.
    Release();
}

void CWinSockAdapter::Shutdown(int how) {
    const CUse use(*this);
    // Only shuts the connection down; the descriptor stays open until Close.
    if (use.Fd() >= 0) ::shutdown(use.Fd(), how);
}

// A listening socket turns readable when a connection is pending, so WaitAccept waits the same way
// as WaitRead.
int CWinSockAdapter::WaitAccept(unsigned timeoutMs) { return Wait(timeoutMs, false); }

int CWinSockAdapter::WaitRead(unsigned timeoutMs) { return Wait(timeoutMs, false); }

int CWinSockAdapter::WaitWrite(unsigned timeoutMs) { return Wait(timeoutMs, true); }

int CWinSockAdapter::Wait(unsigned timeoutMs, bool forWrite) {
    const CUse use(*this);
    const int fd = use.Fd();
    if (fd < 0) return -1;
    timeval timeout{};
    if (timeoutMs <= 1000) {
        timeout.tv_sec = 0;
        timeout.tv_usec = static_cast<suseconds_t>(timeoutMs) * 1000;
    } else {
        timeout.tv_sec = static_cast<time_t>(timeoutMs / 1000);
        timeout.tv_usec = static_cast<suseconds_t>(timeoutMs % 1000) * 1000;
    }

    if (fd >= FD_SETSIZE) {
        // An fd_set cannot hold this descriptor; poll waits the same way without writing past it.
        pollfd entry{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        const int ms = static_cast<int>(timeout.tv_sec * 1000 + timeout.tv_usec / 1000);
        const int rc = ::poll(&entry, 1, ms);
        // 0 on timeout and -1 on any failure, an interrupted poll included.
        if (rc == 0) return 0;
        if (rc < 0) return -1;
        // For reading, a hang-up or error counts as ready so that the following read reports it;
        // any other event, such as POLLNVAL, gives -1.
        const short ready = forWrite ? POLLOUT : (POLLIN | POLLHUP | POLLERR);
        return (entry.revents & ready) != 0 ? 1 : -1;
    }

    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    const int rc =
        ::select(fd + 1, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &timeout);
    if (rc == 0) return 0;
    if (rc < 0) return -1;
    // select keeps only ready descriptors in set, and set holds fd alone, so a positive rc
    // normally finds it there.
    return FD_ISSET(fd, &set) ? 1 : -1;
}

int CWinSockAdapter::GetPeerName(sockaddr* addr, int* addrLen) {
    const CUse use(*this);
    const int fd = use.Fd();
    // Fails without calling getpeername when the adapter is closed or addrLen is null; otherwise
    // addrLen is updated only on success.
    if (fd < 0 || addrLen == nullptr) return -1;
    socklen_t length = static_cast<socklen_t>(*addrLen);
    const int rc = ::getpeername(fd, addr, &length);
    if (rc == 0) *addrLen = static_cast<int>(length);
    return rc;
}

}  // namespace Tqmr::QX::Proxy
