/*
 * Runs a node's single TLS link to the broker on one I/O thread. Start blocks its caller while the
 * thread walks a chain of handlers: resolve, TCP connect, an optional proxy CONNECT, the TLS
 * handshake, HELLO, then WELCOME or REFUSED; FinishConnect publishes the result through
 * m_connectCv. After joining, OnRead splits incoming bytes into frames and Dispatch hands them to
 * CSocketState objects, which it finds in the stream and listener tables under m_tableMutex, or to
 * callers blocked in Request. Any thread can add outgoing frames to m_outPending under m_outMutex;
 * only the I/O thread writes them to the socket, one async_write at a time. LinkLost and Stop fail
 * every stream, listener and pending request.
 */
#include "broker_link.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstring>
#include <istream>

#include "broker_uri.h"
#include "qxstack/corvane_sdk.h"
#include "socket_state.h"

namespace Tqmr {
namespace QX {
namespace Sdk {

namespace asio = boost::asio;
using boost::system::error_code;
using Wire::FrameBuilder;
using Wire::FrameType;
using Wire::PayloadReader;

namespace {

constexpr std::size_t kMaxProxyAnswer = 16 * 1024;
// A whole frame always fits once the read buffer is compacted, with room left to read more.
constexpr std::size_t kReadBufferSize = Wire::kHeaderSize + Wire::kMaxPayload + 64 * 1024;
// ReadMore compacts the buffer once fewer than this many bytes are free at its end.
constexpr std::size_t kMinReadSpace = 16 * 1024;
// Local ports for outgoing OPEN frames cycle through 49152 + (0..16383), which is 49152 to 65535.
constexpr std::uint16_t kEphemeralFirst = 49152;
constexpr std::uint32_t kEphemeralCount = 16384;

// Exactly seven ASCII digits counts as an access code: "1234567" logs in as a customer, while
// "123456" or "12345678" logs in as an operator.
bool IsSevenDigits(const std::string& user) {
    return user.size() == 7 &&
           std::all_of(user.begin(), user.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// EVP_EncodeBlock writes 4 characters for each started group of 3 bytes, plus a NUL, hence the +1.
// The resize drops the NUL: 5 input bytes give 8 characters.
std::string Base64(const std::string& in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(in.data()),
                                  static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Overwrites the bytes before clear(), since clear keeps the storage and the secret would
// otherwise stay in it.
void Wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

void Wipe(std::vector<std::uint8_t>& v) {
    if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
    v.clear();
}

std::string IpText(std::uint32_t ip) {
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." +
           std::to_string((ip >> 8) & 0xff) + "." + std::to_string(ip & 0xff);
}

}  // namespace

// The resolver and timers are bound to m_io, but nothing runs until Start creates the I/O thread.
CBrokerLink::CBrokerLink(CSdkLog log, LostHandler onLost)
    : m_log(std::move(log)),
      m_onLost(std::move(onLost)),
      m_tlsContext(asio::ssl::context::tls_client),
      m_resolver(m_io),
      m_deadline(m_io),
      m_keepAlive(m_io),
      m_status(QX_STATUS_DISCONNECTED) {}

// Stops and joins the thread before the passwords are wiped, so no handler still running can read
// the settings afterwards.
CBrokerLink::~CBrokerLink() {
    if (m_thread.joinable()) {
        m_stopping = true;
        m_io.stop();
        if (OnOwnThread())
            m_thread.detach();  // not reached: owners keep such links until another thread ends
        else
            m_thread.join();
    }
    Wipe(m_settings.password);
    Wipe(m_settings.proxyPassword);
}

bool CBrokerLink::OnOwnThread() const { return std::this_thread::get_id() == m_threadId; }

// Configures the shared TLS context before m_tls is created, so the new stream starts out with
// these settings.
bool CBrokerLink::BuildTlsContext(const SLinkSettings& s) {
    SSL_CTX* ctx = m_tlsContext.native_handle();
    // Never prompt on a terminal for a key's pass phrase: an encrypted key is unusable here.
    m_tlsContext.set_password_callback(
        [](std::size_t, asio::ssl::context::password_purpose) { return std::string(); });
    // Anything older than TLS 1.2 is refused. Any failing step returns false, and Start then
    // reports the broker as unreachable.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return false;
    // OpenSSL's cipher list governs TLS 1.2 and below; TLS 1.3 suites keep their defaults.
    if (!s.cipherSuites.empty() && SSL_CTX_set_cipher_list(ctx, s.cipherSuites.c_str()) != 1)
        return false;
    error_code ec;
    if (!s.clientCertPath.empty()) {
        m_tlsContext.use_certificate_chain_file(s.clientCertPath, ec);
        if (ec) return false;
    }
    if (!s.clientKeyPath.empty()) {
        m_tlsContext.use_private_key_file(s.clientKeyPath, asio::ssl::context::pem, ec);
        if (ec) return false;
    }
    // This returns before any CA is loaded, so a missing or broken root CA file is not an error in
    // this mode.
    if (s.ignoreCertCheck) {
        m_tlsContext.set_verify_mode(asio::ssl::verify_none);
        return true;
    }
    // A configured root CA replaces the system's trusted CAs; it is not added to them.
    if (!s.rootCaPath.empty())
        m_tlsContext.load_verify_file(s.rootCaPath, ec);
    else
        m_tlsContext.set_default_verify_paths(ec);
    if (ec) return false;
    m_tlsContext.set_verify_mode(asio::ssl::verify_peer);
    const bool ignoreExpired = s.ignoreExpired;
    // The flag is captured by value, so changing settings later does not affect this context.
    m_tlsContext.set_verify_callback(
        [ignoreExpired](bool preverified, asio::ssl::verify_context& vc) {
            if (preverified) return true;
            const int err = X509_STORE_CTX_get_error(vc.native_handle());
            // Only the validity period may be waived, and only when the setting asks for it.
            return ignoreExpired &&
                   (err == X509_V_ERR_CERT_HAS_EXPIRED || err == X509_V_ERR_CERT_NOT_YET_VALID);
        });
    return true;
}

// Blocks until FinishConnect publishes a result. On failure it stops and joins the I/O thread, so
// that no handler touches the link after Start returns.
int CBrokerLink::Start(const SLinkSettings& settings) {
    // Copied here, so setters called during or after this attempt do not change it.
    m_settings = settings;
    m_status = QX_STATUS_CONNECTING;
    if (!BuildTlsContext(m_settings)) {
        m_log.Write(QX_LOG_ERROR,
                    "TLS settings cannot be used (root CA, certificate, key or "
                    "cipher list)");
        m_status = QX_STATUS_DISCONNECTED;
        return QX_ERR_BROKER_UNREACHABLE;
    }
    m_tls = std::make_unique<Tls>(m_io, m_tlsContext);

    // With a proxy, TCP goes to the proxy, and the broker's host appears only in the CONNECT line
    // and in the TLS checks.
    const bool viaProxy = !m_settings.proxyHost.empty();
    const std::string host = viaProxy ? m_settings.proxyHost : m_settings.brokerHost;
    const std::uint16_t port = viaProxy ? m_settings.proxyPort : m_settings.brokerPort;
    m_log.Write(QX_LOG_INFO, "connecting to " + CBrokerUri::Authority(host, port) +
                                 (viaProxy ? " (HTTP proxy)" : ""));

    // If the deadline fires first it ends the attempt. FinishConnect cancels it on every other
    // outcome, and the cancelled wait then arrives with an error and does nothing.
    m_deadline.expires_after(kConnectTimeout);
    m_deadline.async_wait([this](const error_code& ec) {
        if (!ec) FinishConnect(QX_ERR_BROKER_UNREACHABLE, "connect timed out");
    });
    m_resolver.async_resolve(
        host, std::to_string(port),
        [this](const error_code& ec, const asio::ip::tcp::resolver::results_type& results) {
            OnResolved(ec, results);
        });
    // The resolve and the timer are queued before run() starts, so run has work and does not
    // return at once.
    m_thread = std::thread([this] { m_io.run(); });
    m_threadId = m_thread.get_id();

    int result;
    {
        std::unique_lock<std::mutex> lock(m_connectMutex);
        // The I/O thread's own deadline ends the attempt; this bound only guards against a
        // handler that never runs.
        m_connectCv.wait_for(lock, kConnectTimeout + std::chrono::seconds(10),
                             [&] { return m_connectResult >= 0; });
        // If no code arrived within the outer bound, the attempt counts as unreachable.
        result = m_connectResult < 0 ? int(QX_ERR_BROKER_UNREACHABLE) : m_connectResult;
    }
    if (result != QX_OK) {
        m_io.stop();
        m_thread.join();
        m_status = QX_STATUS_DISCONNECTED;
    }
    return result;
}

// Each step of the chain first checks m_connectFinished, so a completion arriving after the
// deadline or after another failure is ignored.
void CBrokerLink::OnResolved(const error_code& ec,
                             const asio::ip::tcp::resolver::results_type& results) {
    if (m_connectFinished) return;
    if (ec) return FinishConnect(QX_ERR_BROKER_UNREACHABLE, "name lookup failed: " + ec.message());
    asio::async_connect(
        m_tls->lowest_layer(), results,
        [this](const error_code& e, const asio::ip::tcp::endpoint&) { OnTcpConnected(e); });
}

void CBrokerLink::OnTcpConnected(const error_code& ec) {
    if (m_connectFinished) return;
    if (ec) return FinishConnect(QX_ERR_BROKER_UNREACHABLE, "TCP connect failed: " + ec.message());
    error_code ignored;
    // Turns off Nagle's algorithm so small frames such as CREDIT and PONG go out without delay; a
    // failure here is ignored.
    m_tls->lowest_layer().set_option(asio::ip::tcp::no_delay(true), ignored);
    if (m_settings.proxyHost.empty()) return StartTls();

    const std::string authority =
        CBrokerUri::Authority(m_settings.brokerHost, m_settings.brokerPort);
    m_proxyRequest = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!m_settings.proxyUser.empty()) {
        std::string credentials = m_settings.proxyUser + ":" + m_settings.proxyPassword;
        // Sends "user:password" in Base64. The plain copy is wiped at once, and the request itself
        // is wiped once it has been written.
        m_proxyRequest += "Proxy-Authorization: Basic " + Base64(credentials) + "\r\n";
        Wipe(credentials);
    }
    m_proxyRequest += "\r\n";
    // Written on the plain TCP layer: TLS with the broker only starts once the tunnel is open.
    asio::async_write(m_tls->next_layer(), asio::buffer(m_proxyRequest),
                      [this](const error_code& e, std::size_t) {
                          // Wiped before any other check, so the credentials are cleared on
                          // success and on failure alike.
                          Wipe(m_proxyRequest);
                          if (m_connectFinished) return;
                          if (e)
                              return FinishConnect(QX_ERR_BROKER_UNREACHABLE,
                                                   "proxy write failed: " + e.message());
                          asio::async_read_until(
                              m_tls->next_layer(), m_proxyBuffer, "\r\n\r\n",
                              [this](const error_code& r, std::size_t) { OnProxyAnswer(r); });
                      });
}

void CBrokerLink::OnProxyAnswer(const error_code& ec) {
    if (m_connectFinished) return;
    if (ec)
        return FinishConnect(QX_ERR_BROKER_UNREACHABLE, "proxy answer unreadable: " + ec.message());
    std::istream in(&m_proxyBuffer);
    std::string statusLine;
    std::getline(in, statusLine);
    // getline stops at '\n', so the '\r' of the CRLF ending is dropped by hand.
    if (!statusLine.empty() && statusLine.back() == '\r') statusLine.pop_back();
    // "HTTP/1.x 2xx ..." is the only answer that opens the tunnel.
    const bool good = statusLine.size() >= 12 && statusLine.compare(0, 7, "HTTP/1.") == 0 &&
                      statusLine[8] == ' ' && statusLine[9] == '2' &&
                      std::isdigit(static_cast<unsigned char>(statusLine[10])) &&
                      std::isdigit(static_cast<unsigned char>(statusLine[11]));
    if (!good)
        return FinishConnect(QX_ERR_BROKER_UNREACHABLE,
                             "proxy refused the tunnel: " + statusLine.substr(0, 80));
    StartTls();
}

void CBrokerLink::StartTls() {
    SSL* ssl = m_tls->native_handle();
    const std::string& host = m_settings.brokerHost;
    error_code notIp;
    // make_address succeeds only for an IP literal, and SNI carries only host names, so SNI is
    // sent when parsing fails.
    asio::ip::make_address(host, notIp);
    if (notIp) SSL_set_tlsext_host_name(ssl, host.c_str());
    // A name is checked against the certificate with SSL_set1_host and an IP literal with
    // set1_ip_asc. Both are skipped when certificate or name checks are turned off.
    if (!m_settings.ignoreCertCheck && !m_settings.ignoreCommonName) {
        const int set = notIp ? SSL_set1_host(ssl, host.c_str())
                              : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
        if (set != 1)
            return FinishConnect(QX_ERR_BROKER_UNREACHABLE, "cannot check the broker's name");
    }
    m_tls->async_handshake(asio::ssl::stream_base::client,
                           [this](const error_code& ec) { OnHandshake(ec); });
}

void CBrokerLink::OnHandshake(const error_code& ec) {
    if (m_connectFinished) return;
    if (ec) {
        std::string why = "TLS handshake failed: " + ec.message();
        // Adds the verification reason, such as an expired certificate, to the log message; the
        // error code is still BROKER_UNREACHABLE.
        const long verify = SSL_get_verify_result(m_tls->native_handle());
        if (verify != X509_V_OK)
            why += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
        return FinishConnect(QX_ERR_BROKER_UNREACHABLE, why);
    }
    const bool customer = IsSevenDigits(m_settings.user);
    m_role = customer ? Wire::Role::Customer : Wire::Role::Operator;
    // HELLO carries the password in the clear inside TLS, so m_hello is wiped as soon as the write
    // completes, whatever its result.
    m_hello = FrameBuilder(FrameType::Hello, 0)
                  .U8(Wire::kVersion)
                  .U8(static_cast<std::uint8_t>(m_role))
                  .U32(static_cast<std::uint32_t>(m_settings.keepAliveSeconds))
                  .Str(m_settings.user)
                  .Str(m_settings.password)
                  .Finish();
    asio::async_write(*m_tls, asio::buffer(m_hello), [this](const error_code& e, std::size_t) {
        Wipe(m_hello);
        if (m_connectFinished) return;
        if (e)
            return FinishConnect(QX_ERR_BROKER_UNREACHABLE, "login write failed: " + e.message());
        // Reads exactly the 12 header bytes; OnLoginHeader then reads the payload.
        asio::async_read(*m_tls, asio::buffer(m_header),
                         [this](const error_code& r, std::size_t) { OnLoginHeader(r); });
    });
}

void CBrokerLink::OnLoginHeader(const error_code& ec) {
    if (m_connectFinished) return;
    if (ec)
        return FinishConnect(QX_ERR_BROKER_UNREACHABLE,
                             "broker closed during login: " + ec.message());
    if (Wire::ParseHeader(m_header, m_frame) != Wire::HeaderStatus::Good)
        return FinishConnect(QX_ERR_PROTOCOL, "bad frame during login");
    // ParseHeader has already bounded the length to kMaxPayload, which limits this resize.
    m_payload.resize(m_frame.length);
    asio::async_read(*m_tls, asio::buffer(m_payload),
                     [this](const error_code& r, std::size_t) { OnLoginPayload(r); });
}

void CBrokerLink::OnLoginPayload(const error_code& ec) {
    if (m_connectFinished) return;
    if (ec)
        return FinishConnect(QX_ERR_BROKER_UNREACHABLE,
                             "broker closed during login: " + ec.message());
    PayloadReader r(m_payload.data(), m_payload.size());
    if (m_frame.type == FrameType::Refused) {
        std::uint32_t code = 0;
        // The payload must be exactly one u32 from 1 to 1000. That value becomes Connect's error
        // as it stands, for example 5 or 14.
        if (!r.U32(code) || !r.Complete() || code == 0 || code > 1000)
            return FinishConnect(QX_ERR_PROTOCOL, "malformed REFUSED");
        return FinishConnect(static_cast<int>(code), "login refused, code " + std::to_string(code));
    }
    // Any other frame before WELCOME, such as a PING, fails the login.
    if (m_frame.type != FrameType::Welcome) return FinishConnect(QX_ERR_PROTOCOL, "no WELCOME");
    std::uint32_t ip = 0;
    std::uint8_t prefix = 0;
    std::string name;
    if (!r.U32(ip) || !r.U8(prefix) || !r.Str(name) || !r.Complete() || prefix > 32)
        return FinishConnect(QX_ERR_PROTOCOL, "malformed WELCOME");
    m_overlayIp = ip;
    m_prefix = prefix;
    m_ownName = name;
    FinishConnect(QX_OK, "joined as " + IpText(ip) + "/" + std::to_string(prefix));
}

// Only the first call takes effect. On success the read loop and keep-alive start before the
// waiting caller wakes. On failure the resolver and socket are closed, so outstanding operations
// finish with errors and return early.
void CBrokerLink::FinishConnect(int code, const std::string& why) {
    if (m_connectFinished) return;
    m_connectFinished = true;
    error_code ignored;
    m_deadline.cancel(ignored);
    if (code == QX_OK) {
        m_log.Write(QX_LOG_INFO, why);
        // Keep-alive silence is measured from the moment of joining.
        m_lastHeard = std::chrono::steady_clock::now();
        m_up = true;
        m_status = QX_STATUS_CONNECTED;
        // 12 + 65536 + 65536 = 131084 bytes.
        m_in.resize(kReadBufferSize);
        ReadMore();
        ScheduleKeepAlive();
    } else {
        m_log.Write(QX_LOG_ERROR, why);
        m_resolver.cancel();
        CloseTransport();
    }
    {
        std::lock_guard<std::mutex> lock(m_connectMutex);
        // Stored under the mutex before notifying, so the waiter's predicate cannot miss it.
        m_connectResult = code;
    }
    m_connectCv.notify_all();
}

void CBrokerLink::ReadMore() {
    // The unread part holds at most one partial frame, under 65548 bytes, so after moving it to
    // the front at least 65536 bytes are free.
    if (m_in.size() - m_inEnd < kMinReadSpace) {
        std::memmove(m_in.data(), m_in.data() + m_inStart, m_inEnd - m_inStart);
        m_inEnd -= m_inStart;
        m_inStart = 0;
    }
    m_tls->async_read_some(asio::buffer(m_in.data() + m_inEnd, m_in.size() - m_inEnd),
                           [this](const error_code& ec, std::size_t n) { OnRead(ec, n); });
}

void CBrokerLink::OnRead(const error_code& ec, std::size_t n) {
    if (ec) return LinkLost("read failed: " + ec.message());
    m_lastHeard = std::chrono::steady_clock::now();
    m_inEnd += n;
    // Every whole frame in the buffer is handled in place: one read may carry many frames.
    while (m_up && m_inEnd - m_inStart >= Wire::kHeaderSize) {
        Wire::FrameHeader frame{};
        if (Wire::ParseHeader(m_in.data() + m_inStart, frame) != Wire::HeaderStatus::Good)
            return LinkLost("protocol error: bad frame header");
        // A partial frame stays in the buffer until the next read completes it.
        if (m_inEnd - m_inStart < Wire::kHeaderSize + frame.length) break;
        const std::uint8_t* payload = m_in.data() + m_inStart + Wire::kHeaderSize;
        // m_inStart moves past the frame before Dispatch. The payload pointer stays valid, because
        // the buffer moves only in ReadMore.
        m_inStart += Wire::kHeaderSize + frame.length;
        Dispatch(frame, payload);
    }
    // A fully consumed buffer starts again at zero, which avoids a memmove.
    if (m_inStart == m_inEnd) m_inStart = m_inEnd = 0;
    // No new read is started once the link is down, so the I/O thread runs out of read work.
    if (m_up) ReadMore();
}

void CBrokerLink::Dispatch(const Wire::FrameHeader& frame, const std::uint8_t* payload) {
    const std::uint32_t id = frame.stream;
    const std::size_t len = frame.length;
    PayloadReader r(payload, len);
    std::uint32_t value = 0;
    // Each malformed case breaks out of the switch to the LinkLost below it. Cases that are
    // handled return.
    switch (frame.type) {
        case FrameType::Ping:
            // PONG echoes PING's stream value.
            QueueWrite(FrameBuilder(FrameType::Pong, id).Finish());
            return;
        case FrameType::Pong:
            return;
        case FrameType::CodeReply:
        case FrameType::ResolveReply: {
            {
                std::lock_guard<std::mutex> lock(m_requestMutex);
                auto it = m_requests.find(id);
                if (it == m_requests.end()) return;  // its caller gave up waiting
                it->second->done = true;
                // The payload is copied, since the read buffer is reused after this returns.
                it->second->payload.assign(payload, payload + len);
                m_requests.erase(it);
            }
            m_requestCv.notify_all();
            return;
        }
        case FrameType::Open:
            return OnIncomingOpen(id, payload, len);
        case FrameType::OpenOk:
            if (!r.U32(value) || !r.Complete()) break;
            // Announced windows above kMaxWindow are cut to 1 MiB.
            if (auto s = FindStream(id)) s->OnOpenOk(std::min(value, Wire::kMaxWindow));
            return;
        case FrameType::OpenFail:
            if (!r.U32(value) || !r.Complete()) break;
            // A code of 0 is reported as REFUSED (10).
            if (auto s = TakeStream(id)) s->Fail(value != 0 ? int(value) : int(QX_ERR_REFUSED));
            return;
        case FrameType::Data: {
            // DATA must carry at least one byte.
            if (len == 0) break;
            auto s = FindStream(id);
            // DATA for an unknown stream, or DATA the stream rejects, removes the stream and sends
            // RESET back.
            if (!s || !s->OnData(payload, len)) {
                TakeStream(id);
                QueueWrite(FrameBuilder(FrameType::Reset, id).U32(QX_ERR_RESET).Finish());
            }
            return;
        }
        case FrameType::Credit:
            if (!r.U32(value) || !r.Complete()) break;
            if (auto s = FindStream(id)) s->OnCredit(value);
            return;
        case FrameType::Fin:
            if (auto s = FindStream(id)) s->OnFin();
            return;
        case FrameType::Reset:
            if (auto s = TakeStream(id)) s->Fail(QX_ERR_RESET);
            return;
        // Frame types that a node never receives after login, such as HELLO or RESOLVE, end the
        // link.
        default:
            break;
    }
    LinkLost("protocol error: unexpected or malformed frame type " +
             std::to_string(static_cast<int>(frame.type)));
}

void CBrokerLink::OnIncomingOpen(std::uint32_t id, const std::uint8_t* payload, std::size_t len) {
    PayloadReader r(payload, len);
    std::uint32_t srcIp = 0, window = 0;
    std::uint16_t srcPort = 0, dstPort = 0;
    // Ids picked by the broker must carry the top bit, so they cannot clash with ids this node
    // picks.
    if (!r.U32(srcIp) || !r.U16(srcPort) || !r.U16(dstPort) || !r.U32(window) || !r.Complete() ||
        (id & Wire::kBrokerStreamBit) == 0)
        return LinkLost("protocol error: malformed OPEN");

    // The accepted stream's local port is the port the peer asked for.
    auto stream = std::make_shared<CSocketState>(CSocketState::Kind::Stream, dstPort);
    stream->SetAccepted(id, srcIp, srcPort, std::min(window, Wire::kMaxWindow));
    std::shared_ptr<CSocketState> listener;
    {
        std::lock_guard<std::mutex> lock(m_tableMutex);
        auto it = m_listeners.find(dstPort);
        if (it != m_listeners.end()) {
            listener = it->second;
            // The stream is registered only when a listener exists for that port; without one it
            // is refused below.
            m_streams[id] = stream;
        }
    }
    // OPEN_OK must reach the pending output before the application can see the stream, or its
    // first Send could overtake it: the stream is handed out with the output lock held.
    if (listener) {
        const auto openOk = FrameBuilder(FrameType::OpenOk, id).U32(Wire::kDefaultWindow).Finish();
        bool accepted = false;
        {
            std::lock_guard<std::mutex> lock(m_outMutex);
            // m_up is checked under the same lock that LinkLost uses to clear the pending output,
            // so OPEN_OK is never queued after that clear.
            accepted = m_up && listener->Enqueue(stream);
            if (accepted) m_outPending.insert(m_outPending.end(), openOk.begin(), openOk.end());
        }
        if (accepted) {
            // Runs on the I/O thread, so it may start the write directly.
            if (!m_writing) WriteNext();
            return;
        }
    }
    // No listener, the link is down, or Enqueue refused the stream: the stream is forgotten and
    // the opener gets OPEN_FAIL 10.
    TakeStream(id);
    QueueWrite(FrameBuilder(FrameType::OpenFail, id).U32(QX_ERR_REFUSED).Finish());
}

// With an interval of 30 seconds, the link is lost once a tick finds 90 seconds or more of
// silence. Since checks happen only at ticks, detection takes three to four intervals.
void CBrokerLink::ScheduleKeepAlive() {
    const auto interval = std::chrono::seconds(m_settings.keepAliveSeconds);
    m_keepAlive.expires_after(interval);
    m_keepAlive.async_wait([this, interval](const error_code& ec) {
        // A cancelled timer (from LinkLost or Stop) arrives with an error and stops the chain.
        if (ec || !m_up) return;
        if (std::chrono::steady_clock::now() - m_lastHeard >= 3 * interval)
            return LinkLost("nothing heard from the broker for three keep-alive intervals");
        QueueWrite(FrameBuilder(FrameType::Ping, 0).Finish());
        ScheduleKeepAlive();
    });
}

// For I/O-thread handlers: if no write is running it starts one, otherwise the running write's
// completion picks up the frame.
void CBrokerLink::QueueWrite(const std::vector<std::uint8_t>& frame) {
    if (!m_up) return;
    {
        std::lock_guard<std::mutex> lock(m_outMutex);
        m_outPending.insert(m_outPending.end(), frame.begin(), frame.end());
    }
    if (!m_writing) WriteNext();
}

// Moves everything pending into m_outWriting, which must stay unchanged until async_write
// completes. That is why there are two buffers.
void CBrokerLink::WriteNext() {
    m_outWriting.clear();
    {
        std::lock_guard<std::mutex> lock(m_outMutex);
        // Cleared under the lock, so a frame appended from now on posts a flush of its own.
        m_flushPosted = false;
        m_outWriting.swap(m_outPending);
    }
    // With nothing to send, or the link down, the writer goes idle until the next flush.
    if (m_outWriting.empty() || !m_up) {
        m_writing = false;
        return;
    }
    m_writing = true;
    asio::async_write(*m_tls, asio::buffer(m_outWriting),
                      [this](const error_code& ec, std::size_t) {
                          if (ec) {
                              m_writing = false;
                              return LinkLost("write failed: " + ec.message());
                          }
                          // Each completion sends whatever accumulated meanwhile, so only one
                          // async_write is ever outstanding.
                          WriteNext();
                      });
}

void CBrokerLink::LinkLost(const std::string& why) {
    // exchange makes sure only the first caller tears the link down.
    if (!m_up.exchange(false)) return;
    const bool stopping = m_stopping.load();
    // A loss during Stop is reported as DISCONNECTED and does not call the callback.
    m_status = stopping ? QX_STATUS_DISCONNECTED : QX_STATUS_LOST;
    m_log.Write(stopping ? QX_LOG_INFO : QX_LOG_WARNING, "link to the broker ended: " + why);
    CloseTransport();
    error_code ignored;
    m_keepAlive.cancel(ignored);
    FailEverything();
    {
        std::lock_guard<std::mutex> lock(m_outMutex);
        // Queued frames are dropped, since there is no transport to carry them.
        m_outPending.clear();
    }
    // m_onLost runs on the I/O thread.
    if (!stopping && m_onLost) m_onLost();
}

// Shutdown followed by close makes outstanding reads and writes complete with errors.
void CBrokerLink::CloseTransport() {
    if (!m_tls) return;
    error_code ignored;
    m_tls->lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    m_tls->lowest_layer().close(ignored);
}

// m_stopping is set first, so a LinkLost racing with Stop skips the callback. The teardown is
// posted so it runs in order with the I/O thread's handlers.
void CBrokerLink::Stop() {
    m_stopping = true;
    if (m_thread.joinable()) {
        asio::post(m_io, [this] {
            if (m_up.exchange(false)) {
                m_log.Write(QX_LOG_INFO, "left the overlay");
                CloseTransport();
                error_code ignored;
                m_keepAlive.cancel(ignored);
                FailEverything();
            }
            m_io.stop();
        });
        // Called from the I/O thread itself, for example inside a handler: joining would deadlock,
        // so it returns at once.
        if (OnOwnThread()) return;
        m_thread.join();
    }
    // Also covers a link whose thread never started. A second FailEverything finds empty tables.
    m_up = false;
    FailEverything();
    m_status = QX_STATUS_DISCONNECTED;
}

// The caller holds m_outMutex. Only the first frame added since the last WriteNext posts a flush:
// 100 Sends in between post one.
bool CBrokerLink::NeedFlushLocked() {
    if (m_flushPosted) return false;
    m_flushPosted = true;
    return true;
}

// If a write is already running, its completion sends these frames.
void CBrokerLink::PostFlush() {
    asio::post(m_io, [this] {
        if (!m_writing) WriteNext();
    });
}

// Callable from any thread; the actual write happens on the I/O thread.
void CBrokerLink::Post(const std::vector<std::uint8_t>& frame) {
    if (!m_up) return;
    bool flush = false;
    {
        std::lock_guard<std::mutex> lock(m_outMutex);
        m_outPending.insert(m_outPending.end(), frame.begin(), frame.end());
        flush = NeedFlushLocked();
    }
    if (flush) PostFlush();
}

void CBrokerLink::PostData(std::uint32_t id, const char* data, std::size_t len) {
    if (!m_up) return;
    // The header is built by hand so the payload is copied only once, straight into m_outPending.
    // SendData keeps len at or below kMaxPayload.
    const std::uint8_t header[Wire::kHeaderSize] = {std::uint8_t(FrameType::Data),
                                                    0,
                                                    0,
                                                    0,
                                                    std::uint8_t(id >> 24),
                                                    std::uint8_t(id >> 16),
                                                    std::uint8_t(id >> 8),
                                                    std::uint8_t(id),
                                                    std::uint8_t(len >> 24),
                                                    std::uint8_t(len >> 16),
                                                    std::uint8_t(len >> 8),
                                                    std::uint8_t(len)};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    bool flush = false;
    {
        std::lock_guard<std::mutex> lock(m_outMutex);
        // insert, not resize: growing by resize would zero the payload area before copying it.
        m_outPending.insert(m_outPending.end(), header, header + sizeof header);
        m_outPending.insert(m_outPending.end(), bytes, bytes + len);
        flush = NeedFlushLocked();
    }
    if (flush) PostFlush();
}

// The tables are emptied under the lock, and the sockets are failed after it is released.
void CBrokerLink::FailEverything() {
    std::unordered_map<std::uint32_t, std::shared_ptr<CSocketState>> streams;
    std::map<std::uint16_t, std::shared_ptr<CSocketState>> listeners;
    {
        std::lock_guard<std::mutex> lock(m_tableMutex);
        streams.swap(m_streams);
        listeners.swap(m_listeners);
    }
    for (auto& entry : streams) entry.second->Fail(QX_ERR_RESET);
    for (auto& entry : listeners) entry.second->Fail(QX_ERR_RESET);
    {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        for (auto& entry : m_requests) {
            entry.second->done = true;
            // Waiting Request calls wake up and return NOT_CONNECTED.
            entry.second->error = QX_ERR_NOT_CONNECTED;
        }
        m_requests.clear();
    }
    m_requestCv.notify_all();
}

// Returns a shared_ptr copy, so the stream stays alive even if another thread removes it from the
// table.
std::shared_ptr<CSocketState> CBrokerLink::FindStream(std::uint32_t id) {
    std::lock_guard<std::mutex> lock(m_tableMutex);
    auto it = m_streams.find(id);
    return it == m_streams.end() ? nullptr : it->second;
}

// Removal happens in one place: only the caller that gets a non-null pointer back acts on the
// stream, so it is failed at most once.
std::shared_ptr<CSocketState> CBrokerLink::TakeStream(std::uint32_t id) {
    std::lock_guard<std::mutex> lock(m_tableMutex);
    auto it = m_streams.find(id);
    if (it == m_streams.end()) return nullptr;
    auto stream = std::move(it->second);
    m_streams.erase(it);
    return stream;
}

int CBrokerLink::OpenStream(const std::shared_ptr<CSocketState>& stream, std::uint32_t ip,
                            std::uint16_t port) {
    if (!m_up) return QX_ERR_NOT_CONNECTED;
    // Clears the top bit and skips 0: a counter at 0x80000000 masks to 0, so the next value, 1, is
    // taken.
    std::uint32_t id = m_nextStreamId++ & ~Wire::kBrokerStreamBit;
    if (id == 0) id = m_nextStreamId++ & ~Wire::kBrokerStreamBit;
    // The counter wraps within 16384 ports, so it can repeat a port still in use.
    const auto localPort =
        static_cast<std::uint16_t>(kEphemeralFirst + (m_nextEphemeral++ % kEphemeralCount));
    // BeginOpen refuses a socket in the wrong state for opening.
    if (!stream->BeginOpen(id, localPort, ip, port)) return QX_ERR_BAD_SOCKET;
    {
        std::lock_guard<std::mutex> lock(m_tableMutex);
        m_streams[id] = stream;
    }
    // The link may have gone down before the stream reached the table; then nobody fails it.
    if (!m_up) {
        TakeStream(id);
        return QX_ERR_NOT_CONNECTED;
    }
    // Posted after registration, so an OPEN_OK or OPEN_FAIL for this id finds the stream.
    Post(FrameBuilder(FrameType::Open, id)
             .U32(ip)
             .U16(port)
             .U16(localPort)
             .U32(Wire::kDefaultWindow)
             .Finish());
    return QX_OK;
}

int CBrokerLink::Listen(const std::shared_ptr<CSocketState>& listener) {
    if (!m_up) return QX_ERR_NOT_CONNECTED;
    const std::uint16_t port = listener->LocalPort();
    {
        std::lock_guard<std::mutex> lock(m_tableMutex);
        // One listener per overlay port.
        if (m_listeners.count(port) != 0) return QX_ERR_ADDRESS_IN_USE;
        m_listeners[port] = listener;
    }
    // Rechecked for the same reason as in OpenStream: FailEverything may have run before the
    // insert.
    if (!m_up) {
        std::lock_guard<std::mutex> lock(m_tableMutex);
        m_listeners.erase(port);
        return QX_ERR_NOT_CONNECTED;
    }
    return QX_OK;
}

void CBrokerLink::Unlisten(const std::shared_ptr<CSocketState>& listener) {
    {
        std::lock_guard<std::mutex> lock(m_tableMutex);
        auto it = m_listeners.find(listener->LocalPort());
        // Erased only when the entry is this listener, so another socket's listener on the same
        // port is left alone.
        if (it != m_listeners.end() && it->second == listener) m_listeners.erase(it);
    }
    // Streams that arrived but were never accepted are reset towards the broker and failed
    // locally.
    for (auto& stream : listener->TakeQueue()) {
        ResetStream(stream->StreamId(), QX_ERR_RESET);
        stream->Fail(QX_ERR_RESET);
    }
}

void CBrokerLink::SendData(std::uint32_t id, const char* data, std::size_t len) {
    while (len > 0) {
        // 150000 bytes go out as 65536, 65536 and 18928. Window accounting is left to the caller.
        const std::size_t n = std::min<std::size_t>(len, Wire::kMaxPayload);
        PostData(id, data, n);
        data += n;
        len -= n;
    }
}

void CBrokerLink::SendCredit(std::uint32_t id, std::uint32_t bytes) {
    Post(FrameBuilder(FrameType::Credit, id).U32(bytes).Finish());
}

void CBrokerLink::SendFin(std::uint32_t id) { Post(FrameBuilder(FrameType::Fin, id).Finish()); }

void CBrokerLink::ResetStream(std::uint32_t id, int code) {
    // Forgotten first, so later frames for this id are handled as unknown.
    ForgetStream(id);
    Post(FrameBuilder(FrameType::Reset, id).U32(static_cast<std::uint32_t>(code)).Finish());
}

void CBrokerLink::ForgetStream(std::uint32_t id) { TakeStream(id); }

int CBrokerLink::Request(FrameType type, const std::string* name,
                         std::vector<std::uint8_t>& reply) {
    if (!m_up) return QX_ERR_NOT_CONNECTED;
    // For CODE_REQUEST and RESOLVE, the stream field carries this request id, and the reply echoes
    // it back.
    const std::uint32_t id = m_nextRequestId++;
    auto pending = std::make_shared<SPending>();
    {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        // Registered before the frame is posted, so even an immediate reply finds its entry.
        m_requests[id] = pending;
    }
    if (!m_up) {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        m_requests.erase(id);
        return QX_ERR_NOT_CONNECTED;
    }
    FrameBuilder frame(type, id);
    // name is null for a request that has no payload.
    if (name) frame.Str(*name);
    Post(frame.Finish());

    std::unique_lock<std::mutex> lock(m_requestMutex);
    if (!m_requestCv.wait_for(lock, kRequestTimeout, [&] { return pending->done; })) {
        // After a time-out the entry is removed, so a late reply is dropped in Dispatch.
        m_requests.erase(id);
        return QX_ERR_TIMEOUT;
    }
    // error is set only by FailEverything, when the link ends.
    if (pending->error != 0) return pending->error;
    reply = std::move(pending->payload);
    return QX_OK;
}

}  // namespace Sdk
}  // namespace QX
}  // namespace Tqmr
