/*
 * Tests CHTTPMessageAnalysis, the part of the proxy that reads HTTP messages one line or one body
 * step at a time and rewrites them for forwarding. The first tests call the static line analysers
 * directly, check the rewritten line and the framing state they leave in CHTTPMessageState, and
 * map failures to Fails values through Outcome. Feeder then drives CollectHeader and MoveBody over
 * a CSocketEndpoint backed by an in-memory target. That lets the later tests split input at any
 * byte and check that the forwarded bytes and the message count stay the same.
 */
#include "http/http_message_analysis.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "http/bad_message_exception.h"
#include "http/http_message_state.h"
#include "http/not_implemented_exception.h"
#include "memory_target.h"
#include "socket_endpoint.h"

namespace Tqmr::QX::Proxy {
namespace {

using A = CHTTPMessageAnalysis;
using HttpTest::CMemoryTarget;

// Number covers any other std::exception, such as a failed number conversion from "timeout=x" or
// "Content-Length: 4x"; no row expects CHTTPProxySessionException, so it also maps here and shows
// up as a mismatch.
enum class Fails { No, BadMessage, NotImplemented, Number };

/// Runs f and names the kind of failure it threw.
template <typename F>
Fails Outcome(F f) {
    // Handlers are tried in order, so a type listed earlier takes precedence over a base class
    // listed after it; only exceptions derived from std::exception are mapped, and anything else
    // propagates out of the test.
    try {
        f();
    } catch (const CBadMessageException&) {
        return Fails::BadMessage;
    } catch (const CNotImplementedException&) {
        return Fails::NotImplemented;
    } catch (const CHTTPProxySessionException&) {
        return Fails::Number;  // never expected: makes the case fail visibly
    } catch (const std::exception&) {
        return Fails::Number;
    }
    return Fails::No;
}

// Method codes are 1 GET, 2 HEAD, 3 POST and 4 CONNECT, matched case-sensitively ("get" is
// NotImplemented). The host key is host:port, using the scheme name when no port is given, with
// IPv6 brackets kept. The line is rewritten to origin form, and for CONNECT the target is removed,
// which leaves two spaces. A target with no scheme and host, or with no path after the host, is a
// BadMessage.
TEST(HttpMessageAnalysis, RequestLines) {
    const struct {
        const char* line;
        Fails fails;
        int method;
        const char* hostKey;
        const char* forwarded;
    } cases[] = {
        {"GET http://example.test/a.html HTTP/1.1", Fails::No, 1, "example.test:http",
         "GET /a.html HTTP/1.1"},
        {"HEAD http://h:8080/x?y=1 HTTP/1.1", Fails::No, 2, "h:8080", "HEAD /x?y=1 HTTP/1.1"},
        {"POST https://h/ HTTP/1.0", Fails::No, 3, "h:https", "POST / HTTP/1.0"},
        {"GET http://[::1]:8080/ HTTP/1.1", Fails::No, 1, "[::1]:8080", "GET / HTTP/1.1"},
        {"GET http://[::1]/ HTTP/1.1", Fails::No, 1, "[::1]:http", "GET / HTTP/1.1"},
        {"CONNECT h:443 HTTP/1.1", Fails::No, 4, "h:443", "CONNECT  HTTP/1.1"},
        {"get http://h/ HTTP/1.1", Fails::NotImplemented, 0, "", ""},
        {"GET", Fails::NotImplemented, 0, "", ""},
        {"PUT http://h/ HTTP/1.1", Fails::NotImplemented, 0, "", ""},
        {"GET /a.html HTTP/1.1", Fails::BadMessage, 0, "", ""},
        {"GET http://h HTTP/1.1", Fails::BadMessage, 0, "", ""},
        {"GET /x?u=http://y/ HTTP/1.1", Fails::BadMessage, 0, "", ""},
        {"GET http:///x HTTP/1.1", Fails::BadMessage, 0, "", ""},
        {"CONNECT h:443", Fails::BadMessage, 0, "", ""},
    };
    for (const auto& c : cases) {
        std::string line = c.line;
        // Starts at -1 so that a method the analyser never set would not pass as 0.
        int method = -1;
        std::string key;
        EXPECT_EQ(Outcome([&] { A::AnalysisHTTPRequestLine(line, method, key); }), c.fails)
            << c.line;
        // The outputs are meaningful only when nothing was thrown, so failing rows check just the
        // outcome.
        if (c.fails == Fails::No) {
            EXPECT_EQ(method, c.method) << c.line;
            EXPECT_EQ(key, c.hostKey) << c.line;
            EXPECT_EQ(line, c.forwarded) << c.line;
        }
    }
}

// Connection and Proxy-Connection swap names in both directions, and the rest of the line keeps
// its case ("connection: Keep-Alive" becomes "Proxy-connection: Keep-Alive"). Keep-Alive must list
// timeout first. Transfer-Encoding is accepted when chunked appears anywhere in it, ignoring case
// and spaces. Content-Length is kept as a long long (3000000000 does not fit a 32-bit int); a
// negative length is a BadMessage, and trailing letters give Number.
TEST(HttpMessageAnalysis, HeaderLines) {
    const struct {
        const char* line;
        bool response;
        Fails fails;
        const char* forwarded;
        bool chunked;
        long long remaining;
        bool untilClose;
    } cases[] = {
        {"Proxy-Connection: keep-alive", false, Fails::No, "Connection: keep-alive", false, 0,
         false},
        {"Connection: keep-alive", false, Fails::No, "Proxy-Connection: keep-alive", false, 0,
         false},
        {"Connection: close", true, Fails::No, "Proxy-Connection: close", false, 0, true},
        {"connection: Keep-Alive", true, Fails::No, "Proxy-connection: Keep-Alive", false, 0,
         false},
        {"Proxy-Connection: close", true, Fails::No, "Connection: close", false, 0, true},
        {"Keep-Alive: 300", true, Fails::No, "Keep-Alive: 300", false, 0, true},
        {"Keep-Alive: timeout=5, max=100", false, Fails::No, "Keep-Alive: timeout=5, max=100",
         false, 0, false},
        {"Keep-Alive: max=100, timeout=5", false, Fails::BadMessage, "", false, 0, false},
        {"Keep-Alive: timeout=x", false, Fails::Number, "", false, 0, false},
        {"Transfer-Encoding:  Chunked ", true, Fails::No, "Transfer-Encoding:  Chunked ", true, 0,
         false},
        {"Transfer-Encoding: gzip, chunked", true, Fails::No, "Transfer-Encoding: gzip, chunked",
         true, 0, false},
        {"Transfer-Encoding: gzip", false, Fails::BadMessage, "", false, 0, false},
        {"content-length: 42 ", true, Fails::No, "content-length: 42 ", false, 42, false},
        {"Content-Length: 3000000000", false, Fails::No, "Content-Length: 3000000000", false,
         3000000000LL, false},
        {"Content-Length:42", true, Fails::No, "Content-Length:42", false, 0, true},
        {"Content-Length: -1", false, Fails::BadMessage, "", false, 0, false},
        {"Content-Length: 4x", false, Fails::Number, "", false, 0, false},
        {"X-Other: Connection: close", true, Fails::No, "X-Other: Connection: close", false, 0,
         true},
    };
    for (const auto& c : cases) {
        // Each row gets a fresh state, built with the same request or response flag that is passed
        // to the analyser.
        CHTTPMessageState state(c.response);
        std::string line = c.line;
        EXPECT_EQ(Outcome([&] { A::AnalysisHTTPHeaderLine(line, state, c.response); }), c.fails)
            << c.line;
        if (c.fails == Fails::No) {
            EXPECT_EQ(line, c.forwarded) << c.line;
            EXPECT_EQ(state.m_bChunked, c.chunked) << c.line;
            EXPECT_EQ(state.m_remaining, c.remaining) << c.line;
            EXPECT_EQ(state.m_bUntilClose, c.untilClose) << c.line;
        }
    }
}

// Whichever of the two headers comes first, chunked framing wins and the length is dropped, so a
// body is never framed both ways.
TEST(HttpMessageAnalysis, ChunkedWinsOverContentLengthInEitherOrder) {
    for (const bool lengthFirst : {true, false}) {
        CHTTPMessageState state(true);
        std::string te = "Transfer-Encoding: chunked";
        std::string cl = "Content-Length: 10";
        A::AnalysisHTTPHeaderLine(lengthFirst ? cl : te, state, true);
        A::AnalysisHTTPHeaderLine(lengthFirst ? te : cl, state, true);
        EXPECT_TRUE(state.m_bChunked) << lengthFirst;
        EXPECT_EQ(state.m_remaining, 0) << lengthFirst;
    }
}

// Status 1xx, 204, 205 and 304 report no body (true). A status code with a letter in it fails
// number conversion.
TEST(HttpMessageAnalysis, StatusLinesAndChunkSizeLines) {
    const struct {
        const char* line;
        bool noBody;
    } statuses[] = {{"HTTP/1.1 100 Continue", true},     {"HTTP/1.1 101 Switching", true},
                    {"HTTP/1.1 204 No Content", true},   {"HTTP/1.1 205 Reset", true},
                    {"HTTP/1.1 304 Not Modified", true}, {"HTTP/1.1 200 OK", false},
                    {"HTTP/1.0 404 Not Found", false}};
    for (const auto& s : statuses) {
        EXPECT_EQ(A::AnalysisHTTPStatusLine(s.line), s.noBody) << s.line;
    }
    EXPECT_EQ(Outcome([] { A::AnalysisHTTPStatusLine("HTTP/1.1 2x0 OK"); }), Fails::Number);

    // remaining is the hex size plus the size line with its CRLF plus 2 for the CRLF after the
    // data; "1a;ext=1\r\n" is 10 bytes, so 0x1a=26 gives 26+10+2=38. A zero size, or "zz" read as
    // no digits, ends chunking with line+2 left. A line with no CRLF yet ("1a") changes nothing.
    const struct {
        const char* buffer;
        bool chunked;
        long long remaining;
    } chunks[] = {{"1a;ext=1\r\nxyz", true, 26 + 10 + 2},
                  {"0\r\n\r\n", false, 3 + 2},
                  {"zz\r\n", false, 4 + 2},
                  {"1a", true, 0}};
    for (const auto& c : chunks) {
        CHTTPMessageState state(true);
        state.m_bChunked = true;
        const std::string buffer = c.buffer;
        A::AnalysisChunkSizeLine(buffer.data(), static_cast<int>(buffer.size()), state);
        EXPECT_EQ(state.m_bChunked, c.chunked) << c.buffer;
        EXPECT_EQ(state.m_remaining, c.remaining) << c.buffer;
    }
    // Seventeen hex digits exceed 64 bits, so this size line is refused as a BadMessage.
    CHTTPMessageState state(true);
    state.m_bChunked = true;
    EXPECT_EQ(Outcome([&] { A::AnalysisChunkSizeLine("10000000000000000\r\n", 19, state); }),
              Fails::BadMessage);
}

/// Feeds bytes to one direction's analysis the way the session does: header lines, then body
/// steps of at most 8192 bytes, then the next message from what is left.
class Feeder {
public:
    explicit Feeder(bool response)
        : m_endpoint(m_target = new CMemoryTarget), m_state(response), m_response(response) {}

    void Feed(const std::string& bytes) {
        m_target->Queue(bytes);
        // Feed keeps reading while ReadMore reports new bytes and drains after each read, so a
        // single Feed can complete several messages.
        while (m_endpoint.ReadMore() > 0) {
            Drain();
        }
    }

    // Everything the analysis lets through: each rewritten header followed by its body pieces, in
    // order.
    std::string m_forwarded;
    int m_messages = 0;

private:
    // A two-phase loop. While in the header phase, CollectHeader returns false until a whole
    // header has arrived; after that, MoveBody copies at most 8192 bytes per call. When a message
    // is done it is counted, the state is reset, and leftover bytes start the next message.
    void Drain() {
        for (;;) {
            if (!m_inBody) {
                int method = 0;
                std::string key;
                if (!A::CollectHeader(m_endpoint, m_state, m_response, method, key)) return;
                // A HEAD exchange is marked as having no body, so the response that follows is
                // complete after its header.
                if (m_response && method == A::kMethodHead) m_state.m_bNoBody = true;
                m_inBody = true;
                m_forwarded += m_state.m_headerText;
                m_state.m_headerText.clear();
            }
            char out[8192];
            int n = 0;
            const bool done = A::MoveBody(m_endpoint, m_state, out, n, sizeof out);
            m_forwarded.append(out, static_cast<std::size_t>(n));
            if (!done) {
                // A short step means the buffered bytes ran out, so the loop waits for the next
                // Feed; a full step loops at once because more body may already be buffered.
                if (n < static_cast<int>(sizeof out)) return;
                continue;
            }
            ++m_messages;
            m_state.Reset();
            m_inBody = false;
            // With nothing buffered, another header cannot start yet.
            if (m_endpoint.Count() == 0) return;
        }
    }

    CMemoryTarget* m_target;
    CSocketEndpoint m_endpoint;
    CHTTPMessageState m_state;
    const bool m_response;
    bool m_inBody = false;
};

// Each input is split at every position, including 0 and its full length, giving one empty Feed.
// The Via line is inserted before each blank line. The 304 has no body despite Content-Length 10,
// and "GET /q" has none either. The stray CRLF after the body "abc" is not forwarded, which is why
// "abcGET" appears joined.
TEST(HttpMessageAnalysis, MessagesSplitAtEveryByteForwardTheSameBytes) {
    const std::string via = "Via: 1.1 CorvaneProxy\r\n\r\n";
    const struct {
        bool response;
        std::string input;
        std::string forwarded;
        int messages;
    } cases[] = {
        {true,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1a;x=1\r\n"
         "abcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\nHTTP/1.1 304 Not Modified\r\nContent-Length: "
         "10\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + via +
             "5\r\nhello\r\n1a;x=1\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n"
             "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n" +
             via + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + via + "ok",
         3},
        {false,
         "POST http://h:81/p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n"
         "Proxy-Connection: keep-alive\r\n\r\nabc\r\nGET http://h:81/q HTTP/1.1\r\n\r\n"
         "POST http://h:81/c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n0\r\n\r\n"
         "POST http://h:81/n HTTP/1.1\r\n\r\n",
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: keep-alive\r\n" + via +
             "abcGET /q HTTP/1.1\r\n" + via + "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" +
             via + "3\r\nxyz\r\n0\r\n\r\nPOST /n HTTP/1.1\r\n" + via,
         4},
    };
    for (const auto& c : cases) {
        for (std::size_t split = 0; split <= c.input.size(); ++split) {
            Feeder feeder(c.response);
            feeder.Feed(c.input.substr(0, split));
            feeder.Feed(c.input.substr(split));
            ASSERT_EQ(feeder.m_forwarded, c.forwarded) << "split at " << split;
            ASSERT_EQ(feeder.m_messages, c.messages) << "split at " << split;
        }
    }
}

// 100000 bytes arrive in 5000-byte Feeds and leave through 8192-byte steps; the response's
// Connection header comes out as Proxy-Connection, and the message is counted once.
TEST(HttpMessageAnalysis, ALargeBodyIsForwardedInFullSteps) {
    const std::string body(100000, 'b');
    Feeder feeder(true);
    const std::string header = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 5000) {
        feeder.Feed((at == 0 ? header : std::string()) + body.substr(at, 5000));
    }
    EXPECT_EQ(feeder.m_messages, 1);
    EXPECT_EQ(feeder.m_forwarded,
              "HTTP/1.1 200 OK\r\nProxy-Connection: keep-alive\r\nContent-Length: 100000\r\n"
              "Via: 1.1 CorvaneProxy\r\n\r\n" +
                  body);
}

TEST(HttpMessageAnalysis, HeaderLineLongerThanTheBufferIsABadMessage) {
    CMemoryTarget* target = new CMemoryTarget;
    CSocketEndpoint endpoint(target);
    CHTTPMessageState state(false);
    // A 9000-byte header line with no CRLF; the loop stops at the first failure or when no more
    // bytes come in.
    target->Queue("GET http://h/ HTTP/1.1\r\nX-Long: " + std::string(9000, 'a'));
    int method = 0;
    std::string key;
    Fails outcome = Fails::No;
    while (outcome == Fails::No && endpoint.ReadMore() > 0) {
        outcome = Outcome([&] { A::CollectHeader(endpoint, state, false, method, key); });
    }
    EXPECT_EQ(outcome, Fails::BadMessage);
}

TEST(HttpMessageAnalysis, ZeroByteInAHeaderIsABadMessage) {
    CMemoryTarget* target = new CMemoryTarget;
    CSocketEndpoint endpoint(target);
    CHTTPMessageState state(false);
    // The explicit length 32 keeps the NUL and the 'b' after it (24 bytes of request line, 6 of
    // "X-A: a", then NUL and b).
    target->Queue(std::string("GET http://h/ HTTP/1.1\r\nX-A: a\0b", 32));
    ASSERT_GT(endpoint.ReadMore(), 0);
    int method = 0;
    std::string key;
    EXPECT_EQ(Outcome([&] { A::CollectHeader(endpoint, state, false, method, key); }),
              Fails::BadMessage);
}

}  // namespace
}  // namespace Tqmr::QX::Proxy
