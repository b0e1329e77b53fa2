/*
 * Runs the broker's listening side: Listen loads the TLS certificate and key and opens the
 * acceptor, then Run drives the io context on the configured number of threads. The acceptor,
 * signal set and retry timer share one strand, so accept handling, retries and Shutdown never run
 * at once. Each accepted socket gets its own strand, is entered in the node registry and then
 * started. A stop signal flips m_stopping, closes the acceptor and stops every registered
 * connection, after which Run returns once no work is left.
 */
#include "broker_server.h"

#include <signal.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <iostream>
#include <thread>
#include <vector>

#include "accounts_file.h"
#include "broker_config.h"
#include "broker_connection.h"
#include "broker_log.h"
#include "login_limiter.h"
#include "node_registry.h"

namespace Tqmr {
namespace QX {
namespace Broker {

namespace asio = boost::asio;

// m_io receives the thread count as its concurrency hint, and m_shared is left empty until Run
// fills it.
CBrokerServer::CBrokerServer(const CBrokerConfig& config, const CAccountsFile& accounts)
    : m_config(config),
      m_accounts(accounts),
      m_io(int(config.threads)),
      m_tls(asio::ssl::context::tls_server),
      m_strand(asio::make_strand(m_io)),
      m_acceptor(m_strand),
      m_signals(m_strand, SIGTERM, SIGINT),
      m_acceptRetry(m_strand),
      m_registry(std::make_unique<CNodeRegistry>(std::chrono::seconds(config.codeTtlSeconds))),
      m_limiter(std::make_unique<CLoginLimiter>(config.loginFailures,
                                                std::chrono::seconds(config.failureWindowSeconds),
                                                std::chrono::seconds(config.lockoutSeconds))) {}

CBrokerServer::~CBrokerServer() = default;

bool CBrokerServer::Listen(std::string& error) {
    boost::system::error_code ec;
    m_tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                          asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                      ec);
    // If set_options fails, the certificate load is skipped and that error is reported under the
    // certificate message.
    if (!ec) m_tls.use_certificate_chain_file(m_config.certPath, ec);
    if (ec) {
        error = "cannot load certificate " + m_config.certPath + ": " + ec.message();
        return false;
    }
    m_tls.use_private_key_file(m_config.keyPath, asio::ssl::context::pem, ec);
    if (ec) {
        error = "cannot load private key " + m_config.keyPath + ": " + ec.message();
        return false;
    }
    const auto address = asio::ip::make_address(m_config.listenHost, ec);
    if (ec) {
        error = "bad listen address " + m_config.listenHost;
        return false;
    }
    const asio::ip::tcp::endpoint endpoint(address, m_config.listenPort);
    m_acceptor.open(endpoint.protocol(), ec);
    // Reusing the address lets a restarted broker bind the port while sockets of the previous run
    // linger.
    if (!ec) m_acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) m_acceptor.bind(endpoint, ec);
    if (!ec) m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen on " + m_config.listenHost + ":" +
                std::to_string(m_config.listenPort) + ": " + ec.message();
        return false;
    }
    return true;
}

int CBrokerServer::Run() {
    std::string error;
    if (!Listen(error)) {
        CBrokerLog::Line("qxbroker: " + error);
        return 1;
    }
    // A vanished peer must end its connection, not the broker.
    ::signal(SIGPIPE, SIG_IGN);
    // Built after Listen succeeds and before the first accept is posted, so every connection
    // receives a filled Shared.
    m_shared.reset(
        new CBrokerConnection::Shared{*m_registry, *m_limiter, m_accounts,
                                      std::chrono::seconds(m_config.handshakeTimeoutSeconds)});

    const auto local = m_acceptor.local_endpoint();
    // IPv6 addresses are bracketed so host and port stay apart, as in "[::1]:443".
    const std::string host = local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                                     : local.address().to_string();
    std::cout << "qxbroker listening on " << host << ":" << local.port() << std::endl;
    CBrokerLog::Line("listening on " + host + ":" + std::to_string(local.port()));

    m_signals.async_wait([this](const boost::system::error_code& ec, int) {
        if (!ec) Shutdown();
    });
    asio::post(m_strand, [this] { DoAccept(); });

    std::vector<std::thread> threads;
    // The calling thread is the last runner, so threads set to 1 starts no extra thread.
    for (unsigned i = 1; i < m_config.threads; ++i) threads.emplace_back([this] { m_io.run(); });
    // Returns once the acceptor is closed and every connection has ended, leaving no pending work.
    m_io.run();
    for (auto& t : threads) t.join();
    CBrokerLog::Line("stopped");
    return 0;
}

void CBrokerServer::DoAccept() {
    m_acceptor.async_accept(
        asio::make_strand(m_io),
        asio::bind_executor(
            m_strand, [this](const boost::system::error_code& ec, asio::ip::tcp::socket socket) {
                // After Shutdown, a completing accept drops its socket and is not re-armed.
                if (m_stopping.load()) return;
                if (ec) {
                    // Out of descriptors and the like: wait a little instead of spinning.
                    CBrokerLog::Line("accept failed: " + ec.message());
                    // The retry timer shares the server strand, so it is cancelled by Shutdown
                    // without a race.
                    m_acceptRetry.expires_after(std::chrono::milliseconds(200));
                    m_acceptRetry.async_wait([this](const boost::system::error_code& wec) {
                        if (!wec && !m_stopping.load()) DoAccept();
                    });
                    return;
                }
                const std::uint64_t id = m_nextId++;
                // The new socket already lives on its own strand, and the connection gets
                // *m_shared, which outlives it.
                auto conn =
                    std::make_shared<CBrokerConnection>(std::move(socket), m_tls, *m_shared, id);
                // Attached before Start, so a Shutdown that follows always finds this connection
                // in the registry.
                m_registry->Attach(id, conn);
                conn->Start();
                // Re-arming only here keeps exactly one accept outstanding at a time.
                DoAccept();
            }));
}

void CBrokerServer::Shutdown() {
    CBrokerLog::Line("stop signal: closing every connection");
    // Set before the acceptor is closed, so the aborted accept handler and any retry see the stop.
    m_stopping.store(true);
    boost::system::error_code ec;
    m_acceptor.close(ec);
    m_acceptRetry.cancel();
    for (const auto& conn : m_registry->Connections()) conn->Stop();
}

}  // namespace Broker
}  // namespace QX
}  // namespace Tqmr
