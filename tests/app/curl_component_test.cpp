/*
 * Exercises CCurlComponent against real local servers: two nginx instances, one plain and one with
 * TLS, that share a document folder and location rules and are started once for the suite. A
 * tinyproxy that asks for Basic authentication is started for each test of the proxy fixture.
 * Table cases check IPv6 literal detection and the reading of proxy settings from the environment
 * without any network traffic. The rest check returned statuses, the error and strategy fields the
 * component leaves, body and read sizes, headers, certificate checks, cancellation and proxy
 * fallback. Each fixture test first removes every proxy variable so the host's environment cannot
 * change the outcome.
 */
#include "checks/curl_component.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nginx_server.h"
#include "server_process.h"
#include "temp_dir.h"
#include "test_pki.h"

namespace {

using AppTest::CNginxServer;
using AppTest::CServerProcess;
using AppTest::CTempDir;
using AppTest::CTestPki;
using Tqmr::Util::CCurlComponent;
using Tqmr::Util::CHttpBase;

// Upper bound for waits on the background request, long enough that only a hang fails them.
constexpr auto kGenerous = std::chrono::seconds(60);
// Credentials written into tinyproxy's BasicAuth line and used by the cases that should pass the
// proxy.
const char* const kProxyUser = "vireo";
const char* const kProxyPassword = "s3cret-pass";

/// Keeps the size of every read of the body.
class CRecordingClient final : public CCurlComponent {
public:
    void OnBodyRead(std::uint32_t bytes) override {
        reads.push_back(bytes);
        // The promise is fulfilled on the first read only, since a second set_value on a
        // std::promise would throw.
        if (reads.size() == 1) firstRead.set_value();
    }
    std::vector<std::uint32_t> reads;
    std::promise<void> firstRead;
};

/// Sets or removes environment variables for one scope and puts the old values back.
class CScopedEnv final {
public:
    CScopedEnv() = default;
    ~CScopedEnv() {
        // Restores in reverse order, so a name saved twice, e.g. cleared by ClearProxies and then
        // set again, ends up with its value from before the first change.
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    CScopedEnv(const CScopedEnv&) = delete;
    CScopedEnv& operator=(const CScopedEnv&) = delete;

    /// A null value removes the variable.
    void Set(const std::string& name, const char* value) {
        const char* old = std::getenv(name.c_str());
        // The old value is saved before every change, including repeated ones for the same name,
        // so the destructor can unwind them in order.
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name.c_str(), value, 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    /// Removes every proxy variable, so the host's settings cannot leak into a test.
    void ClearProxies() {
        // Both lower- and upper-case spellings are cleared, since programs differ in which one
        // they read.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            Set(name, nullptr);
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

/// A listening socket on 127.0.0.1 that nobody serves: tells whether anyone connected.
class CSilentListener final {
public:
    CSilentListener() {
        // Non-blocking, so Contacted can poll accept without waiting.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        // Binding port 0 lets the system choose a free port, which getsockname then reports. On
        // any failure Port stays 0, which the caller asserts against.
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            ::listen(m_fd, 8) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            m_port = ntohs(addr.sin_port);
        }
    }
    ~CSilentListener() {
        if (m_fd >= 0) ::close(m_fd);
    }
    CSilentListener(const CSilentListener&) = delete;
    CSilentListener& operator=(const CSilentListener&) = delete;

    unsigned short Port() const { return m_port; }
    bool Contacted() const {
        // With a non-blocking socket accept returns -1 at once when no connection is pending, so a
        // false result means nobody connected up to now.
        const int peer = ::accept(m_fd, nullptr, nullptr);
        if (peer < 0) return false;
        ::close(peer);
        return true;
    }

private:
    int m_fd = -1;
    unsigned short m_port = 0;
};

/// Lines of the file that contain `needle`.
int CountLines(const std::string& text, const std::string& needle) {
    int count = 0;
    // Counts every occurrence, starting each search one character past the previous match, so
    // overlapping matches count separately.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

class CurlComponentTest : public ::testing::Test {
protected:
    // Runs once for the suite; an ASSERT failure here stops setup and leaves later servers
    // unstarted.
    static void SetUpTestSuite() {
        s_dir = std::make_unique<CTempDir>();
        ASSERT_FALSE(s_dir->Path().empty());
        s_pki = std::make_unique<CTestPki>(s_dir->Path(), "trusted");
        s_otherPki = std::make_unique<CTestPki>(s_dir->Path(), "other");
        ASSERT_TRUE(s_pki->Ok() && s_otherPki->Ok()) << "openssl could not make certificates";
        // 1536 is three full 512-byte reads and 700 is one full read and 188 bytes; the empty file
        // covers a body of zero bytes.
        s_dir->Write("www/b1536", std::string(1536, 'a'));
        s_dir->Write("www/b700", std::string(700, 'b'));
        s_dir->Write("www/b0", std::string());
        s_dir->Write("www/plain/b900", std::string(900, 'x'));
        // 4 MiB served at 8 KiB per second takes minutes, so a cancelled request stops long before
        // the end.
        s_dir->Write("www/slow/big", std::string(4 << 20, 's'));
        // /plain/ rewrites every x to y, so nginx drops Content-Length. /ua and /type echo request
        // headers back, /down always fails and the two 302s test redirect handling.
        const std::string locations =
            "    location /plain/ { sub_filter 'x' 'y'; sub_filter_once off; }\n"
            "    location /slow/ { limit_rate 8k; }\n"
            "    location = /ua { return 200 \"$http_user_agent\"; }\n"
            "    location = /type { return 200 \"$request_method $content_type\"; }\n"
            "    location = /down { return 503; }\n"
            "    location = /to-file { return 302 file:///etc/passwd; }\n"
            "    location = /to-b700 { return 302 /b700; }\n";
        s_http = std::make_unique<CNginxServer>(*s_dir, locations);
        ASSERT_TRUE(s_http->Start()) << s_http->Failure();
        // The TLS server serves the same folder and rules with a certificate from the trusted test
        // authority.
        s_https =
            std::make_unique<CNginxServer>(*s_dir, locations, s_pki->CertFile(), s_pki->KeyFile());
        ASSERT_TRUE(s_https->Start()) << s_https->Failure();
    }
    static void TearDownTestSuite() {
        s_https.reset();
        s_http.reset();
        s_dir.reset();
    }

    // Each test starts without proxy variables; m_env puts them back when the fixture is
    // destroyed.
    void SetUp() override { m_env.ClearProxies(); }

    static std::unique_ptr<CTempDir> s_dir;
    static std::unique_ptr<CTestPki> s_pki;
    static std::unique_ptr<CTestPki> s_otherPki;
    static std::unique_ptr<CNginxServer> s_http;
    static std::unique_ptr<CNginxServer> s_https;
    CScopedEnv m_env;
};

std::unique_ptr<CTempDir> CurlComponentTest::s_dir;
std::unique_ptr<CTestPki> CurlComponentTest::s_pki;
std::unique_ptr<CTestPki> CurlComponentTest::s_otherPki;
std::unique_ptr<CNginxServer> CurlComponentTest::s_http;
std::unique_ptr<CNginxServer> CurlComponentTest::s_https;

// The table expects a group to be judged by its value, so leading zeros as in 0000ffff pass and
// 10000 is too large. Brackets, an embedded dotted IPv4 part and more than one :: are all
// rejected.
TEST(CurlComponentRules, Ipv6LiteralsAreToldFromHostNames) {
    const struct {
        const char* host;
        bool literal;
    } cases[] = {
        {"::", true},
        {"::1", true},
        {"fe80::1", true},
        {"1::", true},
        {"1:2:3:4:5:6:7:8", true},
        {"1:2:3:4:5:6:7::", true},
        {"FFFF::abcd", true},
        {"0000ffff::", true},
        {"", false},
        {"1:2:3:4:5:6:7", false},
        {"1:2:3:4:5:6:7:8:9", false},
        {"1::2::3", false},
        {":::", false},
        {":1::2", false},
        {"1::2:", false},
        {"10000::1", false},
        {"::ffff:127.0.0.1", false},
        {"proxy.example", false},
        {"127.0.0.1", false},
        {"[::1]", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CCurlComponent::IsIpv6Literal(c.host), c.literal) << "host '" << c.host << "'";
    }
}

// Each case lists the variables to set, the code ReadSystemProxy should return and the host and
// port it should leave. User info before @ is not the host, https does not fall back to
// http_proxy, and a no_proxy entry matches only whole domain labels.
TEST(CurlComponentRules, SystemProxyIsReadFromTheEnvironment) {
    const struct {
        const char* name;
        const char* httpProxy;
        const char* httpsProxy;
        const char* noProxy;
        const char* scheme;
        const char* host;
        int code;
        const char* proxyHost;
        unsigned port;
    } cases[] = {
        {"nothing set", nullptr, nullptr, nullptr, "http", "example.net", 2, "", 0},
        {"http proxy", "http://proxy.lan:3128/", nullptr, nullptr, "http", "a.example", 0,
         "proxy.lan", 3128},
        {"without scheme", "proxy.lan:8080", nullptr, nullptr, "http", "a.example", 0, "proxy.lan",
         8080},
        {"credentials are not the host", "http://u:p@proxy.lan:3128", nullptr, nullptr, "http",
         "a.example", 0, "proxy.lan", 3128},
        {"https uses its own variable", "http://p1:1", "http://p2:2", nullptr, "https", "a.example",
         0, "p2", 2},
        {"https without its variable", "http://p1:1", nullptr, nullptr, "https", "a.example", 2, "",
         0},
        {"no port", "http://proxy.lan/", nullptr, nullptr, "http", "a.example", 3, "proxy.lan", 0},
        {"text after the port", "proxy.lan:80x", nullptr, nullptr, "http", "a.example", 3,
         "proxy.lan", 0},
        {"no_proxy names the host", "http://p:1", nullptr, "localhost, a.example", "http",
         "a.example", 1, "", 0},
        {"no_proxy names a parent domain", "http://p:1", nullptr, ".example", "http",
         "www.a.example", 1, "", 0},
        {"no_proxy suffix is not a domain", "http://p:1", nullptr, "example", "http", "a-example",
         0, "p", 1},
        {"no_proxy star", "http://p:1", nullptr, "*", "http", "a.example", 1, "", 0},
    };
    for (const auto& c : cases) {
        // A fresh scope for each case puts the variables back before the next case sets its own.
        CScopedEnv env;
        env.ClearProxies();
        env.Set("http_proxy", c.httpProxy);
        env.Set("https_proxy", c.httpsProxy);
        env.Set("no_proxy", c.noProxy);
        CCurlComponent::SSystemProxy proxy;
        EXPECT_EQ(CCurlComponent::ReadSystemProxy(c.scheme, c.host, proxy), c.code) << c.name;
        EXPECT_EQ(proxy.host, c.proxyHost) << c.name;
        EXPECT_EQ(proxy.port, c.port) << c.name;
    }
}

TEST_F(CurlComponentTest, UnusableUrlsFailWithoutNetworkActivity) {
    CSilentListener proxy;
    ASSERT_NE(proxy.Port(), 0);
    const std::string port = std::to_string(s_http->Port());
    // URLs without a usable scheme or host, with an unsupported scheme, or containing a space or
    // CR LF; each must be refused before any connection is made.
    const std::string urls[] = {
        "",
        "127.0.0.1:" + port + "/b700",
        "//127.0.0.1:" + port + "/b700",
        "http://",
        "http:///b700",
        "http:127.0.0.1/b700",
        "http://?x",
        "ftp://127.0.0.1:" + port + "/b700",
        "file:///etc/passwd",
        "http://127.0.0.1:" + port + "/b 700",
        "http://127.0.0.1:" + port + "/b700\r\nX-Injected: 1",
    };
    for (const auto& url : urls) {
        CCurlComponent client;
        // Every strategy, and a proxy that would notice any attempt.
        client.strategies = 7;
        client.proxyHost = "127.0.0.1";
        client.proxyPort = proxy.Port();
        // The output starts non-empty to show that a refused request clears it.
        std::string out = "left over";
        EXPECT_EQ(client.GetToString(url, out), -1) << url;
        EXPECT_EQ(client.error, 11) << url;
        // lastStrategy 0 means no strategy was ever tried for the URL.
        EXPECT_EQ(client.lastStrategy, 0) << url;
        EXPECT_TRUE(out.empty()) << url;
    }
    // Checked once after all URLs: any attempt by any of them would have left a pending
    // connection.
    EXPECT_FALSE(proxy.Contacted());
}

TEST_F(CurlComponentTest, BodiesArriveWholeInReadsOf512Bytes) {
    const struct {
        const char* path;
        std::size_t size;
        std::uint32_t contentLength;
        std::vector<std::uint32_t> reads;
    } cases[] = {
        {"/b1536", 1536, 1536, {512, 512, 512, 0}},
        {"/b700", 700, 700, {512, 188}},
        {"/b0", 0, 0, {0}},
        // Rewritten on the fly, so nginx sends it chunked, without Content-Length.
        {"/plain/b900", 900, 0, {512, 388}},
        // A redirect is followed and only the final body is kept.
        {"/to-b700", 700, 700, {512, 188}},
    };
    // Counter for unique output paths, so each file download starts in folders that do not exist
    // yet.
    int n = 0;
    for (const auto& c : cases) {
        for (bool toFile : {true, false}) {
            CRecordingClient client;
            const std::string url = s_http->Base() + c.path;
            const std::string file = "out" + std::to_string(++n) + "/new/folder/body";
            std::string out;
            const int status =
                toFile ? client.GetToFile(url, s_dir->File(file)) : client.GetToString(url, out);
            const std::string name = std::string(c.path) + (toFile ? " to file" : " to string");
            EXPECT_EQ(status, 200) << name;
            EXPECT_EQ(client.error, 0) << name;
            // Without proxy settings the request ends on strategy 1.
            EXPECT_EQ(client.lastStrategy, 1) << name;
            EXPECT_EQ(client.bytesRead, c.size) << name;
            EXPECT_EQ(client.contentLength, c.contentLength) << name;
            // A body ending exactly on a 512-byte boundary, including an empty one, is expected to
            // end with one more read of 0 bytes: 1536 gives 512, 512, 512, 0 while 700 gives just
            // 512, 188.
            EXPECT_EQ(client.reads, c.reads) << name;
            const std::string body = toFile ? s_dir->Read(file) : out;
            EXPECT_EQ(body.size(), c.size) << name;
            // Every byte must equal the first one, which holds for the rewritten y body as well as
            // the plain ones.
            EXPECT_EQ(body.find_first_not_of(body.empty() ? 'a' : body[0]), std::string::npos)
                << name;
        }
    }
    // out1 is the first download, /b1536 to a file, whose folders had to be created.
    EXPECT_EQ(s_dir->Read("out1/new/folder/body"), std::string(1536, 'a'));
}

TEST_F(CurlComponentTest, ErrorStatusesAreReturnedAndKeepTheLastError) {
    CCurlComponent client;
    std::string out;
    // A first failing request sets error 11. The error statuses below are expected to leave it
    // unchanged while still returning their status.
    ASSERT_EQ(client.GetToString("no-scheme", out), -1);
    ASSERT_EQ(client.error, 11);
    const struct {
        const char* path;
        int status;
    } cases[] = {{"/missing", 404}, {"/down", 503}};
    for (const auto& c : cases) {
        const std::string file = s_dir->File(std::string("never") + c.path);
        EXPECT_EQ(client.GetToFile(s_http->Base() + c.path, file), c.status) << c.path;
        EXPECT_EQ(client.error, 11) << c.path;
        EXPECT_EQ(client.bytesRead, 0u) << c.path;
        // An error status must not leave a body file behind.
        EXPECT_NE(::access(file.c_str(), F_OK), 0) << c.path << ": no file for an error";
    }
}

// /ua echoes the User-Agent header, so the output is exactly what was sent. The CR LF case must
// arrive as one header with both characters removed.
TEST_F(CurlComponentTest, HeadersCarryTheSettingsAndNothingMore) {
    const struct {
        const char* userAgent;
        const char* expected;
    } cases[] = {
        {nullptr, "User-Agent"},
        {"VireoTouch/1.0", "VireoTouch/1.0"},
        {"bad\r\nX-Injected: 1", "badX-Injected: 1"},
    };
    for (const auto& c : cases) {
        CCurlComponent client;
        if (c.userAgent) client.userAgent = c.userAgent;
        std::string out;
        EXPECT_EQ(client.GetToString(s_http->Base() + "/ua", out), 200) << c.expected;
        EXPECT_EQ(out, c.expected);
    }
    CCurlComponent client;
    std::string out;
    // Without contentType a POST is expected to carry the form type with a UTF-8 charset; once
    // contentType is set, it is sent as it is.
    EXPECT_EQ(client.Post(s_http->Base() + "/type", "a=1&b=2", out), 200);
    EXPECT_EQ(out, "POST application/x-www-form-urlencoded; charset=UTF-8");
    client.contentType = "text/xml";
    EXPECT_EQ(client.Post(s_http->Base() + "/type", "<a/>", out), 200);
    EXPECT_EQ(out, "POST text/xml");
}

TEST_F(CurlComponentTest, BodyThatCannotBeStoredGivesFileError) {
    // A regular file named blocker makes creating the folder blocker/sub impossible, so the body
    // cannot be stored.
    ASSERT_TRUE(s_dir->Write("blocker", "a file where a folder should be"));
    CCurlComponent client;
    EXPECT_EQ(client.GetToFile(s_http->Base() + "/b700", s_dir->File("blocker/sub/body")), -1);
    EXPECT_EQ(client.error, 13);
}

// The redirect points at a file: URL, which must be refused rather than followed, leaving the
// output empty.
TEST_F(CurlComponentTest, RedirectToAnotherSchemeIsRefused) {
    CCurlComponent client;
    std::string out;
    EXPECT_EQ(client.GetToString(s_http->Base() + "/to-file", out), -1);
    EXPECT_EQ(client.error, 16);
    EXPECT_EQ(client.lastInternetError, CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_TRUE(out.empty());
}

// An empty caBundle leaves only the system store, which does not know the test authority, so it
// fails like the unrelated authority.
TEST_F(CurlComponentTest, CertificatesAreVerified) {
    const struct {
        const char* name;
        std::string caBundle;
        int status;
    } cases[] = {
        {"trusted authority", s_pki->CaFile(), 200},
        {"system store only", "", -1},
        {"another authority", s_otherPki->CaFile(), -1},
    };
    for (const auto& c : cases) {
        CCurlComponent client;
        client.caBundle = c.caBundle;
        std::string out;
        EXPECT_EQ(client.GetToString(s_https->Base() + "/b700", out), c.status) << c.name;
        if (c.status == 200) {
            EXPECT_EQ(out, std::string(700, 'b')) << c.name;
        } else {
            EXPECT_EQ(client.error, 16) << c.name;
            EXPECT_EQ(client.lastInternetError, CURLE_PEER_FAILED_VERIFICATION) << c.name;
            EXPECT_TRUE(out.empty()) << c.name;
        }
    }
}

// Cancel is called from this thread while the request runs in another; waiting for the first read
// ensures the transfer has started.
TEST_F(CurlComponentTest, CancelFromAnotherThreadStopsTheRequest) {
    CRecordingClient client;
    auto firstRead = client.firstRead.get_future();
    auto request = std::async(std::launch::async, [&client] {
        std::string out;
        return client.GetToString(s_http->Base() + "/slow/big", out);
    });
    ASSERT_EQ(firstRead.wait_for(kGenerous), std::future_status::ready);
    client.Cancel();
    ASSERT_EQ(request.wait_for(kGenerous), std::future_status::ready);
    EXPECT_EQ(request.get(), -1);
    EXPECT_EQ(client.error, 14);
    // Far less than the 4 MiB body arrives, since the server sends it at 8 KiB per second.
    EXPECT_LT(client.bytesRead, 4u << 20);

    // The next request starts afresh.
    std::string out;
    // The same client must work again after a cancel, with its state reset.
    EXPECT_EQ(client.GetToString(s_http->Base() + "/b700", out), 200);
    EXPECT_EQ(out.size(), 700u);
}

/// A tinyproxy that asks for Basic authentication, with its log in the test's folder.
class CurlComponentProxyTest : public CurlComponentTest {
protected:
    void SetUp() override {
        CurlComponentTest::SetUp();
        ASSERT_TRUE(m_proxy.Start(&Prepare, this)) << m_proxy.Failure();
    }

    // Receives the port to listen on and the fixture as context, writes tinyproxy's config into
    // the fixture's folder and returns the command line to run.
    static std::vector<std::string> Prepare(unsigned short port, void* context) {
        const auto& self = *static_cast<const CurlComponentProxyTest*>(context);
        // LogLevel Connect makes tinyproxy log each request, which ProxyRequests counts.
        const std::string conf = "Port " + std::to_string(port) +
                                 "\nListen 127.0.0.1\nTimeout 60\nLogLevel Connect\n"
                                 "LogFile \"" +
                                 self.m_dir.File("tinyproxy.log") +
                                 "\"\n"
                                 "PidFile \"" +
                                 self.m_dir.File("tinyproxy.pid") +
                                 "\"\n"
                                 "Allow 127.0.0.1\n"
                                 "BasicAuth " +
                                 kProxyUser + " " + kProxyPassword + "\n";
        self.m_dir.Write("tinyproxy.conf", conf);
        return {"tinyproxy", "-d", "-c", self.m_dir.File("tinyproxy.conf")};
    }

    /// Requests for `path` that reached the proxy so far.
    int ProxyRequests(const std::string& path) const {
        // A request through the proxy names the full URL, so host port plus path picks out the
        // requests for one file.
        return CountLines(m_dir.Read("tinyproxy.log"), ":" + std::to_string(s_http->Port()) + path);
    }

    CTempDir m_dir;
    CServerProcess m_proxy;
};

// Without credentials the proxy's 407 is expected with error 15, and wrong ones give tinyproxy's
// 401 with error 0. All cases end on strategy 1.
TEST_F(CurlComponentProxyTest, ConfiguredProxyAskingTwiceEndsWith407) {
    const struct {
        const char* name;
        const char* user;
        const char* password;
        int status;
        int error;
    } cases[] = {
        {"no credentials", "", "", 407, 15},
        // tinyproxy answers wrong credentials with 401, which comes back as it is.
        {"wrong password", kProxyUser, "wrong", 401, 0},
        {"right credentials", kProxyUser, kProxyPassword, 200, 0},
    };
    for (const auto& c : cases) {
        CCurlComponent client;
        client.proxyHost = "127.0.0.1";
        client.proxyPort = m_proxy.Port();
        client.proxyUser = c.user;
        client.proxyPassword = c.password;
        std::string out;
        EXPECT_EQ(client.GetToString(s_http->Base() + "/b700", out), c.status) << c.name;
        EXPECT_EQ(client.error, c.error) << c.name;
        EXPECT_EQ(client.lastStrategy, 1) << c.name;
        EXPECT_EQ(out.size(), c.status == 200 ? 700u : 0u) << c.name;
    }
    CCurlComponent client;
    client.proxyHost = "127.0.0.1";
    client.proxyPort = m_proxy.Port();
    std::string out;
    const int before = ProxyRequests("/b1536");
    EXPECT_EQ(client.GetToString(s_http->Base() + "/b1536", out), 407);
    // The count shows the 407 came after a second attempt through the proxy, not on the first
    // refusal.
    EXPECT_EQ(ProxyRequests("/b1536") - before, 2) << "two attempts through the proxy";
}

TEST_F(CurlComponentProxyTest, TunnelRefusedByTheProxyGives407) {
    CCurlComponent client;
    client.caBundle = s_pki->CaFile();
    client.proxyHost = "127.0.0.1";
    client.proxyPort = m_proxy.Port();
    std::string out;
    // For https the proxy refuses the tunnel itself, which also comes back as 407 until
    // credentials are set.
    EXPECT_EQ(client.GetToString(s_https->Base() + "/b700", out), 407);
    EXPECT_EQ(client.error, 15);
    client.proxyUser = kProxyUser;
    client.proxyPassword = kProxyPassword;
    EXPECT_EQ(client.GetToString(s_https->Base() + "/b700", out), 200);
    EXPECT_EQ(out.size(), 700u);
}

TEST_F(CurlComponentProxyTest, SystemProxyAsksThePromptForCredentials) {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(m_proxy.Port());
    // Only the environment proxy is set; strategy 2 alone is enabled below.
    m_env.Set("http_proxy", proxy.c_str());
    const struct {
        const char* name;
        bool withPrompt;
        bool answer;
        const char* password;
        int status;
        int error;
        int prompts;
    } cases[] = {
        {"no prompt: the 407 comes back", false, false, "", 407, 15, 0},
        {"prompt answers", true, true, kProxyPassword, 200, 0, 1},
        {"prompt answers wrongly (tinyproxy says 401)", true, true, "wrong", 401, 0, 1},
        {"prompt dismissed", true, false, "", -1, 14, 1},
    };
    for (const auto& c : cases) {
        CCurlComponent client;
        client.strategies = CCurlComponent::kStrategySystem;
        int prompts = 0;
        std::string shown;
        if (c.withPrompt) {
            // The prompt counts its calls, keeps the name it was shown and answers with the case's
            // password or a dismissal.
            client.credentialPrompt = [&](const std::string& name, std::string& user,
                                          std::string& password) {
                ++prompts;
                shown = name;
                user = kProxyUser;
                password = c.password;
                return c.answer;
            };
        }
        std::string out;
        EXPECT_EQ(client.GetToString(s_http->Base() + "/b700", out), c.status) << c.name;
        EXPECT_EQ(client.error, c.error) << c.name;
        EXPECT_EQ(client.lastStrategy, 2) << c.name;
        EXPECT_EQ(prompts, c.prompts) << c.name;
        if (c.prompts > 0) {
            // The name shown is the proxy's host and port, without scheme.
            EXPECT_EQ(shown, "127.0.0.1:" + std::to_string(m_proxy.Port())) << c.name;
        }
    }
}

// The cases pair bit 1 with a configured proxy, 2 with the environment proxy and 4 with a direct
// request. When a proxy refuses, the next enabled strategy is tried. A request already made
// directly, with no proxy configured or through no_proxy, is not repeated by strategy 4.
TEST_F(CurlComponentProxyTest, StrategiesFallBackInOrder) {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(m_proxy.Port());
    const struct {
        const char* name;
        unsigned strategies;
        bool configuredProxy;
        const char* noProxy;
        const char* path;
        int status;
        int lastStrategy;
    } cases[] = {
        {"proxy refuses, then direct", 1 | 4, true, nullptr, "/b700", 200, 4},
        {"system proxy refuses, then direct", 2 | 4, false, nullptr, "/b700", 200, 4},
        {"both proxies refuse, then direct", 1 | 2 | 4, true, nullptr, "/b700", 200, 4},
        {"configured direct is not repeated", 1 | 2 | 4, false, nullptr, "/missing", 407, 2},
        {"no_proxy goes direct once", 2 | 4, false, "127.0.0.1", "/missing", 404, 2},
        {"system proxy refuses, no direct", 2, false, nullptr, "/b700", 407, 2},
        {"direct only", 4, true, nullptr, "/b700", 200, 4},
    };
    for (const auto& c : cases) {
        // Each case restores the variables it set before the next case runs.
        CScopedEnv env;
        env.Set("http_proxy", proxy.c_str());
        env.Set("no_proxy", c.noProxy);
        CCurlComponent client;
        client.strategies = c.strategies;
        if (c.configuredProxy) {
            client.proxyHost = "127.0.0.1";
            client.proxyPort = m_proxy.Port();
        }
        std::string out;
        const int status = client.GetToString(s_http->Base() + c.path, out);
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(client.lastStrategy, c.lastStrategy) << c.name;
        // Error 15 is expected exactly when the final status is 407, and 0 otherwise, including
        // the direct 404.
        EXPECT_EQ(client.error, status == 407 ? 15 : 0) << c.name;
    }
}

}  // namespace
