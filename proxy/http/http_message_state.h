#pragma once

#include <cstdint>
#include <string>

namespace Tqmr::QX::Proxy {

/// How far one direction of an HTTP proxy session has got with its current message: the header
/// text being built for forwarding and the framing of the body that follows it.
///
/// Threads: each state belongs to one thread of its session (the request state to the session
/// thread, the response state to the reader thread) and is never shared.
class CHTTPMessageState final {
public:
    /// untilCloseInitially: true for responses (a body without framing runs until the server
    /// closes), false for requests (a request body is only ever framed by its headers).
    explicit CHTTPMessageState(bool untilCloseInitially);

    /// Back to the framing of a new message; the header text is left alone, because it is
    /// cleared when it is sent.
    void Reset();

    /// The body uses chunked coding and its last chunk has not been reached.
    bool m_bChunked;
    /// Body bytes still to forward: the Content-Length, or in a chunked body the current chunk
    /// with its size line and the line end after its data. 64 bits, so that bodies past 2 GiB
    /// keep their length.
    std::int64_t m_remaining;
    /// The header as it will be forwarded.
    std::string m_headerText;
    /// The body runs until the server closes the connection.
    bool m_bUntilClose;
    /// The message ends with its header.
    bool m_bNoBody;
    /// A Content-Length header was seen in this message.
    bool m_bHasLength;
    /// A response's connection header said close: the server ends the connection after it.
    bool m_bCloseAnnounced;
    /// The status code of a response, 0 until its status line was read.
    int m_statusCode;

private:
    const bool m_bUntilCloseInitially;
};

}  // namespace Tqmr::QX::Proxy
