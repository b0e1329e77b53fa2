#include "http/http_message_analysis.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "http/bad_message_exception.h"
#include "http/http_message_state.h"
#include "http/not_implemented_exception.h"
#include "socket_endpoint.h"

namespace Tqmr::QX::Proxy {

const char CHTTPMessageAnalysis::kViaLine[] = "Via: 1.1 CorvaneProxy\r\n\r\n";

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    if (text.size() < n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (Lower(text[i]) != Lower(prefix[i])) {
            return false;
        }
    }
    return true;
}

bool EqualsNoCase(const std::string& text, const char* other) {
    return text.size() == std::strlen(other) && StartsWithNoCase(text, other);
}

std::string Trim(const std::string& text) {
    const char* const kSpace = " \t";
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

/// An optionally signed decimal integer and nothing else.
bool IsInteger(const std::string& text) {
    std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (i == text.size()) {
        return false;
    }
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

/// Reads text as an optionally signed decimal integer; throws std::invalid_argument or
/// std::out_of_range (both std::exception) when it is not one.
long long ReadInteger(const std::string& text, const char* what) {
    if (!IsInteger(text)) {
        throw std::invalid_argument(std::string("not a decimal number in ") + what);
    }
    return std::stoll(text);
}

bool IsSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void CHTTPMessageAnalysis::AnalysisHTTPRequestLine(std::string& line, int& methodCode,
                                                   std::string& hostKey) {
    static const struct {
        const char* prefix;
        int code;
    } kMethods[] = {{"GET ", kMethodGet},
                    {"HEAD ", kMethodHead},
                    {"POST ", kMethodPost},
                    {"CONNECT ", kMethodConnect}};
    methodCode = kMethodNone;
    for (const auto& method : kMethods) {
        if (line.compare(0, std::strlen(method.prefix), method.prefix) == 0) {
            methodCode = method.code;
            break;
        }
    }
    if (methodCode == kMethodNone) {
        throw CNotImplementedException("CHTTPProxySession::AnalysisHTTPRequestLine : The \"" +
                                       line.substr(0, line.find(' ')) +
                                       "\" Method is NOT Supported.");
    }
    if (!GetHostNameAndPort(line, methodCode, hostKey)) {
        throw CBadMessageException("CHTTPProxySession::GetHostNameAndPort : Request Line is \"" +
                                   line + "\"");
    }
}

bool CHTTPMessageAnalysis::GetHostNameAndPort(std::string& line, int methodCode,
                                              std::string& hostKey) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) {
        return false;
    }
    const std::size_t a = space + 1;
    std::size_t b = std::string::npos;
    std::string scheme;
    bool keepScheme = false;
    if (methodCode == kMethodConnect) {
        b = line.find(' ', a);
        if (b == std::string::npos) {
            return false;
        }
    } else {
        const std::size_t s = line.find("://", a);
        if (s == std::string::npos) {
            return false;
        }
        scheme = line.substr(a, s - a);
        // Safe form: "://" counts only as the start of an absolute URI in the request target,
        // not somewhere later in the line (a path's query or the version).
        if (scheme.empty() || !std::all_of(scheme.begin(), scheme.end(), IsSchemeChar)) {
            return false;
        }
        line.erase(a, s - a + 3);
        b = line.find('/', a);
        if (b == std::string::npos) {
            return false;
        }
        const std::size_t bracket = line.rfind(']', b);
        const std::size_t from = (bracket == std::string::npos || bracket < a) ? a : bracket;
        const std::size_t colon = line.find(':', from);
        keepScheme = !(colon != std::string::npos && colon < b);
    }
    const std::string authority = line.substr(a, b - a);
    // Safe form: an empty authority or one with white space names no destination.
    if (authority.empty() || authority.find_first_of(" \t") != std::string::npos) {
        return false;
    }
    hostKey = keepScheme ? authority + ":" + scheme : authority;
    line.erase(a, b - a);
    return true;
}

void CHTTPMessageAnalysis::AnalysisHTTPHeaderLine(std::string& line, CHTTPMessageState& state,
                                                  bool response) {
    if (StartsWithNoCase(line, "Proxy-Connection: ")) {
        line.erase(0, 6);
        if (response) {
            state.m_bUntilClose = !IsKeepAlive(line);
            state.m_bCloseAnnounced = !IsKeepAlive(line);
        }
    } else if (StartsWithNoCase(line, "Connection: ")) {
        if (response) {
            state.m_bUntilClose = !IsKeepAlive(line) && state.m_remaining == 0 && !state.m_bChunked;
            state.m_bCloseAnnounced = !IsKeepAlive(line);
        }
        line.insert(0, "Proxy-");
    } else if (StartsWithNoCase(line, "Keep-Alive: ")) {
        const std::string value = line.substr(12);
        if (!IsInteger(value)) {
            if (value.size() < 8 || !StartsWithNoCase(value, "timeout=")) {
                throw CBadMessageException("CHTTPProxySession::AnalysisHTTPHeaderLine : " + line);
            }
            const std::size_t comma = value.find(',');
            ReadInteger(value.substr(8, comma == std::string::npos ? comma : comma - 8),
                        "Keep-Alive");
        }
    } else if (StartsWithNoCase(line, "Transfer-Encoding: ")) {
        // The last coding decides: a body whose last coding is chunked is framed by its chunks.
        std::string value = Trim(line.substr(19));
        const std::size_t comma = value.rfind(',');
        if (comma != std::string::npos) {
            value = Trim(value.substr(comma + 1));
        }
        if (EqualsNoCase(value, "chunked")) {
            state.m_bChunked = true;
            state.m_remaining = 0;
            state.m_bUntilClose = false;
        } else if (!response) {
            // Safe form: a request body in any other coding has no framing this proxy can
            // follow, and guessing one would let the rest of it pass for a further request.
            throw CBadMessageException("CHTTPProxySession::AnalysisHTTPHeaderLine : " + line);
        }
    } else if (StartsWithNoCase(line, "Content-Length: ")) {
        if (!state.m_bChunked) {
            const long long length = ReadInteger(Trim(line.substr(16)), "Content-Length");
            // Safe form: a negative length, or a second length that differs from the first,
            // leaves the end of the body in doubt.
            if (length < 0 || (state.m_bHasLength && length != state.m_remaining)) {
                throw CBadMessageException("CHTTPProxySession::AnalysisHTTPHeaderLine : " + line);
            }
            state.m_remaining = length;
            state.m_bHasLength = true;
            state.m_bUntilClose = false;
        }
    }
}

bool CHTTPMessageAnalysis::IsKeepAlive(const std::string& line) {
    // Trimmed, so that "close " still closes.
    return !EqualsNoCase(Trim(line.substr(std::min<std::size_t>(12, line.size()))), "close");
}

bool CHTTPMessageAnalysis::AnalysisHTTPStatusLine(const std::string& line, int* statusCode) {
    const std::size_t space = line.find(' ');
    const std::string digits = line.substr(space == std::string::npos ? 0 : space + 1, 3);
    if (digits.size() != 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw std::invalid_argument("not a status code in the status line");
    }
    const int code = std::stoi(digits);
    if (statusCode != nullptr) {
        *statusCode = code;
    }
    return code < 200 || code == 204 || code == 205 || code == 304;
}

void CHTTPMessageAnalysis::AnalysisChunkSizeLine(const char* data, int count,
                                                 CHTTPMessageState& state) {
    const char* end = nullptr;
    for (int i = 0; i + 1 < count; ++i) {
        if (data[i] == '\r' && data[i + 1] == '\n') {
            end = data + i;
            break;
        }
    }
    if (end == nullptr) {
        return;
    }
    const char* p = data;
    while (p < end && (*p == ' ' || *p == '\t')) {
        ++p;
    }
    std::int64_t size = 0;
    int digits = 0;
    for (; p < end && HexValue(*p) >= 0; ++p) {
        // Safe form: a size that does not fit is refused instead of wrapping around.
        if (++digits > 15) {
            throw CBadMessageException("CHTTPProxySession::AnalysisChunkSizeLine : size too long");
        }
        size = size * 16 + HexValue(*p);
    }
    const std::int64_t lineLength = (end - data) + 2;
    state.m_bChunked = size != 0;
    state.m_remaining = size + lineLength + 2;
}

bool CHTTPMessageAnalysis::CollectHeader(CSocketEndpoint& source, CHTTPMessageState& state,
                                         bool response, int& methodCode, std::string& hostKey) {
    const char* const data = source.Data();
    const std::size_t count = static_cast<std::size_t>(source.Count());
    std::size_t pos = 0;
    bool complete = false;
    try {
        for (;;) {
            const char* eol = nullptr;
            for (std::size_t i = pos; i + 1 < count; ++i) {
                if (data[i] == '\r' && data[i + 1] == '\n') {
                    eol = data + i;
                    break;
                }
            }
            // Safe form: a zero byte has no place in a header; it is refused at once instead of
            // cutting the text there and waiting for a line end that cannot come.
            const std::size_t scanEnd =
                eol != nullptr ? static_cast<std::size_t>(eol - data) : count;
            if (std::memchr(data + pos, '\0', scanEnd - pos) != nullptr) {
                throw CBadMessageException("CHTTPProxySession::AnalysisHTTPHeader : zero byte");
            }
            if (eol == nullptr) {
                break;
            }
            std::string line(data + pos, eol);
            pos = static_cast<std::size_t>(eol - data) + 2;
            if (line.empty()) {
                if (state.m_headerText.empty()) {
                    // Line ends before a message's first line are left over from the one before.
                    continue;
                }
                state.m_headerText += kViaLine;
                complete = true;
                break;
            }
            if (state.m_headerText.empty()) {
                if (response) {
                    state.m_bNoBody = AnalysisHTTPStatusLine(line, &state.m_statusCode);
                } else {
                    AnalysisHTTPRequestLine(line, methodCode, hostKey);
                }
            } else {
                AnalysisHTTPHeaderLine(line, state, response);
            }
            state.m_headerText += line;
            state.m_headerText += "\r\n";
            if (state.m_headerText.size() > kMaxHeaderText) {
                throw CBadMessageException(
                    "CHTTPProxySession::AnalysisHTTPHeader : header too long");
            }
        }
    } catch (...) {
        source.Consume(static_cast<int>(pos));
        throw;
    }
    // Only what was walked is consumed: bytes after the empty line are the body.
    source.Consume(static_cast<int>(pos));
    // Mended: a line that fills the whole receive buffer can never end; it was taken for end of
    // stream, and is a bad message.
    if (!complete && source.Count() >= CSocketEndpoint::kReadLimit) {
        throw CBadMessageException("CHTTPProxySession::AnalysisHTTPHeader : line too long");
    }
    return complete;
}

bool CHTTPMessageAnalysis::MoveBody(CSocketEndpoint& source, CHTTPMessageState& state, char* out,
                                    int& outLen, int capacity) {
    if (state.m_bNoBody) {
        return true;
    }
    for (;;) {
        if (state.m_bChunked && state.m_remaining == 0) {
            AnalysisChunkSizeLine(source.Data(), source.Count(), state);
            if (state.m_remaining == 0) {
                // Mended as for header lines: a size line that fills the buffer cannot end.
                if (source.Count() >= CSocketEndpoint::kReadLimit) {
                    throw CBadMessageException(
                        "CHTTPProxySession::AnalysisChunkSizeLine : line too long");
                }
                return false;
            }
        } else if (state.m_remaining == 0 && !state.m_bUntilClose) {
            return true;
        }
        std::int64_t n = std::min(source.Count(), capacity - outLen);
        if (!state.m_bUntilClose) {
            n = std::min(n, state.m_remaining);
        }
        std::memcpy(out + outLen, source.Data(), static_cast<std::size_t>(n));
        outLen += static_cast<int>(n);
        source.Consume(static_cast<int>(n));
        if (!state.m_bUntilClose) {
            state.m_remaining -= n;
            if (state.m_remaining == 0 && !state.m_bChunked) {
                return true;
            }
        }
        if (source.Count() == 0 || outLen == capacity) {
            return false;
        }
    }
}

}  // namespace Tqmr::QX::Proxy
