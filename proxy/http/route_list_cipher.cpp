/*
 * Runs Blowfish in 64-bit cipher feedback mode over whole buffers for the route-list files. A
 * static context, built on first use, loads the legacy and default providers into an OpenSSL
 * library context of its own and fetches the cipher once. Decipher and Encipher both go through
 * Run, which checks the key, sets up a fresh cipher context and either fills out completely or
 * leaves it empty.
 */
#include "http/route_list_cipher.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cctype>
#include <climits>

namespace Tqmr::QX::Proxy {

namespace {

// The key is a text of exactly this many digits. Its bytes are the Blowfish key, so this is also
// the key length Run sets.
constexpr std::size_t kKeyDigits = 11;

/// The library context that holds the legacy provider (for Blowfish) and the default one,
/// made on first use and kept until the process ends.
class CipherContext final {
public:
    // Each step needs the one before. Without a library context nothing is loaded, and without
    // both providers the cipher is not fetched, so Cipher() stays null and every Run fails.
    CipherContext() {
        m_ctx = OSSL_LIB_CTX_new();
        if (m_ctx == nullptr) return;
        m_legacy = OSSL_PROVIDER_load(m_ctx, "legacy");
        m_default = OSSL_PROVIDER_load(m_ctx, "default");
        if (m_legacy != nullptr && m_default != nullptr)
            m_cipher = EVP_CIPHER_fetch(m_ctx, "BF-CFB", nullptr);
    }
    // Frees in reverse order of creation. The OpenSSL free calls accept null, so a partly built
    // context is released as well.
    ~CipherContext() {
        EVP_CIPHER_free(m_cipher);
        if (m_default != nullptr) OSSL_PROVIDER_unload(m_default);
        if (m_legacy != nullptr) OSSL_PROVIDER_unload(m_legacy);
        OSSL_LIB_CTX_free(m_ctx);
    }
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;

    /// Blowfish CFB-64, or null when the providers could not be loaded.
    const EVP_CIPHER* Cipher() const { return m_cipher; }

private:
    OSSL_LIB_CTX* m_ctx = nullptr;
    OSSL_PROVIDER* m_legacy = nullptr;
    OSSL_PROVIDER* m_default = nullptr;
    EVP_CIPHER* m_cipher = nullptr;
};

// The function-local static is built once, on the first call, with initialisation that C++ makes
// thread-safe. Later calls on any thread reuse the fetched cipher.
const EVP_CIPHER* BlowfishCfb64() {
    static const CipherContext context;
    return context.Cipher();
}

}  // namespace

bool CRouteListCipher::IsValidKey(const std::string& key) {
    if (key.size() != kKeyDigits) return false;
    for (unsigned char c : key)
        if (!std::isdigit(c)) return false;
    return true;
}

bool CRouteListCipher::Decipher(const std::string& key, const std::vector<std::uint8_t>& in,
                                std::vector<std::uint8_t>& out) {
    return Run(key, in, out, false);
}

bool CRouteListCipher::Encipher(const std::string& key, const std::vector<std::uint8_t>& in,
                                std::vector<std::uint8_t>& out) {
    return Run(key, in, out, true);
}

bool CRouteListCipher::Run(const std::string& key, const std::vector<std::uint8_t>& in,
                           std::vector<std::uint8_t>& out, bool encipher) {
    out.clear();
    const EVP_CIPHER* cipher = BlowfishCfb64();
    // EVP_CipherUpdate takes an int length, so an input longer than INT_MAX is refused rather than
    // cut short.
    if (!IsValidKey(key) || cipher == nullptr || in.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    // A zero initial vector of one Blowfish block, 8 bytes, as the list format uses.
    const unsigned char iv[8] = {};
    std::vector<std::uint8_t> result(in.size());
    int written = 0;
    int last = 0;
    // Blowfish takes keys of any length; the cipher's default of 16 bytes must be changed to the
    // 11 key bytes before the key is set.
    const bool ok =
        EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encipher ? 1 : 0, nullptr) == 1 &&
        EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(kKeyDigits)) == 1 &&
        EVP_CipherInit_ex2(ctx, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv,
                           encipher ? 1 : 0, nullptr) == 1 &&
        EVP_CipherUpdate(ctx, result.data(), &written, in.data(), static_cast<int>(in.size())) ==
            1 &&
        EVP_CipherFinal_ex(ctx, result.data() + written, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // CFB output has the input's length. For example, 20 input bytes must give written + last =
    // 20; any other total, or a failed step, leaves out empty as cleared above.
    if (!ok || static_cast<std::size_t>(written + last) != in.size()) return false;
    out.swap(result);
    return true;
}

}  // namespace Tqmr::QX::Proxy
