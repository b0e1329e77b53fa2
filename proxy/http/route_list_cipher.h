#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Tqmr::QX::Proxy {

/// The cipher of the route-list files: Blowfish in 64-bit cipher feedback mode, keyed with the
/// 11 bytes of an 11-digit text, zero initial vector, feedback position starting at 0.
///
/// Threads: any thread. OpenSSL 3 keeps Blowfish in its legacy provider; the providers are
/// loaded once into a library context of this class's own, so the host's default context is
/// left as it is.
class CRouteListCipher final {
public:
    CRouteListCipher() = delete;

    /// True for exactly 11 decimal digits.
    static bool IsValidKey(const std::string& key);

    /// False (out empty) when the key is not valid or the cipher is not available.
    static bool Decipher(const std::string& key, const std::vector<std::uint8_t>& in,
                         std::vector<std::uint8_t>& out);
    static bool Encipher(const std::string& key, const std::vector<std::uint8_t>& in,
                         std::vector<std::uint8_t>& out);

private:
    static bool Run(const std::string& key, const std::vector<std::uint8_t>& in,
                    std::vector<std::uint8_t>& out, bool encipher);
};

}  // namespace Tqmr::QX::Proxy
