// libFuzzer target for the HTTP proxy's message analysis: the input is fed to the request or the
// response direction (first byte), split into receives at points the input chooses, exactly as
// a session feeds its receive buffers. Any exception of the analysis is an answer the session
// turns into a response; a crash, a hang or a sanitizer report is a fault.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "http/http_message_analysis.h"
#include "http/http_message_state.h"
#include "memory_target.h"
#include "socket_endpoint.h"

namespace {

using Tqmr::QX::Proxy::CHTTPMessageAnalysis;
using Tqmr::QX::Proxy::CHTTPMessageState;
using Tqmr::QX::Proxy::CSocketEndpoint;

/// Walks what is buffered: header, body steps, next message; false when the input was refused.
bool Drain(CSocketEndpoint& endpoint, CHTTPMessageState& state, bool response, bool& inBody,
           int& method, std::string& hostKey) {
    for (int guard = 0; guard < 100000; ++guard) {
        if (!inBody) {
            if (!CHTTPMessageAnalysis::CollectHeader(endpoint, state, response, method, hostKey)) {
                return true;
            }
            if (state.m_headerText.size() < 27 ||
                state.m_headerText.compare(state.m_headerText.size() - 25, 25,
                                           CHTTPMessageAnalysis::kViaLine) != 0) {
                __builtin_trap();  // every forwarded header ends with the Via line
            }
            state.m_headerText.clear();
            inBody = true;
        }
        char out[8192];
        int n = 0;
        const int before = endpoint.Count();
        const bool done = CHTTPMessageAnalysis::MoveBody(endpoint, state, out, n, sizeof out);
        if (n < 0 || n > static_cast<int>(sizeof out) || endpoint.Count() > before) {
            __builtin_trap();
        }
        if (!done) {
            if (n < static_cast<int>(sizeof out)) return true;
            continue;
        }
        state.Reset();
        inBody = false;
        if (endpoint.Count() == 0) return true;
    }
    __builtin_trap();  // no progress: a hang
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool response = (data[0] & 1) != 0;
    // Receives are at most this long, so that long inputs arrive in many pieces.
    const std::size_t piece = 1 + data[1] * 8u;
    auto* target = new HttpTest::CMemoryTarget;
    CSocketEndpoint endpoint(target);
    CHTTPMessageState state(response);
    bool inBody = false;
    int method = 0;
    std::string hostKey;
    const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
    try {
        for (std::size_t at = 0; at < input.size(); at += piece) {
            target->Queue(input.substr(at, piece));
            while (endpoint.ReadMore() > 0) {
                if (!Drain(endpoint, state, response, inBody, method, hostKey)) return 0;
            }
        }
    } catch (const std::exception&) {
        // Refused input: the session answers it and ends.
    }
    return 0;
}
