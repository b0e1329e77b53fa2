#pragma once

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Tqmr {
namespace QX {
namespace Broker {

class CAccountsFile;
class CLoginLimiter;
class CNodeRegistry;
class CStream;

/// One node's TLS connection to the broker: login, requests, and its end of every stream.
///
/// Threads and ownership: the connection lives on its own strand; every handler, the stream
/// table, the read buffer, the write queue and all plain members are touched only there. Other
/// threads reach it only through Stop and Deliver, which post onto the strand, and through
/// NextStreamId (atomic). One read and one write are in flight at most; frames queue behind the
/// write and go out together. One timer enforces the deadline of the handshake (TLS and HELLO),
/// the keep-alive silence limit and a limit on how long one write may take. Streams are shared
/// with the peer connection (see CStream); the connection holds them, never the peer itself.
/// Frames for other connections are collected while a read is parsed and handed over once per
/// read, so the DATA path takes no lock and copies each payload once.
class CBrokerConnection final : public std::enable_shared_from_this<CBrokerConnection> {
public:
    using Clock = std::chrono::steady_clock;

    /// What every connection shares with the server; outlives every connection.
    struct Shared {
        CNodeRegistry& registry;
        CLoginLimiter& limiter;
        const CAccountsFile& accounts;
        Clock::duration handshakeTimeout;
    };

    /// Frames and stream-table changes handed to a connection in one piece.
    struct Batch {
        std::vector<std::uint8_t> bytes;
        /// Streams to enter in the receiver's table (under the receiver's id in the stream).
        std::vector<std::shared_ptr<CStream>> attach;
        /// Receiver's stream ids to forget: the stream was ended by the other side.
        std::vector<std::uint32_t> detach;
    };

    CBrokerConnection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                      const Shared& shared, std::uint64_t id);
    ~CBrokerConnection();
    CBrokerConnection(const CBrokerConnection&) = delete;
    CBrokerConnection& operator=(const CBrokerConnection&) = delete;

    /// Begins the TLS handshake. Called once, by the acceptor.
    void Start();
    /// Ends the connection; any thread.
    void Stop();
    /// Hands frames and stream changes over; any thread.
    void Deliver(Batch batch);
    std::uint64_t Id() const { return m_id; }
    /// A fresh broker-side stream id on this connection; any thread.
    std::uint32_t NextStreamId();

private:
    void OnHandshake(const boost::system::error_code& ec);
    void DoRead();
    void OnRead(const boost::system::error_code& ec, std::size_t n);
    /// False when the connection must end (bad input already reported).
    bool HandleFrame(std::uint8_t type, std::uint32_t stream, std::uint8_t* payload,
                     std::uint32_t len);
    void OnHello(std::uint8_t* payload, std::uint32_t len);
    void OnCodeRequest(std::uint32_t id);
    bool OnResolve(std::uint32_t id, const std::uint8_t* payload, std::uint32_t len);
    bool OnOpen(std::uint32_t id, const std::uint8_t* payload, std::uint32_t len);
    bool OnOpenOk(std::uint32_t id, const std::uint8_t* payload, std::uint32_t len);
    bool OnOpenFail(std::uint32_t id, const std::uint8_t* payload, std::uint32_t len);
    bool OnData(std::uint32_t id, const std::uint8_t* payload, std::uint32_t len);
    bool OnCredit(std::uint32_t id, const std::uint8_t* payload, std::uint32_t len);
    bool OnFin(std::uint32_t id, std::uint32_t len);
    bool OnReset(std::uint32_t id, const std::uint8_t* payload, std::uint32_t len);

    /// The live stream under a node's id, or null (a closed one is forgotten on the way).
    std::shared_ptr<CStream> FindStream(std::uint32_t id);
    /// The batch for the other end of stream; null when that connection is gone.
    Batch* PeerBatch(const CStream& stream, int otherEnd);
    Batch& BatchFor(const std::shared_ptr<CBrokerConnection>& conn);
    void FlushBatches();
    void Accept(Batch batch);

    void Refuse(std::uint32_t error, const std::string& reason);
    bool BadInput(const std::string& what);
    void Close(const std::string& why);

    void QueueBytes(std::vector<std::uint8_t> bytes);
    void StartWrite();
    void OnWrite(const boost::system::error_code& ec, std::size_t n);

    void ArmTimer(Clock::time_point when);
    void OnTimer();

    std::string Label() const;

    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> m_stream;
    boost::asio::steady_timer m_timer;
    const Shared& m_shared;
    const std::uint64_t m_id;
    std::string m_sourceHost;
    std::string m_source;
    std::atomic<std::uint32_t> m_nextStreamId{1};

    bool m_stopped = false;
    bool m_closing = false;  // refused: send what is queued, then close
    bool m_loggedIn = false;
    bool m_customer = false;
    std::uint32_t m_address = 0;
    std::string m_name;  // operator name or access code (never logged in full)
    Clock::time_point m_readDeadline;
    Clock::duration m_idleLimit;

    std::vector<std::uint8_t> m_in;
    std::size_t m_inStart = 0;
    std::size_t m_inEnd = 0;

    std::unordered_map<std::uint32_t, std::shared_ptr<CStream>> m_streams;
    std::vector<std::uint8_t> m_replies;
    std::vector<std::pair<std::shared_ptr<CBrokerConnection>, Batch>> m_outgoing;

    std::deque<std::vector<std::uint8_t>> m_outQueue;
    std::size_t m_queuedBytes = 0;
    bool m_writing = false;
    Clock::time_point m_writeStarted;
    std::vector<std::vector<std::uint8_t>> m_writeSet;
    std::vector<boost::asio::const_buffer> m_gather;
};

}  // namespace Broker
}  // namespace QX
}  // namespace Tqmr
