#include "checks/curl_component.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/regex.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

namespace Tqmr {
namespace Util {

namespace {

constexpr long kConnectTimeoutSeconds = 60;
// A server that sends nothing for this long fails the request, so the update check thread can
// never hang for ever on a dead connection.
constexpr long kStallSeconds = 60;
constexpr long kMaxRedirects = 10;
constexpr const char* kFormContentType = "application/x-www-form-urlencoded; charset=UTF-8";

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

/// Header values go out verbatim, so a CR or LF in a setting could add headers of its own:
/// control characters are dropped.
std::string HeaderSafe(const std::string& value) {
    std::string safe;
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7f) safe += c;
    }
    return safe;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return std::string();
    const auto end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

const char* Env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

/// Whether a no_proxy list names `host`: "*" names every host; an entry names the host itself and
/// every host below it as a domain (a leading dot is optional). Brackets of IPv6 are ignored.
bool NoProxyNames(const std::string& list, std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    host = Lower(host);
    std::size_t start = 0;
    while (start <= list.size()) {
        const auto comma = list.find(',', start);
        std::string entry = Lower(Trim(list.substr(start, comma - start)));
        start = comma == std::string::npos ? list.size() + 1 : comma + 1;
        if (entry == "*") return true;
        if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
            entry = entry.substr(1, entry.size() - 2);
        }
        while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        if (entry.empty()) continue;
        if (host == entry) return true;
        if (host.size() > entry.size() &&
            host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
            host[host.size() - entry.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using CurlHeaders = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

/// Creates every missing folder on the way to `path`, parents first.
bool MakeParents(const std::string& path) {
    for (auto slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

bool WriteWhole(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

/// Where one attempt puts the body: libcurl hands it over in chunks of any size, which are cut
/// here into reads of CHttpBase::kReadSize bytes; the short read at the end ends the body. Only a
/// 2xx body is kept: others, and the bodies of redirects, are dropped as they arrive.
class CBodySink final {
public:
    CBodySink(CHttpBase& client, CURL* handle, const std::string& path, std::string& out)
        : m_client(client), m_handle(handle), m_path(path), m_out(out) {}
    ~CBodySink() {
        if (m_fd >= 0) ::close(m_fd);
    }
    CBodySink(const CBodySink&) = delete;
    CBodySink& operator=(const CBodySink&) = delete;

    static std::size_t Write(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<CBodySink*>(self)->Take(data, size * count) ? size * count : 0;
    }

    /// After the transfer of a 2xx response: the last, short read, then the file is closed.
    bool Finish() {
        if (!Start() || !Read(m_pending.size())) return false;
        const int fd = m_fd;
        m_fd = -1;
        if (fd >= 0 && ::close(fd) != 0) {
            m_fileError = true;
            return false;
        }
        return true;
    }

    bool FileError() const { return m_fileError; }

private:
    bool Take(const char* data, std::size_t size) {
        long status = 0;
        curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) return true;
        if (!Start()) return false;
        m_pending.append(data, size);
        while (m_pending.size() >= CHttpBase::kReadSize) {
            if (!Read(CHttpBase::kReadSize)) return false;
        }
        return true;
    }

    /// Opens the file and takes the Content-Length once, before the first read.
    bool Start() {
        if (m_started) return true;
        m_started = true;
        m_out.clear();
        curl_off_t length = -1;
        curl_easy_getinfo(m_handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        m_client.contentLength = length < 0
                                     ? 0
                                     : static_cast<std::uint32_t>(std::min<curl_off_t>(
                                           length, std::numeric_limits<std::uint32_t>::max()));
        if (m_path.empty()) return true;
        // O_NOFOLLOW: a link planted where the download lands must not redirect the write.
        if (MakeParents(m_path)) {
            m_fd =
                ::open(m_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        }
        if (m_fd < 0) m_fileError = true;
        return m_fd >= 0;
    }

    bool Read(std::size_t size) {
        if (m_client.Cancelled()) return false;
        if (m_fd >= 0 && !WriteWhole(m_fd, m_pending.data(), size)) {
            m_fileError = true;
            return false;
        }
        m_out.append(m_pending, 0, size);
        m_pending.erase(0, size);
        m_client.bytesRead += static_cast<std::uint32_t>(size);
        m_client.OnBodyRead(static_cast<std::uint32_t>(size));
        return true;
    }

    CHttpBase& m_client;
    CURL* m_handle;
    const std::string& m_path;
    std::string& m_out;
    std::string m_pending;
    int m_fd = -1;
    bool m_started = false;
    bool m_fileError = false;
};

int AbortWhenCancelled(void* client, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<CHttpBase*>(client)->Cancelled() ? 1 : 0;
}

}  // namespace

struct CCurlComponent::SUrl {
    CurlUrl parsed{nullptr, &curl_url_cleanup};
    std::string scheme;
    std::string host;
};

struct CCurlComponent::SRoute {
    /// Empty: straight to the server; else the proxy URL handed to libcurl.
    std::string proxy;
    const std::string* user = nullptr;
    const std::string* password = nullptr;
    /// Shown to the credential prompt on a 407; empty when there is no prompt.
    std::string promptName;
};

CCurlComponent::CCurlComponent() { GlobalInit(); }

CCurlComponent::~CCurlComponent() { ForgetPromptedCredentials(); }

int CCurlComponent::GetToFile(const std::string& url, const std::string& path) {
    // The text is collected as well and thrown away.
    std::string discarded;
    return Request(false, url, std::string(), path, discarded);
}

int CCurlComponent::GetToString(const std::string& url, std::string& out) {
    return Request(false, url, std::string(), std::string(), out);
}

int CCurlComponent::Post(const std::string& url, const std::string& body, std::string& out) {
    return Request(true, url, body, std::string(), out);
}

int CCurlComponent::Request(bool post, const std::string& url, const std::string& body,
                            const std::string& path, std::string& out) {
    bytesRead = 0;
    contentLength = 0;
    ResetCancel();
    out.clear();

    // Only http and https reach the network: a URL of any other scheme, or one that carries
    // white space or control characters, is refused before anything is sent.
    SUrl target;
    // libcurl's parser is lenient ("http:///x" would name the host "x"): the form
    // scheme "://" host is checked here first.
    const auto authority = url.find("://");
    const bool plain = authority != std::string::npos && authority + 3 < url.size() &&
                       url.find_first_of("/?#", authority + 3) != authority + 3 &&
                       std::none_of(url.begin(), url.end(), [](char c) {
                           const auto u = static_cast<unsigned char>(c);
                           return u <= 0x20 || u == 0x7f;
                       });
    target.parsed.reset(curl_url());
    char* part = nullptr;
    if (plain && target.parsed &&
        curl_url_set(target.parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(target.parsed.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
        target.scheme = Lower(part);
        curl_free(part);
        part = nullptr;
        if (curl_url_get(target.parsed.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
            target.host = part;
            curl_free(part);
        }
    }
    if ((target.scheme != "http" && target.scheme != "https") || target.host.empty()) {
        error = kErrorBadUrl;
        return -1;
    }

    int result = -1;
    bool wentDirect = false;
    const auto done = [&](int status) { return Cancelled() || (status >= 200 && status <= 299); };
    if (strategies & kStrategyConfigured) {
        result = RunConfigured(target, post, body, path, out, wentDirect);
    }
    if (!done(result) && (strategies & kStrategySystem)) {
        result = RunSystem(target, post, body, path, out, wentDirect);
    }
    if (!done(result) && (strategies & kStrategyDirect) && !wentDirect) {
        lastStrategy = kStrategyDirect;
        result = Send(target, SRoute(), post, body, path, out);
    }
    ForgetPromptedCredentials();
    if (Cancelled()) {
        error = kErrorCancelled;
        return -1;
    }
    if (result == 407) error = kErrorProxyAuth;
    return result;
}

int CCurlComponent::RunConfigured(const SUrl& url, bool post, const std::string& body,
                                  const std::string& path, std::string& out, bool& wentDirect) {
    if (proxyHost.empty()) {
        wentDirect = true;
        lastStrategy = kStrategyConfigured;
        return Send(url, SRoute(), post, body, path, out);
    }
    SRoute route;
    // The setting names a host and nothing else: characters that would give the proxy URL
    // another meaning (credentials, a path, another scheme) make the attempt fail instead.
    if (proxyHost.find_first_of("/@?#[] \t\r\n") != std::string::npos) {
        lastStrategy = kStrategyConfigured;
        return Fail(CURLE_URL_MALFORMAT, false);
    }
    route.proxy = "http://" + (IsIpv6Literal(proxyHost) ? "[" + proxyHost + "]" : proxyHost) + ":" +
                  std::to_string(proxyPort);
    if (!proxyUser.empty() && !proxyPassword.empty()) {
        route.user = &proxyUser;
        route.password = &proxyPassword;
    }
    int result = -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        lastStrategy = kStrategyConfigured;
        result = Send(url, route, post, body, path, out);
        if (result != 407 || Cancelled()) break;
    }
    return result;
}

int CCurlComponent::RunSystem(const SUrl& url, bool post, const std::string& body,
                              const std::string& path, std::string& out, bool& wentDirect) {
    SSystemProxy system;
    const int code = ReadSystemProxy(url.scheme, url.host, system);
    SRoute route;
    // The route is decided here and handed to libcurl explicitly, so that what counts as "went
    // straight to the server" is exactly what happened.
    if (code == kSystemProxyDirect || code == kSystemProxyNone) {
        wentDirect = true;
    } else {
        route.proxy = system.setting;
        route.promptName = system.host + ":" + std::to_string(system.port);
    }
    int result = -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!m_promptUser.empty()) {
            route.user = &m_promptUser;
            route.password = &m_promptPassword;
        }
        lastStrategy = kStrategySystem;
        result = Send(url, route, post, body, path, out);
        if (result != 407 || Cancelled()) break;
        if (credentialPrompt && !route.proxy.empty()) {
            std::string user;
            std::string password;
            if (credentialPrompt(route.promptName, user, password)) {
                m_promptUser = user;
                m_promptPassword = password;
                std::fill(password.begin(), password.end(), '\0');
            } else {
                Cancel();
                break;
            }
        }
    }
    return result;
}

int CCurlComponent::Send(const SUrl& url, const SRoute& route, bool post, const std::string& body,
                         const std::string& path, std::string& out) {
    CurlHandle handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) return Fail(CURLE_OUT_OF_MEMORY, false);
    CURL* h = handle.get();
    CBodySink sink(*this, h, path, out);
    CurlHeaders headers(nullptr, &curl_slist_free_all);
    const auto addHeader = [&headers](const std::string& line) {
        if (curl_slist* grown = curl_slist_append(headers.get(), line.c_str())) {
            headers.release();
            headers.reset(grown);
        }
    };

    curl_easy_setopt(h, CURLOPT_CURLU, url.parsed.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    // Certificates are always verified, against the system's store or the bundle that is set.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (!caBundle.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, caBundle.c_str());
        curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, caBundle.c_str());
    }
    const std::string agent = HeaderSafe(userAgent);
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());

    // An empty proxy turns off libcurl's own reading of the environment: each strategy decides
    // its route itself. An empty no-proxy list makes a chosen proxy apply to every host.
    curl_easy_setopt(h, CURLOPT_PROXY, route.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    if (!route.proxy.empty()) {
        curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
        if (route.user && route.password) {
            curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, route.user->c_str());
            curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, route.password->c_str());
        }
    }

    if (url.scheme == "https") addHeader("Pragma: no-cache");
    if (post) {
        addHeader("Content-Type: " +
                  HeaderSafe(contentType.empty() ? kFormContentType : contentType));
        // The whole body goes at once, without waiting for a 100-continue.
        addHeader("Expect:");
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CBodySink::Write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &AbortWhenCancelled);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, static_cast<CHttpBase*>(this));

    if (Cancelled()) return -1;
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        // A proxy that refuses the tunnel of an https request answers the CONNECT: its status
        // (407 above all) is the result, as it would be for a plain http request.
        long connectStatus = 0;
        curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
        if (connectStatus >= 300 && !Cancelled()) return static_cast<int>(connectStatus);
        return Fail(rc, sink.FileError());
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return static_cast<int>(status);
    if (!sink.Finish()) return Fail(CURLE_WRITE_ERROR, sink.FileError());
    return static_cast<int>(status);
}

int CCurlComponent::Fail(int curlCode, bool fileError) {
    if (Cancelled()) return -1;  // Request turns a cancellation into 14
    if (fileError) {
        error = kErrorFile;
    } else {
        error = kErrorTransport;
        lastInternetError = curlCode;
    }
    return -1;
}

void CCurlComponent::ForgetPromptedCredentials() {
    std::fill(m_promptPassword.begin(), m_promptPassword.end(), '\0');
    m_promptPassword.clear();
    m_promptUser.clear();
}

int CCurlComponent::ReadSystemProxy(const std::string& scheme, const std::string& host,
                                    SSystemProxy& out) {
    out = SSystemProxy();
    // Plain http takes only the lower-case variable: HTTP_PROXY can be set by a request header
    // in CGI environments, so it is not trusted (libcurl's rule as well).
    const char* setting = nullptr;
    if (Lower(scheme) == "https") {
        setting = Env("https_proxy");
        if (!setting) setting = Env("HTTPS_PROXY");
    } else {
        setting = Env("http_proxy");
    }
    if (!setting) setting = Env("all_proxy");
    if (!setting) setting = Env("ALL_PROXY");
    if (!setting) return kSystemProxyNone;

    const char* noProxy = Env("no_proxy");
    if (!noProxy) noProxy = Env("NO_PROXY");
    if (noProxy && NoProxyNames(noProxy, host)) return kSystemProxyDirect;

    out.setting = setting;
    std::string hostPort = setting;
    const auto schemeEnd = hostPort.find("://");
    if (schemeEnd != std::string::npos) hostPort.erase(0, schemeEnd + 3);
    hostPort = hostPort.substr(0, hostPort.find('/'));
    const auto at = hostPort.rfind('@');
    if (at != std::string::npos) hostPort.erase(0, at + 1);

    static const boost::regex hostAndPort("(.+)(:)(.+)");
    boost::smatch match;
    if (!boost::regex_match(hostPort, match, hostAndPort)) {
        out.host = hostPort;
        return kSystemProxyBadPort;
    }
    out.host = match[1].str();
    const std::string portText = match[3].str();
    std::size_t digits = 0;
    unsigned long number = 0;
    while (digits < portText.size() && std::isdigit(static_cast<unsigned char>(portText[digits])) &&
           number <= 0xFFFF) {
        number = number * 10 + static_cast<unsigned long>(portText[digits] - '0');
        ++digits;
    }
    if (digits == 0 || digits != portText.size() || number > 0xFFFF) return kSystemProxyBadPort;
    out.port = static_cast<std::uint16_t>(number);
    return kSystemProxyFound;
}

bool CCurlComponent::IsIpv6Literal(const std::string& host) {
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:") != std::string::npos) {
        return false;
    }
    std::size_t doubles = 0;
    for (auto at = host.find("::"); at != std::string::npos; at = host.find("::", at + 1)) {
        ++doubles;
    }
    if (doubles > 1) return false;
    if (host == "::") return true;
    if (host.front() == ':' && host.compare(0, 2, "::") != 0) return false;
    if (host.back() == ':' && (host.size() < 2 || host.compare(host.size() - 2, 2, "::") != 0)) {
        return false;
    }
    std::string inner = host;
    if (inner.compare(0, 2, "::") == 0) inner.erase(0, 1);
    if (inner.size() >= 2 && inner.compare(inner.size() - 2, 2, "::") == 0) inner.pop_back();
    std::size_t groups = 0;
    std::size_t empties = 0;
    std::size_t start = 0;
    while (true) {
        const auto colon = inner.find(':', start);
        const std::string group = inner.substr(start, colon - start);
        ++groups;
        if (group.empty()) {
            ++empties;
        } else {
            unsigned long value = 0;
            for (char c : group) {
                value = value * 16 +
                        static_cast<unsigned long>(std::isdigit(static_cast<unsigned char>(c))
                                                       ? c - '0'
                                                       : std::tolower(c) - 'a' + 10);
                if (value > 0xFFFF) return false;
            }
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (groups > 8) return false;
    return doubles == 1 ? empties == 1 : (empties == 0 && groups == 8);
}

}  // namespace Util
}  // namespace Tqmr
