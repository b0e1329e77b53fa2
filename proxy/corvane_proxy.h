// CorvaneProxy: the one exported class of libCorvaneProxy.so. It configures the overlay node,
// joins and leaves the overlay network, and runs the TCP port forwards and HTTP proxies that
// relay connections between the local machine and the overlay.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qxstack/corvane_sdk.h"

#if defined(_WIN32)
#define CORVANE_PROXY_API __declspec(dllexport)
#else
#define CORVANE_PROXY_API __attribute__((visibility("default")))
#endif

class CLogOutPut;

namespace Tqmr {
namespace QX {
namespace Proxy {

class CSortListInfo;

/// Threads: the host calls every operation from one thread. The overlay node, the log sink,
/// the overlay name resolution flag and the forward list are process-wide and shared by every
/// instance; they are unguarded because of that single calling thread. The connection-error
/// callback runs on a thread of the overlay SDK. Listeners run their own threads (see
/// CTcpProxyBind); Stop joins them all.
class CORVANE_PROXY_API CorvaneProxy {
public:
    CorvaneProxy();
    /// Stops and destroys every forward and proxy; the overlay node stays.
    ~CorvaneProxy();
    CorvaneProxy(const CorvaneProxy&) = delete;
    CorvaneProxy& operator=(const CorvaneProxy&) = delete;

    // Settings of the overlay node, passed through unchanged (see qxstack/corvane_sdk.h).
    bool SetBrokerUri(const char* uri);
    bool SetUserID(const char* user);
    bool SetPassword(const char* password);
    void SetQXSSL(bool on);
    bool SetBrokerCipherSuite(const char* suites);
    bool SetBrokerServerRootCA(const char* pemPath);
    bool SetBrokerClientCertificate(const char* pemPath);
    bool SetBrokerPrivateKey(const char* pemPath);
    bool SetQXCipherSuite(const char* suites);
    bool SetQXServerRootCA(const char* pemPath);
    bool SetQXClientCertificate(const char* pemPath);
    bool SetQXClientPrivateKey(const char* pemPath);
    bool SetKeepAliveInterval(int seconds);
    bool SetProxyHost(const char* host);
    bool SetProxyUser(const char* user);
    bool SetProxyPassword(const char* password);
    bool SetPacFileURL(const char* url);
    bool SetProxyPort(std::uint16_t port);
    void SetBrokerIgnoreCommonName(bool ignore);
    void SetBrokerIgnoreExpired(bool ignore);
    void SetQXIgnoreCommonName(bool ignore);
    void SetQXIgnoreExpired(bool ignore);
    bool SetBrokerIgnoreCertCheck(bool ignore);
    bool SetQXIgnoreCertCheck(bool ignore);
    const char* GetBrokerUri();
    const char* GetUserID();
    const char* GetPassword();
    const char* GetBrokerCipherSuite();
    const char* GetQXCipherSuite();
    const char* GetProxyHost();
    const char* GetProxyUser();
    const char* GetProxyPassword();
    const char* GetIPAddrStr();
    bool GetQXSSL();
    bool GetBrokerIgnoreCommonName();
    bool GetBrokerIgnoreExpired();
    bool GetQXIgnoreCommonName();
    bool GetQXIgnoreExpired();
    int GetKeepAliveInterval();
    int GetNetMask();
    std::uint16_t GetProxyPort();
    void SetLogLevel(qx_log_level level);
    qx_log_level GetLogLevel();
    bool Connect();
    int GetConnectionStatus();
    void DisConnect();
    void SetConnErrCallBack(int (*fn)(void*), void* context);
    int GetLastError();

    /// True: host names of outgoing overlay connections and of route decisions are resolved
    /// on the overlay; false: by the system's resolver. Initially true.
    void SetQXDNSRefer(bool overlay);
    /// The sink every part of the library logs through; null logs nothing. Not owned.
    void setLogObject(CLogOutPut* log);

    /// 0 added, -1 the (port, listenLocal) pair exists already, -2 the listener cannot be made.
    /// listenLocal true accepts on 127.0.0.1 and reaches host over the overlay; false accepts
    /// on the overlay and reaches host through the operating system.
    int AddPortForward(std::uint16_t listenPort, const char* host, std::uint16_t remotePort,
                       bool listenLocal);
    /// Stops and removes the first forward or proxy with that port and flag, if any.
    void DelPortForward(std::uint16_t port, bool listenLocal);

    /// Declares an HTTP proxy listener; results as AddPortForward. A proxy session that carried
    /// no data either way for idleSeconds ends (0: never; values beyond 32 bits are taken as
    /// the 32-bit maximum). Each destination is reached directly or over the overlay as the
    /// route lists loaded by Start say.
    int AddHTTPProxy(std::uint16_t listenPort, unsigned long idleSeconds, bool listenLocal);
    /// The same as DelPortForward: removes a forward or a proxy.
    void DelHTTPProxy(std::uint16_t port, bool listenLocal);

    /// The key of the route-list files "Virtual.list" and "Reality.list": exactly 11 decimal
    /// digits, the key the files were enciphered with (see the corvane-routes tool). Read by
    /// every later Start. False, and the key left as it was, for any other text. Until a key
    /// is set the lists are not read and every destination of an HTTP proxy goes through the
    /// overlay, as when there is no "Virtual.list". The key is never logged and cannot be read
    /// back.
    bool SetRouteListKey(const char* key);

    /// Loads a new route-list set from "Virtual.list" and "Reality.list" in the current
    /// directory, then starts every listener in order with it; true when all of them started
    /// (also for none). The outcome of loading does not change the result.
    bool Start();
    /// Stops every listener and waits for all of their sessions; the entries stay.
    void Stop();

private:
    /// Loaded at each Start, for the HTTP proxies' route decisions; null before.
    std::unique_ptr<CSortListInfo> m_routes;
    /// Sets of earlier Starts that listeners still running may use; freed with the instance.
    std::vector<std::unique_ptr<CSortListInfo>> m_retiredRoutes;
    /// True from a Start until the next Stop: listeners may hold m_routes.
    bool m_bRoutesInUse = false;
    /// The route-list key; wiped when replaced and on destruction.
    std::string m_routeKey;
};

}  // namespace Proxy
}  // namespace QX
}  // namespace Tqmr
