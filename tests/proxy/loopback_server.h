#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace RelayTest {

/// A TCP server on 127.0.0.1 with an ephemeral port that runs a handler per connection, each on
/// its own thread. It listens once constructed, so Port() is ready at once.
///
/// Threads: the accept thread starts one thread per connection; m_lock guards m_conns and
/// m_threads. The destructor shuts the listener and every open connection down, which ends
/// blocked handlers, and joins every thread. The server closes a connection when its handler
/// returns.
class CLoopbackServer final {
public:
    using Handler = std::function<void(int fd)>;

    explicit CLoopbackServer(Handler handler);
    ~CLoopbackServer();
    CLoopbackServer(const CLoopbackServer&) = delete;
    CLoopbackServer& operator=(const CLoopbackServer&) = delete;

    unsigned short Port() const { return m_port; }
    int Accepted() const { return m_accepted.load(); }

    /// Echoes until the peer ends its stream, then ends ours; true on a clean end of stream.
    static bool Echo(int fd);

private:
    void AcceptLoop();
    void Serve(int fd, std::size_t slot);

    int m_listenFd;
    unsigned short m_port;
    std::atomic<int> m_accepted;
    Handler m_handler;
    // Guards m_conns (descriptors still open, -1 once closed) and m_threads.
    std::mutex m_lock;
    std::vector<int> m_conns;
    std::vector<std::thread> m_threads;
    std::thread m_acceptThread;
};

}  // namespace RelayTest
