#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "checks/http_base.h"

namespace Tqmr {
namespace Util {

/// The HTTP(S) client over libcurl: the Linux stand-in for the Windows design's CIEComponent.
/// It tries up to three routes to the server in a fixed order, as `strategies` allows: the
/// configured proxy (or a direct connection when none is configured), the system's proxy
/// settings (on Linux the http_proxy / https_proxy / all_proxy / no_proxy environment), and a
/// direct connection. Only http and https URLs are fetched, redirects included, and server
/// certificates are always verified.
///
/// Threads: as CHttpBase. The credential prompt runs on the request thread; a caller that wants a
/// dialog marshals to its user-interface thread inside the prompt and blocks until it answers.
class CCurlComponent : public CHttpBase {
public:
    /// Bits of `strategies`.
    enum EStrategy : unsigned {
        kStrategyConfigured = 1,  ///< `proxyHost` if set, else direct
        kStrategySystem = 2,      ///< the system's proxy settings, with the credential prompt
        kStrategyDirect = 4,      ///< direct, unless an earlier strategy already went direct
    };

    /// Codes of ReadSystemProxy.
    enum ESystemProxy : int {
        kSystemProxyFound = 0,
        kSystemProxyDirect = 1,   ///< no_proxy names the server
        kSystemProxyNone = 2,     ///< no proxy variable is set for the scheme
        kSystemProxyBadPort = 3,  ///< the proxy's port is missing or followed by other text
    };

    /// The system's proxy for one server, as read from the environment.
    struct SSystemProxy {
        /// The variable's value as libcurl takes it (it may carry credentials: never log it).
        std::string setting;
        /// Host and port of the proxy, without scheme or credentials.
        std::string host;
        std::uint16_t port = 0;
    };

    /// Asked on a 407 of the system's proxy: `proxy` names it ("host:port"); fill `user` and
    /// `password` and return true to try again with them, false to cancel the request.
    using CredentialPrompt =
        std::function<bool(const std::string& proxy, std::string& user, std::string& password)>;

    CCurlComponent();
    ~CCurlComponent() override;

    int GetToFile(const std::string& url, const std::string& path) override;
    int GetToString(const std::string& url, std::string& out) override;
    int Post(const std::string& url, const std::string& body, std::string& out) override;

    /// Reads the proxy that the environment sets for `scheme` ("http" or "https") and `host`.
    static int ReadSystemProxy(const std::string& scheme, const std::string& host,
                               SSystemProxy& out);
    /// Whether `host` is an IPv6 literal without brackets (it is then bracketed in proxy URLs).
    static bool IsIpv6Literal(const std::string& host);

    /// Bit set of EStrategy.
    unsigned strategies = kStrategyConfigured;
    /// The strategy bit of the last attempt, 0 before the first.
    int lastStrategy = 0;
    /// Empty by default: a 407 of the system's proxy is then returned as it is.
    CredentialPrompt credentialPrompt;

private:
    struct SUrl;
    struct SRoute;

    int Request(bool post, const std::string& url, const std::string& body, const std::string& path,
                std::string& out);
    int RunConfigured(const SUrl& url, bool post, const std::string& body, const std::string& path,
                      std::string& out, bool& wentDirect);
    int RunSystem(const SUrl& url, bool post, const std::string& body, const std::string& path,
                  std::string& out, bool& wentDirect);
    int Send(const SUrl& url, const SRoute& route, bool post, const std::string& body,
             const std::string& path, std::string& out);
    /// The one place where a failed attempt becomes -1 and its `error`.
    int Fail(int curlCode, bool fileError);
    void ForgetPromptedCredentials();

    /// Credentials the prompt gave during the current request; wiped when it ends.
    std::string m_promptUser;
    std::string m_promptPassword;
};

}  // namespace Util
}  // namespace Tqmr
