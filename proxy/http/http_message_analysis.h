#pragma once

#include <string>

namespace Tqmr::QX::Proxy {

class CHTTPMessageState;
class CSocketEndpoint;

/// The rules by which the HTTP proxy reads HTTP/1.x messages: request, status and header lines
/// (some rewritten before they are forwarded), chunk-size lines, and the walk over a receive
/// buffer that collects header lines and moves body bytes by the framing found.
///
/// Failures are thrown: CBadMessageException (400), CNotImplementedException (501), and a plain
/// std::exception for a number that cannot be read (500). Messages carry received text and are
/// never sent to the client.
///
/// Threads: every operation works only on its arguments, so any thread may call any of them.
class CHTTPMessageAnalysis final {
public:
    CHTTPMessageAnalysis() = delete;

    static constexpr int kMethodNone = 0;
    static constexpr int kMethodGet = 1;
    static constexpr int kMethodHead = 2;
    static constexpr int kMethodPost = 3;
    static constexpr int kMethodConnect = 4;

    /// The line that takes the place of the empty line ending every forwarded header.
    static const char kViaLine[];
    /// A header text longer than this is refused (400): headers are kept whole until they end.
    static constexpr std::size_t kMaxHeaderText = 1024 * 1024;

    /// Sets the method code and the host key from a request line and reduces an absolute URI to
    /// its path.
    static void AnalysisHTTPRequestLine(std::string& line, int& methodCode, std::string& hostKey);
    /// Takes the destination out of a request line into hostKey; false when the line has none.
    static bool GetHostNameAndPort(std::string& line, int methodCode, std::string& hostKey);
    /// Updates the framing from one header line and swaps Connection and Proxy-Connection.
    static void AnalysisHTTPHeaderLine(std::string& line, CHTTPMessageState& state, bool response);
    /// For a line that starts with "Connection: ": false only for the value close.
    static bool IsKeepAlive(const std::string& line);
    /// True when a response with this status line has no body; statusCode receives the code.
    static bool AnalysisHTTPStatusLine(const std::string& line, int* statusCode = nullptr);
    /// Reads the chunk-size line at the start of data, if it is complete, into the state.
    static void AnalysisChunkSizeLine(const char* data, int count, CHTTPMessageState& state);

    /// Collects the complete header lines buffered in source into state's header text, running
    /// the line rules on each, and consumes them from source. True once the empty line that ends
    /// the header was taken. For a request, methodCode and hostKey are set by its request line.
    static bool CollectHeader(CSocketEndpoint& source, CHTTPMessageState& state, bool response,
                              int& methodCode, std::string& hostKey);
    /// Moves body bytes of the current message from source to out (which holds outLen bytes and
    /// room for capacity) as far as they are buffered; true when the message is complete.
    static bool MoveBody(CSocketEndpoint& source, CHTTPMessageState& state, char* out, int& outLen,
                         int capacity);
};

}  // namespace Tqmr::QX::Proxy
