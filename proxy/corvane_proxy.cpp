/*
 * Implements CorvaneProxy by passing each node setting straight to the process-wide SDK object
 * from CProxyGlobals, and by keeping a process-wide list of listeners keyed by (port,
 * listenLocal). AddPortForward and AddHTTPProxy only record an entry, and nothing listens until
 * the next Start. Start loads a fresh route-list set and hands it to every listener. Stop stops
 * them all and frees the sets kept from earlier Starts, and DelPortForward stops and removes a
 * single entry. Sets from earlier Starts wait in m_retiredRoutes until Stop, because listeners
 * still running may use them.
 */
#include "corvane_proxy.h"

#include <openssl/crypto.h>

#include <climits>
#include <memory>
#include <new>
#include <vector>

#include "http/http_proxy_bind.h"
#include "http/route_list_cipher.h"
#include "http/sort_list_info.h"
#include "proxy_globals.h"
#include "tcp_port_foward_bind.h"
#include "tcp_proxy_bind.h"

namespace Tqmr {
namespace QX {
namespace Proxy {

namespace {

/// One declared forward or proxy; (listenPort, listenLocal) identifies it.
struct ForwardEntry {
    std::uint16_t listenPort;
    std::unique_ptr<CTcpProxyBind> listener;
    bool listenLocal;
};

/// Shared by every instance; only the host's one calling thread touches it.
std::vector<ForwardEntry>& Forwards() {
    // A function-local static, built on first use and shared by every CorvaneProxy instance, so
    // entries added through one instance are seen, started and destroyed through any other.
    static std::vector<ForwardEntry> forwards;
    return forwards;
}

Sdk::ICorvaneSdk& Node() { return *CProxyGlobals::GetSdk(); }

// A linear scan; the Add methods call it so that one (port, flag) pair never appears twice.
bool HasEntry(std::uint16_t listenPort, bool listenLocal) {
    for (const ForwardEntry& e : Forwards())
        if (e.listenPort == listenPort && e.listenLocal == listenLocal) return true;
    return false;
}

// Overwrites the characters before clearing, so the key is removed from the string's buffer and
// not just hidden by a zero length.
void Wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(&secret[0], secret.size());
    secret.clear();
}

}  // namespace

CorvaneProxy::CorvaneProxy() { CProxyGlobals::GetSdk(); }

// Listeners are stopped before the entries and route sets are destroyed, so no listener thread is
// left using a freed listener or set. Clearing the shared list also removes entries added through
// other instances.
CorvaneProxy::~CorvaneProxy() {
    Stop();
    Forwards().clear();
    m_routes.reset();
    m_retiredRoutes.clear();
    Wipe(m_routeKey);
}

bool CorvaneProxy::SetBrokerUri(const char* uri) { return Node().SetBrokerUri(uri); }
bool CorvaneProxy::SetUserID(const char* user) { return Node().SetUserID(user); }
bool CorvaneProxy::SetPassword(const char* password) { return Node().SetPassword(password); }
void CorvaneProxy::SetQXSSL(bool on) { Node().SetQXSSL(on); }
bool CorvaneProxy::SetBrokerCipherSuite(const char* s) { return Node().SetBrokerCipherSuite(s); }
bool CorvaneProxy::SetBrokerServerRootCA(const char* p) { return Node().SetBrokerServerRootCA(p); }
bool CorvaneProxy::SetBrokerClientCertificate(const char* p) {
    return Node().SetBrokerClientCertificate(p);
}
bool CorvaneProxy::SetBrokerPrivateKey(const char* p) { return Node().SetBrokerPrivateKey(p); }
bool CorvaneProxy::SetQXCipherSuite(const char* s) { return Node().SetQXCipherSuite(s); }
bool CorvaneProxy::SetQXServerRootCA(const char* p) { return Node().SetQXServerRootCA(p); }
bool CorvaneProxy::SetQXClientCertificate(const char* p) {
    return Node().SetQXClientCertificate(p);
}
bool CorvaneProxy::SetQXClientPrivateKey(const char* p) { return Node().SetQXClientPrivateKey(p); }
bool CorvaneProxy::SetKeepAliveInterval(int s) { return Node().SetKeepAliveInterval(s); }
bool CorvaneProxy::SetProxyHost(const char* host) { return Node().SetProxyHost(host); }
bool CorvaneProxy::SetProxyUser(const char* user) { return Node().SetProxyUser(user); }
bool CorvaneProxy::SetProxyPassword(const char* pw) { return Node().SetProxyPassword(pw); }
bool CorvaneProxy::SetPacFileURL(const char* url) { return Node().SetPacFileURL(url); }
bool CorvaneProxy::SetProxyPort(std::uint16_t port) { return Node().SetProxyPort(port); }
void CorvaneProxy::SetBrokerIgnoreCommonName(bool b) { Node().SetBrokerIgnoreCommonName(b); }
void CorvaneProxy::SetBrokerIgnoreExpired(bool b) { Node().SetBrokerIgnoreExpired(b); }
void CorvaneProxy::SetQXIgnoreCommonName(bool b) { Node().SetQXIgnoreCommonName(b); }
void CorvaneProxy::SetQXIgnoreExpired(bool b) { Node().SetQXIgnoreExpired(b); }
bool CorvaneProxy::SetBrokerIgnoreCertCheck(bool b) { return Node().SetBrokerIgnoreCertCheck(b); }
bool CorvaneProxy::SetQXIgnoreCertCheck(bool b) { return Node().SetQXIgnoreCertCheck(b); }
const char* CorvaneProxy::GetBrokerUri() { return Node().GetBrokerUri(); }
const char* CorvaneProxy::GetUserID() { return Node().GetUserID(); }
const char* CorvaneProxy::GetPassword() { return Node().GetPassword(); }
const char* CorvaneProxy::GetBrokerCipherSuite() { return Node().GetBrokerCipherSuite(); }
const char* CorvaneProxy::GetQXCipherSuite() { return Node().GetQXCipherSuite(); }
const char* CorvaneProxy::GetProxyHost() { return Node().GetProxyHost(); }
const char* CorvaneProxy::GetProxyUser() { return Node().GetProxyUser(); }
const char* CorvaneProxy::GetProxyPassword() { return Node().GetProxyPassword(); }
const char* CorvaneProxy::GetIPAddrStr() { return Node().GetIPAddrStr(); }
bool CorvaneProxy::GetQXSSL() { return Node().GetQXSSL(); }
bool CorvaneProxy::GetBrokerIgnoreCommonName() { return Node().GetBrokerIgnoreCommonName(); }
bool CorvaneProxy::GetBrokerIgnoreExpired() { return Node().GetBrokerIgnoreExpired(); }
bool CorvaneProxy::GetQXIgnoreCommonName() { return Node().GetQXIgnoreCommonName(); }
bool CorvaneProxy::GetQXIgnoreExpired() { return Node().GetQXIgnoreExpired(); }
int CorvaneProxy::GetKeepAliveInterval() { return Node().GetKeepAliveInterval(); }
int CorvaneProxy::GetNetMask() { return Node().GetNetMask(); }
std::uint16_t CorvaneProxy::GetProxyPort() { return Node().GetProxyPort(); }
void CorvaneProxy::SetLogLevel(qx_log_level level) { Node().SetLogLevel(level); }
qx_log_level CorvaneProxy::GetLogLevel() { return Node().GetLogLevel(); }
bool CorvaneProxy::Connect() { return Node().Connect(); }
int CorvaneProxy::GetConnectionStatus() { return Node().GetConnectionStatus(); }
void CorvaneProxy::DisConnect() { Node().DisConnect(); }
void CorvaneProxy::SetConnErrCallBack(int (*fn)(void*), void* context) {
    Node().SetConnErrCallBack(fn, context);
}
int CorvaneProxy::GetLastError() { return Node().GetLastError(); }

void CorvaneProxy::SetQXDNSRefer(bool overlay) { CProxyGlobals::SetQXDNSRefer(overlay); }

void CorvaneProxy::setLogObject(CLogOutPut* log) { CProxyGlobals::SetLogSink(log); }

int CorvaneProxy::AddPortForward(std::uint16_t listenPort, const char* host,
                                 std::uint16_t remotePort, bool listenLocal) {
    // A duplicate is reported as -1 before the host is looked at. A null host and a failed
    // allocation both give -2; nothrow new yields null instead of throwing.
    if (HasEntry(listenPort, listenLocal)) return -1;
    if (host == nullptr) return -2;
    std::unique_ptr<CTcpProxyBind> listener(
        new (std::nothrow) CTcpPortFowardBind(listenLocal, listenPort, host, remotePort));
    if (!listener) return -2;
    // The entry is only recorded; the listener starts at the next Start.
    Forwards().push_back(ForwardEntry{listenPort, std::move(listener), listenLocal});
    return 0;
}

void CorvaneProxy::DelPortForward(std::uint16_t port, bool listenLocal) {
    auto& forwards = Forwards();
    for (auto it = forwards.begin(); it != forwards.end(); ++it) {
        if (it->listenPort == port && it->listenLocal == listenLocal) {
            it->listener->Stop();
            // erase invalidates the iterator, so the loop returns at once. HasEntry keeps pairs
            // unique, so there is no second match to look for.
            forwards.erase(it);
            return;
        }
    }
}

int CorvaneProxy::AddHTTPProxy(std::uint16_t listenPort, unsigned long idleSeconds,
                               bool listenLocal) {
    if (HasEntry(listenPort, listenLocal)) return -1;
    // Clamps rather than truncates: where unsigned long is 64 bits, 5000000000 becomes UINT_MAX
    // instead of wrapping to 705032704.
    const unsigned idle = idleSeconds > UINT_MAX ? UINT_MAX : static_cast<unsigned>(idleSeconds);
    std::unique_ptr<CTcpProxyBind> listener(new (std::nothrow)
                                                CHTTPProxyBind(listenLocal, listenPort, idle));
    if (!listener) return -2;
    Forwards().push_back(ForwardEntry{listenPort, std::move(listener), listenLocal});
    return 0;
}

void CorvaneProxy::DelHTTPProxy(std::uint16_t port, bool listenLocal) {
    // Forwards and proxies share one list and one key, so the same removal serves both.
    DelPortForward(port, listenLocal);
}

bool CorvaneProxy::SetRouteListKey(const char* key) {
    // The key is validated before the old one is wiped, so a rejected key leaves the previous key
    // in place.
    if (key == nullptr || !CRouteListCipher::IsValidKey(key)) return false;
    Wipe(m_routeKey);
    m_routeKey = key;
    return true;
}

bool CorvaneProxy::Start() {
    auto routes = std::make_unique<CSortListInfo>();
    // The outcome of loading is not checked; Start's result depends only on the listeners.
    routes->LoadListFiles("Virtual.list", "Reality.list", m_routeKey);
    // Listeners still running from an earlier Start keep the set they were given (they refuse
    // a second Start), so that set may only be freed once Stop has ended them all.
    if (m_routes && m_bRoutesInUse) m_retiredRoutes.push_back(std::move(m_routes));
    m_routes = std::move(routes);
    // Marks the new set as possibly held, so the next Start before a Stop retires it instead of
    // freeing it.
    m_bRoutesInUse = true;
    bool all = true;
    for (ForwardEntry& e : Forwards())
        if (!e.listener->Start(m_routes.get())) all = false;
    return all;
}

void CorvaneProxy::Stop() {
    for (ForwardEntry& e : Forwards()) e.listener->Stop();
    // No listener runs now, so no session holds a route-list set any more.
    m_retiredRoutes.clear();
    // After this, the next Start may free m_routes directly instead of retiring it.
    m_bRoutesInUse = false;
}

}  // namespace Proxy
}  // namespace QX
}  // namespace Tqmr
