#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "frame.h"
#include "link_settings.h"
#include "sdk_log.h"

namespace Tqmr {
namespace QX {
namespace Sdk {

class CSocketState;

/// One node's TLS connection to the broker, from the first TCP packet to its end: login,
/// keep-alive, the stream and listener tables, requests, and the relay of frames.
///
/// Threads: Start runs the connection on a private I/O thread (one io_context, one thread) and
/// blocks the caller until WELCOME or failure. Afterwards only the I/O thread touches the TLS
/// stream, the timers, the read buffer and the buffer being written (one write in flight).
/// Every thread appends outgoing frames to one shared pending buffer under its own mutex; the
/// appender that finds no flush on the way posts one, and the I/O thread takes the whole buffer
/// for its next write. So a burst of frames costs one wake-up and goes out as full TLS records,
/// and both buffers keep their capacity instead of allocating per frame. The I/O thread never
/// blocks on an application: socket states only buffer and signal. The stream and listener
/// tables and the pending requests are shared and each has its own mutex. Handlers capture a
/// raw this: the destructor joins the I/O thread, so no handler outlives the link. The
/// lost-link handler runs on the I/O thread with no lock held, at most once, and not after
/// Stop.
class CBrokerLink final {
public:
    using LostHandler = std::function<void()>;
    /// The longest a whole Connect (TCP, proxy, TLS, login) may take.
    static constexpr std::chrono::seconds kConnectTimeout{30};
    /// The longest a request (access code, name) or an OPEN waits for its answer.
    static constexpr std::chrono::seconds kRequestTimeout{30};

    CBrokerLink(CSdkLog log, LostHandler onLost);
    ~CBrokerLink();
    CBrokerLink(const CBrokerLink&) = delete;
    CBrokerLink& operator=(const CBrokerLink&) = delete;

    /// Connects and logs in; QX_OK or the QxError that tells why not. Called once.
    int Start(const SLinkSettings& settings);
    /// Leaves the overlay: every socket fails, no lost-link call. Safe from any thread; from the
    /// I/O thread itself it cannot join, so the owner must keep the link until it is destroyed
    /// from another thread (OnOwnThread says so).
    void Stop();
    bool OnOwnThread() const;

    bool IsUp() const { return m_up.load(); }
    /// QxConnectionStatus.
    int Status() const { return m_status.load(); }
    std::uint32_t OverlayIp() const { return m_overlayIp; }
    int PrefixLength() const { return m_prefix; }
    const std::string& OwnName() const { return m_ownName; }
    bool IsCustomer() const { return m_role == Wire::Role::Customer; }

    /// Registers an outgoing stream and sends OPEN; QX_OK or why not.
    int OpenStream(const std::shared_ptr<CSocketState>& stream, std::uint32_t ip,
                   std::uint16_t port);
    /// Registers a listener on its port; QX_OK, 12 when taken, 2 when the link is down.
    int Listen(const std::shared_ptr<CSocketState>& listener);
    /// Removes a listener and resets the streams it never handed out.
    void Unlisten(const std::shared_ptr<CSocketState>& listener);

    /// DATA frames of at most kMaxPayload bytes each.
    void SendData(std::uint32_t id, const char* data, std::size_t len);
    void SendCredit(std::uint32_t id, std::uint32_t bytes);
    void SendFin(std::uint32_t id);
    /// Aborts a stream: RESET to the peer, and the stream is forgotten here.
    void ResetStream(std::uint32_t id, int code);
    /// Drops a stream from the table; later DATA for it is answered with RESET.
    void ForgetStream(std::uint32_t id);

    /// Sends a request (CODE_REQUEST or RESOLVE with name) and waits for its reply payload.
    /// QX_OK, 2 when the link is down or goes down, 24 at the time-out.
    int Request(Wire::FrameType type, const std::string* name, std::vector<std::uint8_t>& reply);

private:
    struct SPending {
        bool done = false;
        int error = 0;
        std::vector<std::uint8_t> payload;
    };
    using Tls = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    // --- connect phase (I/O thread) ---
    bool BuildTlsContext(const SLinkSettings& s);
    void OnResolved(const boost::system::error_code& ec,
                    const boost::asio::ip::tcp::resolver::results_type& results);
    void OnTcpConnected(const boost::system::error_code& ec);
    void OnProxyAnswer(const boost::system::error_code& ec);
    void StartTls();
    void OnHandshake(const boost::system::error_code& ec);
    void OnLoginHeader(const boost::system::error_code& ec);
    void OnLoginPayload(const boost::system::error_code& ec);
    void FinishConnect(int code, const std::string& why);

    // --- running link (I/O thread) ---
    void ReadMore();
    void OnRead(const boost::system::error_code& ec, std::size_t n);
    void Dispatch(const Wire::FrameHeader& frame, const std::uint8_t* payload);
    void OnIncomingOpen(std::uint32_t id, const std::uint8_t* payload, std::size_t len);
    void ScheduleKeepAlive();
    /// I/O thread: queues a frame and starts a write when none is in flight.
    void QueueWrite(const std::vector<std::uint8_t>& frame);
    void WriteNext();
    void LinkLost(const std::string& why);
    void CloseTransport();

    /// Any thread: appends a frame to the pending output and makes sure a flush is on its way.
    void Post(const std::vector<std::uint8_t>& frame);
    /// Any thread: as Post, for a DATA frame built in place from the caller's bytes.
    void PostData(std::uint32_t id, const char* data, std::size_t len);
    /// Called with m_outMutex held: true when the caller must post a flush.
    bool NeedFlushLocked();
    void PostFlush();
    /// Fails every stream, listener and request; called once the link is down.
    void FailEverything();
    std::shared_ptr<CSocketState> FindStream(std::uint32_t id);
    std::shared_ptr<CSocketState> TakeStream(std::uint32_t id);

    CSdkLog m_log;
    LostHandler m_onLost;
    SLinkSettings m_settings;

    boost::asio::io_context m_io;
    boost::asio::ssl::context m_tlsContext;
    std::string m_proxyRequest;         // I/O thread only; wiped once written
    std::vector<std::uint8_t> m_hello;  // I/O thread only; wiped once written
    boost::asio::ip::tcp::resolver m_resolver;
    std::unique_ptr<Tls> m_tls;
    boost::asio::steady_timer m_deadline;
    boost::asio::steady_timer m_keepAlive;
    std::thread m_thread;
    std::thread::id m_threadId;

    // Connect phase result, handed from the I/O thread to Start.
    // guards m_connectResult
    std::mutex m_connectMutex;
    std::condition_variable m_connectCv;
    int m_connectResult = -1;
    bool m_connectFinished = false;  // I/O thread only

    // I/O thread only.
    boost::asio::streambuf m_proxyBuffer;
    std::uint8_t m_header[Wire::kHeaderSize] = {};
    Wire::FrameHeader m_frame{};
    std::vector<std::uint8_t> m_payload;  // login reply
    std::vector<std::uint8_t> m_in;       // running link: frames as read, parsed in place
    std::size_t m_inStart = 0;
    std::size_t m_inEnd = 0;
    std::vector<std::uint8_t> m_outWriting;
    bool m_writing = false;
    std::chrono::steady_clock::time_point m_lastHeard;

    // Written by the I/O thread before Start returns; read-only afterwards.
    std::uint32_t m_overlayIp = 0;
    int m_prefix = 0;
    std::string m_ownName;
    Wire::Role m_role = Wire::Role::Operator;

    std::atomic<bool> m_up{false};
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_status;
    std::atomic<std::uint32_t> m_nextStreamId{1};
    std::atomic<std::uint32_t> m_nextRequestId{1};
    std::atomic<std::uint32_t> m_nextEphemeral{0};

    // guards m_outPending and m_flushPosted
    std::mutex m_outMutex;
    std::vector<std::uint8_t> m_outPending;
    bool m_flushPosted = false;

    // guards m_streams and m_listeners
    std::mutex m_tableMutex;
    std::unordered_map<std::uint32_t, std::shared_ptr<CSocketState>> m_streams;
    std::map<std::uint16_t, std::shared_ptr<CSocketState>> m_listeners;

    // guards m_requests
    std::mutex m_requestMutex;
    std::condition_variable m_requestCv;
    std::unordered_map<std::uint32_t, std::shared_ptr<SPending>> m_requests;
};

}  // namespace Sdk
}  // namespace QX
}  // namespace Tqmr
