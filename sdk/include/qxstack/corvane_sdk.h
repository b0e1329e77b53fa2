// QXStack: the client side of the Corvane overlay network.
//
// A node joins the overlay through one TLS connection to the broker (optionally through an HTTP
// proxy with CONNECT), gets an overlay IPv4 address from 100.64.0.0/10, and opens or accepts
// byte streams that the broker relays between nodes. Every stream has its own flow control.
#pragma once

#include <cstdint>

struct addrinfo;
struct sockaddr;

#if defined(_WIN32)
#define QXSTACK_API __declspec(dllexport)
#else
#define QXSTACK_API __attribute__((visibility("default")))
#endif

/// Verbosity of the SDK's own diagnostics, written to standard error. Secrets are never written.
enum qx_log_level {
    QX_LOG_NONE = 0,
    QX_LOG_ERROR = 1,
    QX_LOG_WARNING = 2,
    QX_LOG_INFO = 3,
    QX_LOG_DEBUG = 4,
};

namespace Tqmr {
namespace QX {
namespace Sdk {

/// Codes of GetLastError on the SDK object, its sockets and its selectors.
enum QxError : int {
    QX_OK = 0,
    QX_ERR_INVALID_ARGUMENT = 1,   ///< a null, empty, malformed or out-of-range argument
    QX_ERR_NOT_CONNECTED = 2,      ///< the node has not joined the overlay (or has left it)
    QX_ERR_BUSY = 4,               ///< Connect while connected or connecting
    QX_ERR_LOGIN_REFUSED = 5,      ///< wrong operator name or password, or wrong broker password
    QX_ERR_BROKER_UNREACHABLE = 6, ///< network, TLS (certificate included) or HTTP proxy failure
    QX_ERR_PROTOCOL = 7,           ///< the broker sent something this SDK does not understand
    QX_ERR_PERMISSION = 8,         ///< the broker does not let this node do that
    QX_ERR_BAD_SOCKET = 9,         ///< the socket is closed or in the wrong state for the call
    QX_ERR_REFUSED = 10,           ///< nothing listens at that overlay address and port
    QX_ERR_HOST_NOT_FOUND = 11,    ///< no node of that name is visible to this node
    QX_ERR_ADDRESS_IN_USE = 12,    ///< this node already listens on that overlay port
    QX_ERR_RESET = 13,             ///< the stream was aborted by the peer, the broker or link loss
    QX_ERR_ACCESS_CODE = 14,       ///< access code unknown, expired, used or locked out
    QX_ERR_LIMIT = 15,             ///< too many streams or requests
    QX_ERR_TIMEOUT = 24,           ///< a wait passed its time-out
};

/// Values of GetConnectionStatus.
enum QxConnectionStatus : int {
    QX_STATUS_DISCONNECTED = 0,
    QX_STATUS_CONNECTING = 1,
    QX_STATUS_CONNECTED = 2,
    QX_STATUS_LOST = 3,  ///< was connected; the link to the broker broke
};

/// A byte stream or a listener on the overlay network. Created by ICorvaneSdk::CreateSocket or
/// returned by Accept; released by Close, never by delete.
///
/// Threads: any one thread may use a socket; Close and Shutdown may be called from another
/// thread to end a blocking Accept, Connect, Recv or Send, which then return a failure.
class ICorvaneSocket {
public:
    virtual int GetLastError() = 0;
    /// Opens a stream to an overlay IPv4 address (sockaddr_in); 0 when connected, -1 on failure.
    virtual int Connect(const sockaddr* addr, int addrLen) = 0;
    /// Listens on the port given to CreateSocket; 0 on success. The backlog bounds the queue of
    /// streams not yet accepted (values above 1024 are taken as 1024).
    virtual int Listen(int backlog) = 0;
    /// Waits for the next stream; a new socket, or null on failure or after Close.
    virtual ICorvaneSocket* Accept(sockaddr* addr, int* addrLen) = 0;
    /// The far end's overlay address (sockaddr_in); 0 on success.
    virtual int GetPeerName(sockaddr* addr, int* addrLen) = 0;
    /// Blocks until data; bytes read, 0 at end of stream, -1 on failure. flags must be 0.
    virtual int Recv(char* buf, int len, int flags) = 0;
    /// Blocks until the peer's window admits data; bytes sent (may be fewer than len), -1 on
    /// failure. flags must be 0.
    virtual int Send(const char* buf, int len, int flags) = 0;
    /// Ends the stream (end of stream for the peer when it is open) and releases the socket.
    virtual void Close() = 0;
    /// how 1 (or 2): no more sending, the peer reads end of stream. how 0 is accepted, no effect.
    virtual void Shutdown(int how) = 0;

protected:
    virtual ~ICorvaneSocket() = default;
};

/// Waits on one or more sockets. Deleted by its owner.
class ICorvaneSelector {
public:
    virtual ~ICorvaneSelector() = default;
    /// QX_ERR_TIMEOUT (24) after a Select that timed out.
    virtual int GetLastError() = 0;
    /// events: 1 readable (data, end of stream, failure) or acceptable, 2 writable (window open).
    /// Adding a socket again replaces its events. False for a null or closed socket.
    virtual bool Add(ICorvaneSocket* socket, int events) = 0;
    /// Waits up to timeoutMs for one of the added sockets; returns it with its ready events
    /// stored through events, or null (GetLastError 24 on time-out, 9 when nothing usable was
    /// added or a socket was closed).
    virtual ICorvaneSocket* Select(int* events, unsigned timeoutMs) = 0;
};

/// The node. Strings returned by getters stay owned by the SDK object and stay valid until the
/// same setting is set again.
///
/// Settings that take effect at the next Connect: the broker URI ("qxs://HOST[:PORT][/...]",
/// "https://..." or "HOST:PORT"; port 443 when none is given), user identifier and password,
/// the Broker* TLS settings, the proxy settings and the keep-alive interval.
/// Stored only, with no effect in this implementation: the QX* settings (streams between
/// nodes travel inside the broker's TLS connection) and SetPacFileURL.
class ICorvaneSdk {
public:
    virtual int GetLastError() = 0;

    virtual bool SetBrokerUri(const char* uri) = 0;
    virtual bool SetUserID(const char* user) = 0;
    virtual bool SetPassword(const char* password) = 0;
    virtual const char* GetBrokerUri() = 0;
    virtual const char* GetUserID() = 0;
    /// Returns an empty string: the password is never handed back in the clear.
    virtual const char* GetPassword() = 0;

    /// TLS towards the broker. Cipher suites use OpenSSL's list syntax (TLS 1.2; TLS 1.3 keeps
    /// its defaults). Root CA, client certificate and key are PEM file paths; without a root CA
    /// the system's trusted CAs are used.
    virtual bool SetBrokerCipherSuite(const char* suites) = 0;
    virtual bool SetBrokerServerRootCA(const char* pemPath) = 0;
    virtual bool SetBrokerClientCertificate(const char* pemPath) = 0;
    virtual bool SetBrokerPrivateKey(const char* pemPath) = 0;
    virtual const char* GetBrokerCipherSuite() = 0;
    /// Accept a certificate whose names do not match the broker's host.
    virtual void SetBrokerIgnoreCommonName(bool ignore) = 0;
    /// Accept an expired (or not yet valid) certificate.
    virtual void SetBrokerIgnoreExpired(bool ignore) = 0;
    /// Skip certificate verification altogether.
    virtual bool SetBrokerIgnoreCertCheck(bool ignore) = 0;
    virtual bool GetBrokerIgnoreCommonName() = 0;
    virtual bool GetBrokerIgnoreExpired() = 0;

    /// Stored only (see above).
    virtual void SetQXSSL(bool on) = 0;
    virtual bool GetQXSSL() = 0;
    virtual bool SetQXCipherSuite(const char* suites) = 0;
    virtual bool SetQXServerRootCA(const char* pemPath) = 0;
    virtual bool SetQXClientCertificate(const char* pemPath) = 0;
    virtual bool SetQXClientPrivateKey(const char* pemPath) = 0;
    virtual const char* GetQXCipherSuite() = 0;
    virtual void SetQXIgnoreCommonName(bool ignore) = 0;
    virtual void SetQXIgnoreExpired(bool ignore) = 0;
    virtual bool SetQXIgnoreCertCheck(bool ignore) = 0;
    virtual bool GetQXIgnoreCommonName() = 0;
    virtual bool GetQXIgnoreExpired() = 0;

    /// Seconds between keep-alive probes, 1 to 3600 (default 30). The link counts as lost when
    /// nothing arrives for three intervals.
    virtual bool SetKeepAliveInterval(int seconds) = 0;
    virtual int GetKeepAliveInterval() = 0;

    /// An HTTP proxy reached with CONNECT; an empty host means a direct connection. With a user
    /// set, the proxy gets "Proxy-Authorization: Basic".
    virtual bool SetProxyHost(const char* host) = 0;
    virtual bool SetProxyPort(uint16_t port) = 0;
    virtual bool SetProxyUser(const char* user) = 0;
    virtual bool SetProxyPassword(const char* password) = 0;
    /// Stored only (see above).
    virtual bool SetPacFileURL(const char* url) = 0;
    virtual const char* GetProxyHost() = 0;
    virtual uint16_t GetProxyPort() = 0;
    virtual const char* GetProxyUser() = 0;
    /// Returns an empty string: the password is never handed back in the clear.
    virtual const char* GetProxyPassword() = 0;

    virtual void SetLogLevel(qx_log_level level) = 0;
    virtual qx_log_level GetLogLevel() = 0;

    /// Joins the overlay: the user identifier is either an operator account (logs in as operator)
    /// or a seven-digit access code (logs in as customer with the broker password). Blocks until
    /// joined or failed; on failure GetLastError tells why (6 unreachable, 14 access code,
    /// 5 wrong password).
    virtual bool Connect() = 0;
    /// QxConnectionStatus.
    virtual int GetConnectionStatus() = 0;
    /// Leaves the overlay: every socket fails, listeners end, the keep-alive stops.
    virtual void DisConnect() = 0;
    /// fn(context) is called once, on a thread of the SDK, when the link to the broker is lost
    /// after a successful Connect (not on DisConnect). Its result is ignored. The callback may
    /// call any operation of the SDK except DisConnect.
    virtual void SetConnErrCallBack(int (*fn)(void*), void* context) = 0;

    /// This node's overlay address as dotted text, and its netmask as a prefix length (10);
    /// "" and 0 while not connected.
    virtual const char* GetIPAddrStr() = 0;
    virtual int GetNetMask() = 0;

    /// zero must be 0. port 0 makes a socket for Connect, any other port one for Listen.
    virtual ICorvaneSocket* CreateSocket(int zero, uint16_t port) = 0;

    /// getaddrinfo on the overlay: host is a dotted IPv4 address or the name of a node this node
    /// may see (an operator sees the customers of its own access codes, by code). Returns 0 or an
    /// EAI_* code; results are AF_INET stream entries freed with FreeAddrInfo.
    virtual int GetAddrInfo(const char* host, const char* service, const addrinfo* hints,
                            addrinfo** result) = 0;
    virtual void FreeAddrInfo(addrinfo* list) = 0;

    /// Operator nodes: asks the broker for a fresh access code (seven digits) and writes it with
    /// its terminating NUL into code (at least 8 bytes). The code's lifetime in seconds goes to
    /// ttlSeconds when it is not null. False with GetLastError 8 on a customer node.
    virtual bool RequestAccessCode(char* code, int codeSize, int* ttlSeconds) = 0;

protected:
    virtual ~ICorvaneSdk() = default;
};

class QXSTACK_API CorvaneCreator {
public:
    /// The process-wide node; created on first use and never released.
    static ICorvaneSdk* CreateSingletonSdk();
    static ICorvaneSelector* CreateSelector();
    /// An independent node, for tools and tests that need several nodes in one process.
    static ICorvaneSdk* CreateSdk();
    /// Leaves the overlay and frees a node made by CreateSdk (never the singleton).
    static void DestroySdk(ICorvaneSdk* sdk);
};

}  // namespace Sdk
}  // namespace QX
}  // namespace Tqmr
