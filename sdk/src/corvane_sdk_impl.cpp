/*
 * Implements one overlay node: checked settings, the lifetime of its broker link, and calls
 * carried over that link. Setters validate input, store it under m_settingsMutex and report
 * refusals through m_lastError. Connect copies the settings, starts a fresh CBrokerLink outside
 * any lock and installs it only if the start succeeds. Lookups, the overlay address and access
 * codes take the current link as a shared pointer, so a concurrent DisConnect cannot free it
 * mid-call. Secrets are cleansed from replaced settings, from Connect's copies and at destruction.
 */
#include "corvane_sdk_impl.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "broker_link.h"
#include "broker_uri.h"
#include "corvane_socket.h"
#include "frame.h"
#include "socket_state.h"

namespace Tqmr {
namespace QX {
namespace Sdk {

namespace {

// Inclusive bounds, in seconds, for SetKeepAliveInterval: 0 or 3601 is refused and the stored
// interval stays as it was.
constexpr int kMinKeepAlive = 1;
constexpr int kMaxKeepAlive = 3600;
constexpr int kAccessCodeLength = 7;

// OPENSSL_cleanse overwrites the characters in place before clear, so the old secret is not left
// in the string's storage.
void Wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

// Never prompt on a terminal for a key's pass phrase: an encrypted key is simply unusable.
int NoPassphrase(char*, int, int, void*) { return -1; }

// Parses the file's first PEM object as a private key or an X.509 certificate. A missing file, the
// wrong kind, or an encrypted key (the pass-phrase callback fails) all give false.
bool PemReadable(const char* path, bool privateKey) {
    BIO* bio = BIO_new_file(path, "r");
    if (!bio) return false;
    bool ok;
    if (privateKey) {
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr);
        ok = key != nullptr;
        EVP_PKEY_free(key);
    } else {
        X509* cert = PEM_read_bio_X509(bio, nullptr, NoPassphrase, nullptr);
        ok = cert != nullptr;
        X509_free(cert);
    }
    BIO_free(bio);
    return ok;
}

// Applies the list to a throwaway client context; OpenSSL returns 1 only when at least one cipher
// in the list is usable.
bool CipherListValid(const char* suites) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return false;
    const bool ok = SSL_CTX_set_cipher_list(ctx, suites) == 1;
    SSL_CTX_free(ctx);
    return ok;
}

// A null service gives port 0 and success. Otherwise it takes 1 to 5 decimal digits up to 65535,
// with 0 allowed, so "80" gives 80 while "http" or "" fail and the caller returns EAI_SERVICE.
bool ParseService(const char* service, std::uint16_t& port) {
    port = 0;
    if (!service) return true;
    const std::size_t n = std::strlen(service);
    if (n == 0 || n > 5) return false;
    unsigned long value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(service[i]))) return false;
        value = value * 10 + static_cast<unsigned long>(service[i] - '0');
    }
    if (value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// One block holds the entry and its address, so either FreeAddrInfo or the system's
// freeaddrinfo releases it whole.
addrinfo* MakeEntry(std::uint32_t ip, std::uint16_t port) {
    // calloc zeroes the block, so ai_next is null (a one-entry list) and ai_canonname is null.
    void* block = std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_in));
    if (!block) return nullptr;
    auto* ai = static_cast<addrinfo*>(block);
    auto* in = reinterpret_cast<sockaddr_in*>(static_cast<char*>(block) + sizeof(addrinfo));
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(ip);
    ai->ai_family = AF_INET;
    ai->ai_socktype = SOCK_STREAM;
    ai->ai_protocol = IPPROTO_TCP;
    ai->ai_addrlen = sizeof(sockaddr_in);
    ai->ai_addr = reinterpret_cast<sockaddr*>(in);
    return ai;
}

}  // namespace

// m_logLevel is declared before m_log, so it is already built when m_log receives it. SetLogLevel
// and GetLogLevel act on this shared level, which starts at QX_LOG_NONE.
CCorvaneSdkImpl::CCorvaneSdkImpl()
    : m_logLevel(std::make_shared<std::atomic<int>>(QX_LOG_NONE)), m_log(m_logLevel) {}

CCorvaneSdkImpl::~CCorvaneSdkImpl() {
    DisConnect();
    std::vector<std::shared_ptr<CBrokerLink>> retired;
    {
        std::lock_guard<std::mutex> lock(m_linkMutex);
        retired.swap(m_retired);
    }
    retired.clear();  // joins their I/O threads, which have left the callback by now
    Wipe(m_settings.password);
    Wipe(m_settings.proxyPassword);
}

// Returns false so callers can write return Refuse(code). Successful setters leave m_lastError
// alone; only Connect and RequestAccessCode store QX_OK.
bool CCorvaneSdkImpl::Refuse(int code) {
    m_lastError = code;
    return false;
}

// The old value is cleansed before the new one is assigned, so replacing a password does not leave
// the previous one in the buffer.
bool CCorvaneSdkImpl::SetString(std::string& field, const char* value) {
    if (!value) return Refuse(QX_ERR_INVALID_ARGUMENT);
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    Wipe(field);
    field = value;
    return true;
}

bool CCorvaneSdkImpl::SetPemPath(std::string& field, const char* path, bool privateKey) {
    if (!path) return Refuse(QX_ERR_INVALID_ARGUMENT);
    // An empty path clears the setting.
    if (*path && !PemReadable(path, privateKey)) return Refuse(QX_ERR_INVALID_ARGUMENT);
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    field = path;
    return true;
}

bool CCorvaneSdkImpl::SetBrokerUri(const char* uri) {
    std::string host;
    std::uint16_t port = 0;
    if (!uri || !CBrokerUri::Parse(uri, host, port)) return Refuse(QX_ERR_INVALID_ARGUMENT);
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    m_uri = uri;
    m_settings.brokerHost = host;
    m_settings.brokerPort = port;
    return true;
}

bool CCorvaneSdkImpl::SetUserID(const char* user) {
    if (!user || std::strlen(user) > Wire::kMaxString) return Refuse(QX_ERR_INVALID_ARGUMENT);
    return SetString(m_settings.user, user);
}

bool CCorvaneSdkImpl::SetPassword(const char* password) {
    if (!password || std::strlen(password) > Wire::kMaxString)
        return Refuse(QX_ERR_INVALID_ARGUMENT);
    return SetString(m_settings.password, password);
}

// The pointer refers to m_uri's storage and stays valid only until a later SetBrokerUri replaces
// it; the lock covers only taking the pointer.
const char* CCorvaneSdkImpl::GetBrokerUri() {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    return m_uri.c_str();
}

const char* CCorvaneSdkImpl::GetUserID() {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    return m_settings.user.c_str();
}

bool CCorvaneSdkImpl::SetBrokerCipherSuite(const char* suites) {
    if (!suites || (*suites && !CipherListValid(suites))) return Refuse(QX_ERR_INVALID_ARGUMENT);
    return SetString(m_settings.cipherSuites, suites);
}

bool CCorvaneSdkImpl::SetBrokerServerRootCA(const char* pemPath) {
    return SetPemPath(m_settings.rootCaPath, pemPath, false);
}

bool CCorvaneSdkImpl::SetBrokerClientCertificate(const char* pemPath) {
    return SetPemPath(m_settings.clientCertPath, pemPath, false);
}

bool CCorvaneSdkImpl::SetBrokerPrivateKey(const char* pemPath) {
    return SetPemPath(m_settings.clientKeyPath, pemPath, true);
}

const char* CCorvaneSdkImpl::GetBrokerCipherSuite() {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    return m_settings.cipherSuites.c_str();
}

void CCorvaneSdkImpl::SetBrokerIgnoreCommonName(bool ignore) {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    m_settings.ignoreCommonName = ignore;
}

void CCorvaneSdkImpl::SetBrokerIgnoreExpired(bool ignore) {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    m_settings.ignoreExpired = ignore;
}

bool CCorvaneSdkImpl::SetBrokerIgnoreCertCheck(bool ignore) {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    m_settings.ignoreCertCheck = ignore;
    return true;
}

bool CCorvaneSdkImpl::GetBrokerIgnoreCommonName() {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    return m_settings.ignoreCommonName;
}

bool CCorvaneSdkImpl::GetBrokerIgnoreExpired() {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    return m_settings.ignoreExpired;
}

void CCorvaneSdkImpl::SetQXSSL(bool on) {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    m_qxSsl = on;
}

bool CCorvaneSdkImpl::GetQXSSL() {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    return m_qxSsl;
}

// The QX TLS settings, like m_pacUrl, live outside m_settings, so Connect's copy of the settings
// does not carry them to the link.
bool CCorvaneSdkImpl::SetQXCipherSuite(const char* suites) {
    if (!suites || (*suites && !CipherListValid(suites))) return Refuse(QX_ERR_INVALID_ARGUMENT);
    return SetString(m_qxCiphers, suites);
}

bool CCorvaneSdkImpl::SetQXServerRootCA(const char* pemPath) {
    return SetPemPath(m_qxRootCa, pemPath, false);
}

bool CCorvaneSdkImpl::SetQXClientCertificate(const char* pemPath) {
    return SetPemPath(m_qxCert, pemPath, false);
}

bool CCorvaneSdkImpl::SetQXClientPrivateKey(const char* pemPath) {
    return SetPemPath(m_qxKey, pemPath, true);
}

const char* CCorvaneSdkImpl::GetQXCipherSuite() {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    return m_qxCiphers.c_str();
}

void CCorvaneSdkImpl::SetQXIgnoreCommonName(bool ignore) {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    m_qxIgnoreCommonName = ignore;
}

void CCorvaneSdkImpl::SetQXIgnoreExpired(bool ignore) {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    m_qxIgnoreExpired = ignore;
}

bool CCorvaneSdkImpl::SetQXIgnoreCertCheck(bool ignore) {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    m_qxIgnoreCertCheck = ignore;
    return true;
}

bool CCorvaneSdkImpl::GetQXIgnoreCommonName() {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    return m_qxIgnoreCommonName;
}

bool CCorvaneSdkImpl::GetQXIgnoreExpired() {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    return m_qxIgnoreExpired;
}

bool CCorvaneSdkImpl::SetKeepAliveInterval(int seconds) {
    if (seconds < kMinKeepAlive || seconds > kMaxKeepAlive) return Refuse(QX_ERR_INVALID_ARGUMENT);
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    m_settings.keepAliveSeconds = seconds;
    return true;
}

int CCorvaneSdkImpl::GetKeepAliveInterval() {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    return m_settings.keepAliveSeconds;
}

// Not checked here; Connect refuses a non-empty proxy host while the proxy port is still 0.
bool CCorvaneSdkImpl::SetProxyHost(const char* host) {
    return SetString(m_settings.proxyHost, host);
}

bool CCorvaneSdkImpl::SetProxyPort(uint16_t port) {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    m_settings.proxyPort = port;
    return true;
}

bool CCorvaneSdkImpl::SetProxyUser(const char* user) {
    return SetString(m_settings.proxyUser, user);
}

bool CCorvaneSdkImpl::SetProxyPassword(const char* password) {
    return SetString(m_settings.proxyPassword, password);
}

bool CCorvaneSdkImpl::SetPacFileURL(const char* url) { return SetString(m_pacUrl, url); }

const char* CCorvaneSdkImpl::GetProxyHost() {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    return m_settings.proxyHost.c_str();
}

uint16_t CCorvaneSdkImpl::GetProxyPort() {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    return m_settings.proxyPort;
}

const char* CCorvaneSdkImpl::GetProxyUser() {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    return m_settings.proxyUser.c_str();
}

void CCorvaneSdkImpl::SetLogLevel(qx_log_level level) {
    // Out-of-range levels are clamped to QX_LOG_NONE..QX_LOG_DEBUG before storing.
    m_logLevel->store(std::clamp(static_cast<int>(level), int(QX_LOG_NONE), int(QX_LOG_DEBUG)));
}

qx_log_level CCorvaneSdkImpl::GetLogLevel() {
    return static_cast<qx_log_level>(m_logLevel->load());
}

std::shared_ptr<CBrokerLink> CCorvaneSdkImpl::CurrentLink() {
    std::lock_guard<std::mutex> lock(m_linkMutex);
    return m_link;
}

// Stop runs without m_linkMutex held. When OnOwnThread is true, the caller is inside the link's
// own I/O thread (the lost-link callback path), so the link is parked in m_retired for the
// destructor; otherwise only this call's reference is dropped on return.
void CCorvaneSdkImpl::Retire(std::shared_ptr<CBrokerLink> link) {
    link->Stop();
    if (link->OnOwnThread()) {
        std::lock_guard<std::mutex> lock(m_linkMutex);
        m_retired.push_back(std::move(link));
    }
}

bool CCorvaneSdkImpl::Connect() {
    // The copy is taken under the lock, so the network work runs without m_settingsMutex and later
    // setter calls do not affect this attempt.
    SLinkSettings settings;
    {
        std::lock_guard<std::mutex> lock(m_settingsMutex);
        settings = m_settings;
    }
    // A proxy host with port 0 is incomplete. Every early return cleanses the copied secrets
    // first.
    const bool proxyIncomplete = !settings.proxyHost.empty() && settings.proxyPort == 0;
    if (settings.brokerHost.empty() || settings.user.empty() || proxyIncomplete) {
        Wipe(settings.password);
        Wipe(settings.proxyPassword);
        return Refuse(QX_ERR_INVALID_ARGUMENT);
    }
    std::shared_ptr<CBrokerLink> old;
    {
        std::lock_guard<std::mutex> lock(m_linkMutex);
        // Refused while another Connect is starting a link or the current link is up; a link that
        // exists but is down gets replaced.
        if (m_connecting || (m_link && m_link->IsUp())) {
            Wipe(settings.password);
            Wipe(settings.proxyPassword);
            return Refuse(QX_ERR_BUSY);
        }
        // Set before the lock is released, so a second Connect in between gets QX_ERR_BUSY and
        // GetConnectionStatus reports connecting.
        m_connecting = true;
        old = std::move(m_link);
    }
    if (old) Retire(std::move(old));

    auto link = std::make_shared<CBrokerLink>(m_log, [this] { OnLinkLost(); });
    const int result = link->Start(settings);
    Wipe(settings.password);
    Wipe(settings.proxyPassword);
    {
        std::lock_guard<std::mutex> lock(m_linkMutex);
        m_connecting = false;
        // The new link is stored only on success. On failure it is released at the end of this
        // call and the node has no link, since the old one was already taken and stopped.
        if (result == QX_OK) m_link = link;
    }
    if (result != QX_OK) return Refuse(result);
    m_lastError = QX_OK;
    return true;
}

int CCorvaneSdkImpl::GetConnectionStatus() {
    std::lock_guard<std::mutex> lock(m_linkMutex);
    if (m_connecting) return QX_STATUS_CONNECTING;
    return m_link ? m_link->Status() : int(QX_STATUS_DISCONNECTED);
}

void CCorvaneSdkImpl::DisConnect() {
    std::shared_ptr<CBrokerLink> link;
    {
        std::lock_guard<std::mutex> lock(m_linkMutex);
        link = std::move(m_link);
    }
    if (link) Retire(std::move(link));
}

// Function and context are replaced together under the lock, so OnLinkLost never pairs a new
// function with an old context.
void CCorvaneSdkImpl::SetConnErrCallBack(int (*fn)(void*), void* context) {
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_callback = fn;
    m_callbackContext = context;
}

// Called from the link. The callback runs after m_callbackMutex is released, so it may itself call
// SetConnErrCallBack without deadlock. Its int result is ignored.
void CCorvaneSdkImpl::OnLinkLost() {
    int (*fn)(void*) = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        fn = m_callback;
        context = m_callbackContext;
    }
    if (fn) fn(context);
}

const char* CCorvaneSdkImpl::GetIPAddrStr() {
    auto link = CurrentLink();
    std::string text;
    if (link && link->IsUp()) {
        in_addr addr{};
        addr.s_addr = htonl(link->OverlayIp());
        char buf[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &addr, buf, sizeof buf)) text = buf;
    }
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    if (m_ipText != text) m_ipText = text;
    return m_ipText.c_str();
}

int CCorvaneSdkImpl::GetNetMask() {
    auto link = CurrentLink();
    return link && link->IsUp() ? link->PrefixLength() : 0;
}

// Only 0 is accepted as the first argument. Port 0 makes an outgoing stream socket, and any other
// port makes a listener on that port. The socket is handed the link current at this moment, null
// if there is none.
ICorvaneSocket* CCorvaneSdkImpl::CreateSocket(int zero, uint16_t port) {
    if (zero != 0) {
        Refuse(QX_ERR_INVALID_ARGUMENT);
        return nullptr;
    }
    auto state = std::make_shared<CSocketState>(
        port == 0 ? CSocketState::Kind::Stream : CSocketState::Kind::Listener, port);
    return new CCorvaneSocket(CurrentLink(), std::move(state));
}

int CCorvaneSdkImpl::GetAddrInfo(const char* host, const char* service, const addrinfo* hints,
                                 addrinfo** result) {
    if (!result) return EAI_FAIL;
    *result = nullptr;
    if (!host || !*host) return EAI_NONAME;
    if (hints) {
        if (hints->ai_family != AF_UNSPEC && hints->ai_family != AF_INET) return EAI_FAMILY;
        if (hints->ai_socktype != 0 && hints->ai_socktype != SOCK_STREAM) return EAI_SOCKTYPE;
        if (hints->ai_protocol != 0 && hints->ai_protocol != IPPROTO_TCP) return EAI_SOCKTYPE;
    }
    std::uint16_t port = 0;
    if (!ParseService(service, port)) return EAI_SERVICE;

    std::uint32_t ip = 0;
    in_addr literal{};
    if (inet_pton(AF_INET, host, &literal) == 1) {
        ip = ntohl(literal.s_addr);
    } else {
        // Other names need a link that is up and go to the broker as a Resolve request; with no
        // such link the temporary failure EAI_AGAIN is returned.
        const std::string name(host);
        if (name.size() > Wire::kMaxString) return EAI_NONAME;
        auto link = CurrentLink();
        if (!link || !link->IsUp()) return EAI_AGAIN;
        std::vector<std::uint8_t> reply;
        const int rc = link->Request(Wire::FrameType::Resolve, &name, reply);
        // A timeout also counts as temporary (EAI_AGAIN); any other request failure is EAI_FAIL.
        if (rc != QX_OK) return rc == QX_ERR_TIMEOUT ? EAI_AGAIN : EAI_FAIL;
        Wire::PayloadReader r(reply.data(), reply.size());
        std::uint32_t status = 0;
        // The reply must be exactly a status and an IPv4 address; host-not-found maps to
        // EAI_NONAME, and other statuses map to EAI_FAIL.
        if (!r.U32(status) || !r.U32(ip) || !r.Complete()) return EAI_FAIL;
        if (status == QX_ERR_HOST_NOT_FOUND) return EAI_NONAME;
        if (status != QX_OK) return EAI_FAIL;
    }
    addrinfo* entry = MakeEntry(ip, port);
    if (!entry) return EAI_MEMORY;
    *result = entry;
    return 0;
}

// Frees each entry with std::free, matching MakeEntry's single calloc block per entry.
void CCorvaneSdkImpl::FreeAddrInfo(addrinfo* list) {
    while (list) {
        addrinfo* next = list->ai_next;
        std::free(list);
        list = next;
    }
}

bool CCorvaneSdkImpl::RequestAccessCode(char* code, int codeSize, int* ttlSeconds) {
    // The buffer must hold seven digits plus the terminator, so codeSize must be at least 8.
    if (!code || codeSize < kAccessCodeLength + 1) return Refuse(QX_ERR_INVALID_ARGUMENT);
    auto link = CurrentLink();
    if (!link || !link->IsUp()) return Refuse(QX_ERR_NOT_CONNECTED);
    if (link->IsCustomer()) return Refuse(QX_ERR_PERMISSION);
    std::vector<std::uint8_t> reply;
    const int rc = link->Request(Wire::FrameType::CodeRequest, nullptr, reply);
    if (rc != QX_OK) return Refuse(rc);
    Wire::PayloadReader r(reply.data(), reply.size());
    std::uint32_t status = 0, ttl = 0;
    std::string text;
    // Reply layout: status, code text, time to live in seconds, and nothing after.
    if (!r.U32(status) || !r.Str(text) || !r.U32(ttl) || !r.Complete())
        return Refuse(QX_ERR_PROTOCOL);
    if (status != QX_OK) return Refuse(static_cast<int>(status));
    // Exactly seven ASCII digits are required; otherwise a protocol error is reported and the
    // caller's buffer is left untouched.
    const bool digits =
        text.size() == std::size_t(kAccessCodeLength) &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return Refuse(QX_ERR_PROTOCOL);
    std::memcpy(code, text.c_str(), text.size() + 1);
    if (ttlSeconds) *ttlSeconds = static_cast<int>(ttl);
    // Only the last two digits are logged: for "1234567", substr(5) gives "67" and the line reads
    // "access code ....67 issued, valid N s".
    m_log.Write(QX_LOG_INFO, "access code ...." + text.substr(5) + " issued, valid " +
                                 std::to_string(ttl) + " s");
    m_lastError = QX_OK;
    return true;
}

}  // namespace Sdk
}  // namespace QX
}  // namespace Tqmr
