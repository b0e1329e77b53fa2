#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "broker_connection.h"

namespace Tqmr {
namespace QX {
namespace Broker {

class CAccountsFile;
class CBrokerConfig;
class CLoginLimiter;
class CNodeRegistry;

/// The listening broker: TLS set-up, the acceptor, the worker threads and shutdown.
///
/// Threads: Run is called once, from main; it runs the I/O context on the configured number of
/// threads and returns when every connection has ended after SIGTERM or SIGINT. The acceptor, the
/// signal set and the id counter live on one strand, so accepting and shutting down never race.
class CBrokerServer final {
public:
    CBrokerServer(const CBrokerConfig& config, const CAccountsFile& accounts);
    ~CBrokerServer();
    CBrokerServer(const CBrokerServer&) = delete;
    CBrokerServer& operator=(const CBrokerServer&) = delete;

    /// Serves until a stop signal; the process exit code (0 after a clean shutdown).
    int Run();

private:
    bool Listen(std::string& error);
    void DoAccept();
    void Shutdown();

    const CBrokerConfig& m_config;
    const CAccountsFile& m_accounts;
    boost::asio::io_context m_io;
    boost::asio::ssl::context m_tls;
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::signal_set m_signals;
    boost::asio::steady_timer m_acceptRetry;
    std::unique_ptr<CNodeRegistry> m_registry;
    std::unique_ptr<CLoginLimiter> m_limiter;
    std::unique_ptr<CBrokerConnection::Shared> m_shared;
    std::uint64_t m_nextId = 1;
    std::atomic<bool> m_stopping{false};
};

}  // namespace Broker
}  // namespace QX
}  // namespace Tqmr
