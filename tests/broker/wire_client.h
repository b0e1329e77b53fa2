#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "frame.h"

namespace Vireo {
namespace Test {

/// A raw node for wire-level broker tests: a blocking TCP connection to 127.0.0.1, optionally
/// TLS (verified against a CA file), that sends and reads single frames of the overlay protocol.
/// Every wait is bounded by the timeout given.
class WireClient final {
public:
    using Ms = std::chrono::milliseconds;
    struct Frame {
        Tqmr::QX::Wire::FrameType type{};
        std::uint32_t stream = 0;
        std::vector<std::uint8_t> payload;
    };
    struct Login {
        int refused = -1;  ///< -1 welcomed, else the REFUSED code (or -2: no answer)
        std::uint32_t address = 0;
        std::uint8_t prefix = 0;
        std::string name;
    };

    explicit WireClient(std::uint16_t port);
    ~WireClient();
    WireClient(const WireClient&) = delete;
    WireClient& operator=(const WireClient&) = delete;

    bool Connected() const { return m_fd >= 0; }
    bool StartTls(const std::string& caPath);
    /// Bytes as they are: over TLS once started, else plain TCP.
    bool SendRaw(const void* data, std::size_t len);
    bool Send(const std::vector<std::uint8_t>& frame) {
        return SendRaw(frame.data(), frame.size());
    }
    /// The next frame; false on time-out, close or a malformed frame.
    bool Read(Frame& frame, Ms timeout = Ms(15000));
    /// The next frame that is not a PONG or PING.
    bool ReadNonPing(Frame& frame, Ms timeout = Ms(15000));
    /// True once the broker has closed the connection (frames still queued are skipped).
    bool WaitClosed(Ms timeout = Ms(15000));

    /// TLS + HELLO + the answer.
    Login LogIn(const std::string& caPath, Tqmr::QX::Wire::Role role, const std::string& user,
                const std::string& password, std::uint32_t keepAlive = 30);
    /// CODE_REQUEST; the reply's status, code and ttl. false when no reply came.
    bool RequestCode(std::uint32_t id, std::uint32_t& status, std::string& code,
                     std::uint32_t& ttl);

    static std::vector<std::uint8_t> Hello(Tqmr::QX::Wire::Role role, const std::string& user,
                                           const std::string& password,
                                           std::uint32_t keepAlive = 30);

private:
    bool Fill(std::size_t want, Ms timeout);
    /// -1 error/closed, 0 time-out, else bytes added to m_buf.
    int ReadSome(Ms timeout);

    int m_fd = -1;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    std::vector<std::uint8_t> m_buf;
};

}  // namespace Test
}  // namespace Vireo
