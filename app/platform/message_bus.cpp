#include "platform/message_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace Vireo::Platform {

namespace {

using Clock = std::chrono::steady_clock;

// Wire format, little-endian throughout:
//   request: u32 message, u64 wParam, i64 lParam, u8 kind, u32 dataLength, data
//   reply (sends only): i64 result, u32 dataLength, data
constexpr std::size_t kRequestHeaderSize = 4 + 8 + 8 + 1 + 4;
constexpr std::size_t kReplyHeaderSize = 8 + 4;
// Larger frames are a broken or hostile peer: its connection is dropped.
constexpr std::uint32_t kMaxDataLength = 1u << 20;
constexpr std::uint8_t kKindPost = 0;
constexpr std::uint8_t kKindSend = 1;
// A post never waits for the handler, only for the receiver's socket to take the bytes.
constexpr int kPostTimeoutMs = 5000;
constexpr int kFindTimeoutMs = 2000;
// Bounds what Qt buffers for one connection while its handler runs.
constexpr qint64 kSocketReadBuffer = 64 * 1024;
constexpr qint64 kReadChunk = 64 * 1024;
const char kLockSuffix[] = ".lock";

void PutLe(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t GetLe(const char* in, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    return value;
}

std::string EncodeRequest(const BusMessage& message, std::uint8_t kind) {
    std::string out;
    out.reserve(kRequestHeaderSize + message.data.size());
    PutLe(out, message.message, 4);
    PutLe(out, message.wParam, 8);
    PutLe(out, static_cast<std::uint64_t>(message.lParam), 8);
    PutLe(out, kind, 1);
    PutLe(out, message.data.size(), 4);
    out += message.data;
    return out;
}

std::string EncodeReply(const BusReply& reply) {
    std::string out;
    out.reserve(kReplyHeaderSize + reply.data.size());
    PutLe(out, static_cast<std::uint64_t>(reply.result), 8);
    PutLe(out, reply.data.size(), 4);
    out += reply.data;
    return out;
}

/// What one look at the receive buffer found.
struct ParsedRequest {
    enum class State { kIncomplete, kComplete, kBad } state = State::kIncomplete;
    /// kIncomplete: bytes still missing before the frame can be judged or completed.
    std::size_t missing = 0;
    /// kComplete: the frame's total size.
    std::size_t consumed = 0;
    bool isSend = false;
    BusMessage message;
};

ParsedRequest ParseRequest(const std::string& buffer) {
    ParsedRequest parsed;
    if (buffer.size() < kRequestHeaderSize) {
        parsed.missing = kRequestHeaderSize - buffer.size();
        return parsed;
    }
    const char* p = buffer.data();
    const auto kind = static_cast<std::uint8_t>(GetLe(p + 20, 1));
    const auto length = static_cast<std::uint32_t>(GetLe(p + 21, 4));
    if ((kind != kKindPost && kind != kKindSend) || length > kMaxDataLength) {
        parsed.state = ParsedRequest::State::kBad;
        return parsed;
    }
    const std::size_t total = kRequestHeaderSize + length;
    if (buffer.size() < total) {
        parsed.missing = total - buffer.size();
        return parsed;
    }
    parsed.state = ParsedRequest::State::kComplete;
    parsed.consumed = total;
    parsed.isSend = kind == kKindSend;
    parsed.message.message = static_cast<std::uint32_t>(GetLe(p, 4));
    parsed.message.wParam = GetLe(p + 4, 8);
    parsed.message.lParam = static_cast<std::int64_t>(GetLe(p + 12, 8));
    parsed.message.data.assign(p + kRequestHeaderSize, length);
    return parsed;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/// The socket path for a window-class name, or empty when the name cannot be one: it must be a
/// single file name (no '/', not "." or ".."), must not collide with a lock file, and the whole
/// path must fit a socket address.
std::string SocketPath(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || EndsWith(name, kLockSuffix))
        return {};
    const std::string dir = BusDirectory();
    if (dir.empty()) return {};
    std::string path = dir + "/" + name;
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return {};
    return path;
}

sockaddr_un MakeAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

int RemainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

/// Waits for `events` on `fd` until the deadline; false on time-out or error.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, RemainingMs(deadline));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

/// Closes the descriptor it holds when it goes out of scope.
class FdGuard final {
public:
    explicit FdGuard(int fd) : m_fd(fd) {}
    ~FdGuard() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

/// Connects to the holder of `name` without ever blocking past the deadline; -1 when no one
/// holds it.
int ConnectTo(const std::string& name, Clock::time_point deadline) {
    const std::string path = SocketPath(name);
    if (path.empty()) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const sockaddr_un address = MakeAddress(path);
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
            return fd;
        if (errno == EINTR) continue;
        if (errno == EINPROGRESS) {
            int error = 0;
            socklen_t length = sizeof(error);
            if (WaitFor(fd, POLLOUT, deadline) &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
                return fd;
            break;
        }
        // A full backlog answers EAGAIN at once on a non-blocking local socket: the holder is
        // alive but busy, so try again until the deadline.
        if (errno == EAGAIN && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        break;
    }
    ::close(fd);
    return -1;
}

bool WriteAll(int fd, const std::string& data, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(fd, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

bool ReadExact(int fd, char* out, std::size_t size, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::recv(fd, out + done, size - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(fd, POLLIN, deadline)) return false;
        } else {
            return false;  // the holder closed the connection or it broke
        }
    }
    return true;
}

}  // namespace

std::string BusDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string dir = (runtime != nullptr && *runtime != '\0')
                                ? std::string(runtime) + "/vireo-bus"
                                : "/tmp/vireo-bus-" + std::to_string(::geteuid());
    if (::mkdir(dir.c_str(), 0700) == 0) {
        // The umask may only take bits away; make sure the owner keeps all of them.
        if (::chmod(dir.c_str(), 0700) != 0) return {};
    } else if (errno != EEXIST) {
        return {};
    }
    // Security: /tmp is shared, so someone else may have made this name first (as a folder of
    // theirs, a symlink or a folder others can enter); then no message of ours goes there.
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) return {};
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return {};
    return dir;
}

// Threads: everything here runs on the server's thread. The handler may run a nested event
// loop, during which the same connection's signals fire again; a connection whose handler is
// running (`busy`) is neither parsed again nor deleted until that handler returns, and the
// handler may even close or destroy the server, so after each call only the connection's own
// state is looked at until it says the server is still there (`dropped` is false).
struct CMessageBusServer::Impl {
    struct Connection {
        QPointer<QLocalSocket> socket;
        /// Bytes of the frame being received; never more than one frame.
        std::string buffer;
        bool busy = false;
        /// Set when the server let go of this connection (bad frame, close or destruction).
        bool dropped = false;
    };

    QLocalServer* server = nullptr;
    int lockFd = -1;
    std::string socketPath;
    Handler handler;
    std::vector<std::shared_ptr<Connection>> connections;

    void Accept();
    static void Serve(Impl* impl, std::shared_ptr<Connection> conn);
    void Forget(const std::shared_ptr<Connection>& conn);
    void Close();
};

void CMessageBusServer::Impl::Accept() {
    while (server != nullptr && server->hasPendingConnections()) {
        QLocalSocket* socket = server->nextPendingConnection();
        if (socket == nullptr) break;
        socket->setReadBufferSize(kSocketReadBuffer);
        auto conn = std::make_shared<Connection>();
        conn->socket = socket;
        connections.push_back(conn);
        QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, conn] {
            if (!conn->dropped) Serve(this, conn);
        });
        QObject::connect(socket, &QLocalSocket::disconnected, socket, [this, conn] {
            if (!conn->dropped) Serve(this, conn);
        });
        // Bytes may already be waiting (a post written right after connecting).
        Serve(this, conn);
    }
}

void CMessageBusServer::Impl::Serve(Impl* impl, std::shared_ptr<Connection> conn) {
    if (conn->busy || conn->dropped) return;
    conn->busy = true;
    bool bad = false;
    for (;;) {
        QLocalSocket* socket = conn->socket.data();
        if (socket == nullptr) break;
        ParsedRequest parsed = ParseRequest(conn->buffer);
        if (parsed.state == ParsedRequest::State::kBad) {
            bad = true;
            break;
        }
        if (parsed.state == ParsedRequest::State::kIncomplete) {
            const QByteArray chunk =
                socket->read(std::min<qint64>(static_cast<qint64>(parsed.missing), kReadChunk));
            if (chunk.isEmpty()) break;
            conn->buffer.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
            continue;
        }
        // The message leaves the buffer before the handler runs, so whatever the handler's
        // nested event loop does, this frame is delivered exactly once.
        conn->buffer.erase(0, parsed.consumed);
        // Copied: the handler may destroy the server and with it the stored handler.
        const Handler handler = impl->handler;
        BusReply reply;
        if (handler) reply = handler(parsed.message);
        if (conn->dropped) {
            // Close() ran inside the handler; `impl` may be gone. The socket is ours to free.
            conn->busy = false;
            if (conn->socket) conn->socket->deleteLater();
            return;
        }
        if (!parsed.isSend || !conn->socket) continue;
        if (reply.data.size() > kMaxDataLength) {
            // The sender would refuse it anyway; ending the connection tells it at once.
            bad = true;
            break;
        }
        conn->socket->write(QByteArray::fromStdString(EncodeReply(reply)));
        // Out now: a handler may end the program right after answering (the screen-sharing
        // server does on its close command), before the event loop would write it.
        conn->socket->flush();
    }
    conn->busy = false;
    QLocalSocket* socket = conn->socket.data();
    const bool gone = socket == nullptr || socket->state() == QLocalSocket::UnconnectedState;
    if (!bad && !gone) return;
    // A bad frame leaves no way to find the next one: drop this connection, only this one.
    impl->Forget(conn);
    if (socket != nullptr) {
        socket->abort();
        socket->deleteLater();
    }
}

void CMessageBusServer::Impl::Forget(const std::shared_ptr<Connection>& conn) {
    conn->dropped = true;
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        if (*it == conn) {
            connections.erase(it);
            break;
        }
    }
}

void CMessageBusServer::Impl::Close() {
    std::vector<std::shared_ptr<Connection>> open;
    open.swap(connections);
    for (const auto& conn : open) {
        conn->dropped = true;
        QLocalSocket* socket = conn->socket.data();
        if (socket == nullptr) continue;
        if (conn->busy) {
            // Its handler is still on the stack; that frame deletes the socket once it returns.
            socket->setParent(nullptr);
            socket->abort();
        } else {
            socket->abort();
            delete socket;
        }
    }
    if (server != nullptr) {
        server->close();
        delete server;
        server = nullptr;
    }
    // The socket file goes before the lock, so whoever takes the name next never finds ours.
    if (!socketPath.empty()) {
        ::unlink(socketPath.c_str());
        socketPath.clear();
    }
    if (lockFd >= 0) {
        ::close(lockFd);  // releases the flock
        lockFd = -1;
    }
    handler = nullptr;
}

CMessageBusServer::CMessageBusServer(QObject* parent)
    : QObject(parent), m_impl(std::make_unique<Impl>()) {}

CMessageBusServer::~CMessageBusServer() { Close(); }

CMessageBusServer::ListenResult CMessageBusServer::Listen(const std::string& name,
                                                          Handler handler) {
    Close();
    const std::string path = SocketPath(name);
    if (path.empty()) return ListenResult::kFailed;
    // One holder per name, and a crashed holder's name is free again: the kernel drops a flock
    // when its process dies, which a socket file left behind cannot tell.
    const std::string lockPath = path + kLockSuffix;
    const int lockFd =
        ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (lockFd < 0) return ListenResult::kFailed;
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(lockFd);
        return error == EWOULDBLOCK ? ListenResult::kTaken : ListenResult::kFailed;
    }
    m_impl->lockFd = lockFd;

    // With the lock held any socket file there is a dead holder's.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        Close();
        return ListenResult::kFailed;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        Close();
        return ListenResult::kFailed;
    }
    const sockaddr_un address = MakeAddress(path);
    // Security: owner-only socket inside an owner-only folder; no one else may message us.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        Close();
        return ListenResult::kFailed;
    }
    m_impl->socketPath = path;
    if (::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        Close();
        return ListenResult::kFailed;
    }
    m_impl->server = new QLocalServer();
    if (!m_impl->server->listen(static_cast<qintptr>(fd))) {
        ::close(fd);
        Close();
        return ListenResult::kFailed;
    }
    m_impl->handler = std::move(handler);
    Impl* impl = m_impl.get();
    QObject::connect(m_impl->server, &QLocalServer::newConnection, m_impl->server,
                     [impl] { impl->Accept(); });
    return ListenResult::kListening;
}

void CMessageBusServer::Close() { m_impl->Close(); }

bool CMessageBusServer::IsListening() const { return m_impl->server != nullptr; }

bool FindBusWindow(const std::string& name) {
    const int fd = ConnectTo(name, Clock::now() + std::chrono::milliseconds(kFindTimeoutMs));
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool PostBusMessage(const std::string& name, const BusMessage& message) {
    if (message.data.size() > kMaxDataLength) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPostTimeoutMs);
    FdGuard fd(ConnectTo(name, deadline));
    if (fd.get() < 0) return false;
    // The bytes sit in the receiver's socket until its event loop gets to them; closing now is
    // what lets two programs post to each other while each is blocked in a send.
    return WriteAll(fd.get(), EncodeRequest(message, kKindPost), deadline);
}

std::optional<BusReply> SendBusMessage(const std::string& name, const BusMessage& message,
                                       int timeoutMs) {
    if (message.data.size() > kMaxDataLength) return std::nullopt;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    FdGuard fd(ConnectTo(name, deadline));
    if (fd.get() < 0) return std::nullopt;
    if (!WriteAll(fd.get(), EncodeRequest(message, kKindSend), deadline)) return std::nullopt;
    char header[kReplyHeaderSize];
    if (!ReadExact(fd.get(), header, sizeof(header), deadline)) return std::nullopt;
    BusReply reply;
    reply.result = static_cast<std::int64_t>(GetLe(header, 8));
    const auto length = static_cast<std::uint32_t>(GetLe(header + 8, 4));
    if (length > kMaxDataLength) return std::nullopt;
    reply.data.resize(length);
    if (length > 0 && !ReadExact(fd.get(), reply.data.data(), length, deadline))
        return std::nullopt;
    return reply;
}

}  // namespace Vireo::Platform
