// The HTTP proxy on a local listener between real clients (curl, raw sockets) and real servers
// (nginx, openssl s_server, small loopback servers for responses nginx never sends).
// clang-format off
#include "http/http_proxy_session.h"
// clang-format on

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "http/http_proxy_bind.h"
#include "log_out_put.h"
#include "loopback_io.h"
#include "loopback_server.h"
#include "message_table.h"
#include "proxy_globals.h"
#include "server_process.h"
#include "temp_dir.h"

namespace Tqmr::QX::Proxy {
namespace {

using namespace std::chrono_literals;
using AppTest::CServerProcess;
using AppTest::CTempDir;
using RelayTest::CLoopbackServer;

// 2^30 bytes, an exact multiple of the 2^20-byte blocks written below, so the loop writes 1024
// whole blocks.
constexpr std::uint64_t kBigSize = 1ull << 30;

/// Runs a program without a shell and hands its standard output to sink as it arrives; the exit
/// status, -1 when it could not run or was killed. Standard error goes to errText.
int RunProgram(const std::vector<std::string>& argv,
               const std::function<void(const char*, std::size_t)>& sink,
               std::string* errText = nullptr) {
    // The close-on-exec pipes close in the child at exec, except the ends copied to descriptors 1
    // and 2, because dup2 clears that flag on the copy.
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // The pointers borrow from argv, which outlives execvp; exit code 127 is left when execvp
        // returns.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent has closed its write ends, so each read loop ends at end-of-file once the child's
    // copies close.
    std::string errAll;
    // Standard error is small (curl -v headers); it is read after the output ends.
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        sink(buf, static_cast<std::size_t>(n));
    }
    for (;;) {
        const ssize_t n = ::read(err[0], buf, sizeof buf);
        if (n <= 0) break;
        errAll.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    // A failed fork, a failed wait or death by a signal all give -1; errText is filled only after
    // a normal exit.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    if (errText) *errText = errAll;
    return WEXITSTATUS(status);
}

struct CurlResult {
    int exitCode;
    std::string out;
    std::string err;
};

/// curl through a proxy, bounded in time; extra arguments before the URL.
CurlResult Curl(unsigned short proxyPort, std::vector<std::string> args) {
    // An empty --noproxy overrides any no-proxy list from the environment, so loopback URLs still
    // go through -x; --max-time bounds each run.
    std::vector<std::string> argv = {
        "curl",      "-sS", "--max-time", "120",
        "--noproxy", "",    "-x",         "http://127.0.0.1:" + std::to_string(proxyPort)};
    argv.insert(argv.end(), args.begin(), args.end());
    // exitCode stays -1 from RunProgram when curl could not be run.
    CurlResult r{};
    r.exitCode = RunProgram(
        argv, [&](const char* p, std::size_t n) { r.out.append(p, n); }, &r.err);
    return r;
}

/// A whole response read from a raw socket until the peer ends its stream.
std::string Exchange(unsigned short port, const std::string& request) {
    // A failed connect is returned as text, so the comparison with the expected reply fails and
    // shows the reason.
    const int fd = RelayTest::ConnectLoopback(port);
    if (fd < 0) return "no connection";
    RelayTest::SendAllFd(fd, request);
    std::string reply = RelayTest::RecvExact(fd, 1 << 20, 30s);
    ::close(fd);
    return reply;
}

// Two lowercase digits per byte, high nibble first: 0xab becomes "ab".
std::string Hex(const unsigned char* md, unsigned len) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
        s += digits[md[i] >> 4];
        s += digits[md[i] & 15];
    }
    return s;
}

/// nginx of its own on 127.0.0.1 with an access log that names each request's connection.
class Nginx {
public:
    explicit Nginx(const CTempDir& dir) : m_dir(dir) {}
    // CServerProcess chooses the port and calls Prepare with it and this, so the config is written
    // for that port before nginx starts.
    bool Start() { return m_process.Start(&Nginx::Prepare, this); }
    unsigned short Port() const { return m_process.Port(); }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(Port()) + path;
    }
    std::string AccessLog() const { return m_dir.Read("nginx/access.log"); }
    const std::string& Failure() const { return m_process.Failure(); }

private:
    // The config keeps everything inside the temp directory and runs in the foreground as one
    // process. The access log starts with $connection, the number the reuse test compares. gzip
    // from 1 byte makes text answers chunked, /post answers without reading a file, and the 120s
    // keepalive holds upstream connections open between requests.
    static std::vector<std::string> Prepare(unsigned short port, void* context) {
        const auto& self = *static_cast<const Nginx*>(context);
        const std::string d = self.m_dir.Path() + "/nginx";
        const std::string conf =
            "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            "error_log " +
            d + "/error.log;\npid " + d +
            "/nginx.pid;\n"
            "events { worker_connections 64; }\n"
            "http {\n"
            "  log_format conn '$connection $request_method $uri $status $request_length';\n"
            "  access_log " +
            d +
            "/access.log conn;\n"
            "  client_body_temp_path " +
            d + "/body;\n  proxy_temp_path " + d +
            "/proxy;\n"
            "  fastcgi_temp_path " +
            d + "/fcgi;\n  uwsgi_temp_path " + d +
            "/uwsgi;\n"
            "  scgi_temp_path " +
            d +
            "/scgi;\n"
            "  default_type text/plain;\n"
            "  gzip on; gzip_min_length 1; gzip_types text/plain; gzip_proxied any;\n"
            "  keepalive_timeout 120s;\n"
            "  server {\n"
            "    listen 127.0.0.1:" +
            std::to_string(port) +
            ";\n"
            "    root " +
            self.m_dir.Path() +
            "/www;\n"
            "    location /post { return 200 \"posted\\n\"; }\n"
            "  }\n}\n";
        self.m_dir.Write("nginx/nginx.conf", conf);
        return {"nginx", "-p", d + "/", "-e", d + "/error.log", "-c", d + "/nginx.conf"};
    }

    // A reference, so the CTempDir must outlive this Nginx; TearDownTestSuite deletes the
    // directory last.
    const CTempDir& m_dir;
    CServerProcess m_process;
};

/// One proxy on 127.0.0.1 without route lists (every destination direct), names resolved by
/// the system, and one nginx serving www/ for the whole suite.
class HttpProxySessionTest : public ::testing::Test {
protected:
    // The suite setup writes the served files, starts nginx and starts the proxy listener. The
    // listener is retried up to five times with a fresh port, since a port reported free can be
    // taken before Start binds it. A bind that fails is destroyed by its unique_ptr; only a
    // started one is released into s_proxy.
    static void SetUpTestSuite() {
        CProxyGlobals::SetQXDNSRefer(false);
        s_dir = new CTempDir;
        s_dir->Write("www/a.html", "<p>a</p>\n");
        s_dir->Write("www/text.txt", std::string(50000, 't'));
        s_nginx = new Nginx(*s_dir);
        ASSERT_TRUE(s_nginx->Start()) << s_nginx->Failure();
        for (int attempt = 0; attempt < 5 && !s_proxy; ++attempt) {
            auto bind = std::make_unique<CHTTPProxyBind>(true, RelayTest::FreeLoopbackPort(), 0);
            if (bind->Start(nullptr)) s_proxy = bind.release();
        }
        ASSERT_NE(s_proxy, nullptr) << "no local proxy listener could start";
    }
    // The proxy is stopped before it is deleted, and nginx goes before the directory its config
    // and logs live in.
    static void TearDownTestSuite() {
        if (s_proxy) s_proxy->Stop();
        delete s_proxy;
        s_proxy = nullptr;
        delete s_nginx;
        s_nginx = nullptr;
        delete s_dir;
        s_dir = nullptr;
    }
    static unsigned short ProxyPort() { return s_proxy->GetListenPort(); }

    static CTempDir* s_dir;
    static Nginx* s_nginx;
    static CHTTPProxyBind* s_proxy;
};
CTempDir* HttpProxySessionTest::s_dir = nullptr;
Nginx* HttpProxySessionTest::s_nginx = nullptr;
CHTTPProxyBind* HttpProxySessionTest::s_proxy = nullptr;

// --next resets curl's options, so the proxy settings are repeated for the second URL. The nginx
// log is shared by the whole suite, so only the last two matching lines are compared.
TEST_F(HttpProxySessionTest, TwoGetsToOneHostKeyReuseOneUpstreamConnection) {
    const CurlResult r = Curl(ProxyPort(), {"-v", s_nginx->Url("/a.html"), "--next", "-x",
                                            "http://127.0.0.1:" + std::to_string(ProxyPort()),
                                            "--noproxy", "", s_nginx->Url("/a.html?second")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "<p>a</p>\n<p>a</p>\n");
    // curl kept its connection to the proxy for the second request...
    EXPECT_NE(r.err.find("Re-using existing connection"), std::string::npos) << r.err;
    // ...and the proxy its connection to nginx: both requests carry one connection number.
    ASSERT_TRUE(RelayTest::WaitUntil(
        [] { return RelayTest::CountLines(s_nginx->AccessLog(), "GET /a.html 200") >= 2; }, 10s));
    std::vector<std::string> connections;
    const std::string log = s_nginx->AccessLog();
    std::size_t at = 0;
    while ((at = log.find("GET /a.html 200", at)) != std::string::npos) {
        // Searching back from the match finds the start of its line (npos means the first line);
        // the text up to the first space is the $connection field.
        const std::size_t start = log.rfind('\n', at);
        connections.push_back(log.substr(start == std::string::npos ? 0 : start + 1,
                                         log.find(' ', start == std::string::npos ? 0 : start + 1) -
                                             (start == std::string::npos ? 0 : start + 1)));
        // Stepping past the current match lets the search find the next one.
        ++at;
    }
    ASSERT_GE(connections.size(), 2u) << log;
    EXPECT_EQ(connections[connections.size() - 1], connections[connections.size() - 2]) << log;
}

// The same 20000-byte body is sent with Content-Length, with chunked coding and behind Expect:
// 100-continue. Each time, a GET follows on the same connection, and its page comes back only if
// the proxy found the end of the body.
TEST_F(HttpProxySessionTest, PostBodiesWithContentLengthAndChunkedReachNginx) {
    const std::string body(20000, 'p');
    s_dir->Write("body.txt", body);
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"content-length", {"--data-binary", "@" + s_dir->File("body.txt")}},
        {"chunked",
         {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + s_dir->File("body.txt")}},
        {"expect-continue",
         {"-H", "Expect: 100-continue", "--data-binary", "@" + s_dir->File("body.txt")}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(s_nginx->Url("/post"));
        args.push_back("--next");
        args.insert(args.end(), {"-x", "http://127.0.0.1:" + std::to_string(ProxyPort()),
                                 "--noproxy", "", s_nginx->Url("/a.html")});
        const CurlResult r = Curl(ProxyPort(), args);
        EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
        // The request after the body is read as a request: the body was framed right.
        EXPECT_EQ(r.out, "posted\n<p>a</p>\n") << c.name;
    }
    // Each POST was answered by nginx itself, and the request behind it on the same
    // connection was read as a request: the body was framed right in every coding.
    EXPECT_EQ(RelayTest::CountLines(s_nginx->AccessLog(), "POST /post 200"), 3)
        << s_nginx->AccessLog();
}

TEST_F(HttpProxySessionTest, ChunkedResponseHeadAndHeaderRewrites) {
    // gzip makes nginx answer in chunks.
    CurlResult r = Curl(ProxyPort(), {"--compressed", "-D", "-", s_nginx->Url("/text.txt")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Transfer-Encoding: chunked"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Via: 1.1 CorvaneProxy\r\n\r\n"), std::string::npos);
    EXPECT_NE(r.out.find(std::string(50000, 't')), std::string::npos);

    // HEAD with Content-Length: complete after its header, and the connection goes on.
    r = Curl(ProxyPort(), {"-I", s_nginx->Url("/text.txt"), "--next", "-x",
                           "http://127.0.0.1:" + std::to_string(ProxyPort()), "--noproxy", "",
                           s_nginx->Url("/a.html")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Content-Length: 50000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("<p>a</p>"), std::string::npos) << r.out;
}

TEST_F(HttpProxySessionTest, NotModifiedWithLengthAndAResponseUntilClose) {
    // Responses nginx never sends: a 304 with a Content-Length, followed on the same connection
    // by a 200; and an HTTP/1.0 body that runs until the server closes.
    CLoopbackServer server([](int fd) {
        std::string got;
        char buf[4096];
        int requests = 0;
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            got.append(buf, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = got.find("\r\n\r\n")) != std::string::npos) {
                const bool close = got.compare(0, 10, "GET /close") == 0;
                got.erase(0, end + 4);
                ++requests;
                if (close) {
                    RelayTest::SendAllFd(fd, "HTTP/1.0 200 OK\r\n\r\nuntil the end");
                    return;
                }
                RelayTest::SendAllFd(fd, requests == 1 ? "HTTP/1.1 304 Not Modified\r\n"
                                                         "Content-Length: 10\r\n\r\n"
                                                       : "HTTP/1.1 200 OK\r\nContent-Length: "
                                                         "2\r\n\r\nok");
            }
        }
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
    const std::string both = Exchange(
        ProxyPort(), "GET " + base + "/x HTTP/1.1\r\nHost: h\r\n\r\nGET " + base +
                         "/y HTTP/1.1\r\nHost: h\r\n\r\nGET " + base + "/close HTTP/1.1\r\n\r\n");
    // Three requests pipelined in one send: each is analysed at once.
    EXPECT_EQ(both,
              "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\nVia: 1.1 CorvaneProxy\r\n\r\n"
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nVia: 1.1 CorvaneProxy\r\n\r\nok"
              "HTTP/1.0 200 OK\r\nVia: 1.1 CorvaneProxy\r\n\r\nuntil the end");
    // A Connection: close response, which the proxy must pass on as Proxy-Connection: close and
    // then end at the server's close.
    CLoopbackServer closing([](int fd) {
        char buf[4096];
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
        RelayTest::SendAllFd(fd, "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nuntil the end");
    });
    EXPECT_EQ(Exchange(ProxyPort(), "GET http://127.0.0.1:" + std::to_string(closing.Port()) +
                                        "/ HTTP/1.1\r\n\r\n"),
              "HTTP/1.0 200 OK\r\nProxy-Connection: close\r\nVia: 1.1 CorvaneProxy\r\n\r\n"
              "until the end");
}

TEST_F(HttpProxySessionTest, OneGigabyteDownloadArrivesWhole) {
    // Each 8-byte word holds its own offset, so a lost, repeated or moved piece changes the sum.
    EVP_MD_CTX* expected = EVP_MD_CTX_new();
    EVP_DigestInit_ex(expected, EVP_sha256(), nullptr);
    {
        const std::string path = s_dir->File("www/big.bin");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // 2^17 eight-byte words, 1 MiB per block. Each word is its own byte offset, so the first
        // word of the second block is 1048576. The digest hashes the same native-order bytes that
        // are written, so byte order does not matter.
        std::vector<std::uint64_t> block(1 << 17);
        for (std::uint64_t offset = 0; offset < kBigSize; offset += block.size() * 8) {
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = offset + i * 8;
            const std::size_t bytes = block.size() * 8;
            ASSERT_EQ(::write(fd, block.data(), bytes), static_cast<ssize_t>(bytes));
            EVP_DigestUpdate(expected, block.data(), bytes);
        }
        ::close(fd);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(expected, md, &len);
    EVP_MD_CTX_free(expected);
    const std::string want = Hex(md, len);

    // The download is hashed as it streams through the sink, so the 1 GiB is never held in memory.
    EVP_MD_CTX* got = EVP_MD_CTX_new();
    EVP_DigestInit_ex(got, EVP_sha256(), nullptr);
    std::uint64_t size = 0;
    std::string err;
    const int code = RunProgram(
        {"curl", "-sS", "--max-time", "240", "--noproxy", "", "-x",
         "http://127.0.0.1:" + std::to_string(ProxyPort()), s_nginx->Url("/big.bin")},
        [&](const char* p, std::size_t n) {
            EVP_DigestUpdate(got, p, n);
            size += n;
        },
        &err);
    EVP_DigestFinal_ex(got, md, &len);
    EVP_MD_CTX_free(got);
    ::unlink(s_dir->File("www/big.bin").c_str());
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(size, kBigSize);
    EXPECT_EQ(Hex(md, len), want);
}

TEST_F(HttpProxySessionTest, ConnectTunnelCarriesARealTlsSessionWithoutVia) {
    const std::string key = s_dir->File("tls.key");
    const std::string cert = s_dir->File("tls.crt");
    // A throwaway self-signed certificate for CN localhost, which matches the host in the https
    // URL below.
    ASSERT_EQ(
        CServerProcess::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                             "/CN=localhost", "-days", "1", "-keyout", key, "-out", cert}),
        0);
    struct Ctx {
        std::string key, cert;
    } ctx{key, cert};
    CServerProcess tls;
    // The lambda captures nothing and gets the paths through the context pointer, the same way
    // Nginx passes itself to Prepare; s_server -www answers with a page that names s_server.
    ASSERT_TRUE(tls.Start(
        [](unsigned short port, void* c) {
            const auto& x = *static_cast<const Ctx*>(c);
            return std::vector<std::string>{"openssl", "s_server",
                                            "-quiet",  "-www",
                                            "-accept", "127.0.0.1:" + std::to_string(port),
                                            "-cert",   x.cert,
                                            "-key",    x.key};
        },
        &ctx))
        << tls.Failure();

    // The exact reply, and nothing sent behind the CONNECT header reaches the server.
    const int fd = RelayTest::ConnectLoopback(ProxyPort());
    ASSERT_GE(fd, 0);
    RelayTest::SendAllFd(
        fd, "CONNECT 127.0.0.1:" + std::to_string(tls.Port()) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    EXPECT_EQ(RelayTest::RecvExact(fd, established.size(), 20s), established);
    // After the exact 200 line the proxy must add nothing for 300 ms, because tunnel bytes are
    // passed through unanalysed.
    EXPECT_TRUE(RelayTest::StaysSilent(fd, 300ms));
    ::close(fd);

    // --proxytunnel makes curl send CONNECT and then do TLS through the tunnel; --cacert trusts
    // the self-signed certificate.
    const CurlResult r =
        Curl(ProxyPort(), {"-v", "--proxytunnel", "--cacert", cert,
                           "https://localhost:" + std::to_string(tls.Port()) + "/"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("HTTP/1.1 200 Connection established"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("SSL connection using"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("s_server"), std::string::npos) << r.out;
    // No Via in either direction, because the tunnel is not read as HTTP.
    EXPECT_EQ(r.err.find("Via"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Via"), std::string::npos) << r.out;
}

TEST_F(HttpProxySessionTest, ServerAnnouncingCloseEndsTheClientsConnectionAfterTheResponse) {
    // An HTTP/1.0 client without keep-alive knows the response has ended only when the
    // connection does; nginx answers it with "Connection: close".
    for (int i = 0; i < 20; ++i) {
        const int fd = RelayTest::ConnectLoopback(ProxyPort());
        ASSERT_GE(fd, 0);
        RelayTest::SendAllFd(fd, "GET " + s_nginx->Url("/a.html") + " HTTP/1.0\r\n\r\n");
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = RelayTest::RecvExact(fd, 1 << 20, 20s);
        ::close(fd);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "request " << i << " hung";
        EXPECT_NE(reply.find(" 200 "), std::string::npos) << reply;
        EXPECT_NE(reply.find("Proxy-Connection: close"), std::string::npos) << reply;
    }
}

// Each case uses its own connection and gets a bare status line with Proxy-Connection: close and
// no body. NotImplemented maps to 501, BadMessage to 400, other failures such as timeout=x or port
// 0 to 500, and unreachable targets to 503. The long line has no CRLF; its length alone gives 400.
TEST_F(HttpProxySessionTest, ErrorTable) {
    const std::string nginx = "127.0.0.1:" + std::to_string(s_nginx->Port());
    // A port reported free has no listener, so connecting to it is refused.
    const std::string refused = "127.0.0.1:" + std::to_string(RelayTest::FreeLoopbackPort());
    const std::string bad = "HTTP/1.1 400 Bad Request\r\nProxy-Connection: close\r\n\r\n";
    const std::string internal =
        "HTTP/1.1 500 Internal Server Error\r\nProxy-Connection: close\r\n\r\n";
    const std::string notImpl = "HTTP/1.1 501 Not Implemented\r\nProxy-Connection: close\r\n\r\n";
    const std::string unavailable =
        "HTTP/1.1 503 Service Unavailable\r\nProxy-Connection: close\r\n\r\n";
    const struct {
        const char* name;
        std::string request;
        std::string reply;
    } cases[] = {
        {"PUT", "PUT http://" + nginx + "/a.html HTTP/1.1\r\n\r\n", notImpl},
        {"path only", "GET /a.html HTTP/1.1\r\nHost: " + nginx + "\r\n\r\n", bad},
        {"bad keep-alive",
         "GET http://" + nginx + "/a.html HTTP/1.1\r\nKeep-Alive: max=1, timeout=5\r\n\r\n", bad},
        {"timeout=x", "GET http://" + nginx + "/a.html HTTP/1.1\r\nKeep-Alive: timeout=x\r\n\r\n",
         internal},
        {"unknown service", "GET nosuchservice://127.0.0.1/ HTTP/1.1\r\n\r\n", notImpl},
        {"port 0", "GET http://127.0.0.1:0/ HTTP/1.1\r\n\r\n", internal},
        {"unresolvable", "GET http://no-such-host.invalid/ HTTP/1.1\r\n\r\n", unavailable},
        {"refused", "GET http://" + refused + "/ HTTP/1.1\r\n\r\n", unavailable},
        {"long line", "GET http://" + nginx + "/ HTTP/1.1\r\nX-Long: " + std::string(9000, 'x'),
         bad},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Exchange(ProxyPort(), c.request), c.reply) << c.name;
    }
}

TEST_F(HttpProxySessionTest, RefusedPortWritesMessage305OnlyWithASink) {
    const CTempDir logDir;
    const std::string logPath = logDir.File("proxy.log");
    CMessageTable table;
    // Message 305 is the template the proxy fills with target, client and local values when a
    // connect fails.
    table.Set(305, "connect failed target=%s client=%s local=%d");
    CLogOutPut sink;
    sink.SetPath(logPath.c_str());
    sink.SetBackupPath((logPath + ".old").c_str());
    sink.SetSizeLimit(1000);
    sink.SetLevel(4);
    sink.SetModule(&table);
    const std::string refused = "127.0.0.1:" + std::to_string(RelayTest::FreeLoopbackPort());
    const std::string request = "GET http://" + refused + "/ HTTP/1.1\r\n\r\n";

    // With no log sink set, the refused connect still gets a 503 but writes nothing to the file.
    EXPECT_NE(Exchange(ProxyPort(), request).find(" 503 "), std::string::npos);
    EXPECT_EQ(RelayTest::CountLines(RelayTest::ReadFile(logPath), "connect failed"), 0);

    CProxyGlobals::SetLogSink(&sink);
    EXPECT_NE(Exchange(ProxyPort(), request).find(" 503 "), std::string::npos);
    // The global is cleared before sink, a local, is destroyed, so the proxy never writes through
    // a dangling pointer.
    CProxyGlobals::SetLogSink(nullptr);
    const std::string log = RelayTest::ReadFile(logPath);
    EXPECT_EQ(RelayTest::CountLines(log, "connect failed target=" + refused), 1) << log;
}

}  // namespace
}  // namespace Tqmr::QX::Proxy
