/*
 * Stores the broker's customer password and operator passwords as PBKDF2-SHA256 records, and reads
 * and writes them as a line-based file. HashPassword and VerifyHash produce and check the
 * "scheme$iterations$salt$hash" text with lowercase hex fields; Load checks only the scheme prefix
 * of each record and leaves full validation to VerifyHash at login. The Set and Add members change
 * only memory, and Save writes a temporary file beside the target and renames it over the target.
 */
#include "accounts_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace Tqmr {
namespace QX {
namespace Broker {

namespace {

constexpr const char* kScheme = "pbkdf2-sha256";
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kHashSize = 32;
// A record with more rounds than this is refused rather than tying up a thread for minutes.
constexpr long kMaxIterations = 10000000;

std::string ToHex(const unsigned char* data, std::size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (std::size_t i = 0; i < len; ++i) {
        // Lowercase hex, two characters per byte, high nibble first; FromHex accepts only this
        // lowercase form.
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

bool FromHex(const std::string& hex, std::vector<unsigned char>& out) {
    // An odd length, or any character outside 0-9 and a-f, fails; out is cleared once the length
    // is known to be even, so it never keeps bytes from an earlier call.
    if (hex.size() % 2) return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int v = 0;
        for (std::size_t k = i; k < i + 2; ++k) {
            const char c = hex[k];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= c - '0';
            else if (c >= 'a' && c <= 'f')
                v |= c - 'a' + 10;
            else
                return false;
        }
        out.push_back((unsigned char)v);
    }
    return true;
}

bool Derive(const std::string& password, const std::vector<unsigned char>& salt, long iterations,
            unsigned char* out) {
    return PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt.data(), int(salt.size()),
                             int(iterations), EVP_sha256(), int(kHashSize), out) == 1;
}

bool IsHashRecord(const std::string& record) {
    // Only the prefix is checked, e.g. "pbkdf2-sha256$anything" passes here and is rejected later
    // by VerifyHash.
    return record.rfind(std::string(kScheme) + "$", 0) == 0;
}

}  // namespace

std::string CAccountsFile::HashPassword(const std::string& password, int iterations) {
    std::vector<unsigned char> salt(kSaltSize);
    // A generator failure gives the empty record, which callers treat as a failure to hash.
    if (RAND_bytes(salt.data(), int(salt.size())) != 1) return {};
    unsigned char hash[kHashSize];
    if (!Derive(password, salt, iterations, hash)) return {};
    std::string record = std::string(kScheme) + "$" + std::to_string(iterations) + "$" +
                         ToHex(salt.data(), salt.size()) + "$" + ToHex(hash, kHashSize);
    OPENSSL_cleanse(hash, sizeof hash);
    return record;
}

bool CAccountsFile::VerifyHash(const std::string& record, const std::string& password) {
    // scheme$iterations$salt$hash
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dollar = record.find('$', start);
        // With no further '$', dollar is npos and substr takes the rest of the record, so
        // "a$b$c$d" splits into four parts and a trailing '$' adds an empty part.
        parts.push_back(record.substr(start, dollar - start));
        if (dollar == std::string::npos) break;
        start = dollar + 1;
    }
    // At most nine digits keeps stol below one billion, so it cannot overflow before the range
    // check.
    if (parts.size() != 4 || parts[0] != kScheme || parts[1].empty() || parts[1].size() > 9 ||
        parts[1].find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long iterations = std::stol(parts[1]);
    std::vector<unsigned char> salt, expected;
    // The salt may be any nonempty length, so records with other salt sizes still verify; the hash
    // must be exactly 32 bytes.
    if (iterations < 1 || iterations > kMaxIterations || !FromHex(parts[2], salt) || salt.empty() ||
        !FromHex(parts[3], expected) || expected.size() != kHashSize)
        return false;
    unsigned char actual[kHashSize];
    if (!Derive(password, salt, iterations, actual)) return false;
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    const bool same = CRYPTO_memcmp(actual, expected.data(), kHashSize) == 0;
    OPENSSL_cleanse(actual, sizeof actual);
    return same;
}

bool CAccountsFile::IsValidOperatorName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    bool allDigits = true;
    for (const char c : name) {
        // c <= ' ' rejects spaces and control characters, and c > '~' rejects DEL; bytes of 0x80
        // and above fail one test or the other, whether char is signed or not.
        if (c <= ' ' || c > '~') return false;
        if (c < '0' || c > '9') allDigits = false;
    }
    // An all-digit name such as "1234567" is refused, so it cannot be taken for an access code.
    return !allDigits;
}

bool CAccountsFile::Load(const std::string& path, bool allowMissing, std::string& error) {
    // Because both are cleared first, a missing file loads as no accounts, and a failed load keeps
    // only the records read before the bad line.
    m_customerHash.clear();
    m_operators.clear();
    std::ifstream in(path);
    if (!in) {
        // Only a missing file counts as success, and only when allowMissing is set.
        if (allowMissing && errno == ENOENT) return true;
        error = "cannot read accounts file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // A trailing carriage return is dropped, so files with CRLF line ends parse.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string kind, name, hash, extra;
        fields >> kind;
        bool good = false;
        if (kind == "customer-password") {
            // Exactly one field must follow the kind; a later customer-password line replaces an
            // earlier one, as a repeated operator name does below.
            good = bool(fields >> hash) && !(fields >> extra) && IsHashRecord(hash);
            if (good) m_customerHash = hash;
        } else if (kind == "operator") {
            good = bool(fields >> name >> hash) && !(fields >> extra) &&
                   IsValidOperatorName(name) && IsHashRecord(hash);
            if (good) m_operators[name] = hash;
        }
        if (!good) {
            // The line itself is not repeated: it holds a hash.
            error = "accounts file " + path + ": malformed line " + std::to_string(number);
            return false;
        }
    }
    return true;
}

bool CAccountsFile::Save(const std::string& path, std::string& error) const {
    std::string text;
    if (!m_customerHash.empty()) text += "customer-password " + m_customerHash + "\n";
    // std::map iterates in key order, so operators are written sorted by name.
    for (const auto& op : m_operators) text += "operator " + op.first + " " + op.second + "\n";

    std::string temp = path + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());  // created 0600
    if (fd < 0) {
        error = "cannot create a file beside " + path + ": " + std::strerror(errno);
        return false;
    }
    temp.assign(name.data());
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    std::size_t done = 0;
    // Short writes continue from where they stopped and EINTR retries; a zero-byte write counts as
    // failure, so the loop cannot spin.
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += std::size_t(n);
    }
    // fsync runs before the rename, so the new contents are on disk before they replace the old
    // file; a failed close also fails the save.
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    // On any failure the temporary file is removed and the old file stays in place.
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        error = "cannot write accounts file " + path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool CAccountsFile::SetCustomerPassword(const std::string& password, std::string& error) {
    if (password.empty()) {
        error = "the password is empty";
        return false;
    }
    std::string hash = HashPassword(password);
    if (hash.empty()) {
        error = "cannot hash the password";
        return false;
    }
    m_customerHash = std::move(hash);
    return true;
}

bool CAccountsFile::AddOperator(const std::string& name, const std::string& password,
                                std::string& error) {
    if (!IsValidOperatorName(name)) {
        error = "an operator name is 1 to 64 printable characters without spaces, not all digits";
        return false;
    }
    if (password.empty()) {
        error = "the password is empty";
        return false;
    }
    std::string hash = HashPassword(password);
    if (hash.empty()) {
        error = "cannot hash the password";
        return false;
    }
    m_operators[name] = std::move(hash);
    return true;
}

bool CAccountsFile::VerifyCustomerPassword(const std::string& password) const {
    return !m_customerHash.empty() && VerifyHash(m_customerHash, password);
}

bool CAccountsFile::VerifyOperator(const std::string& name, const std::string& password) const {
    const auto it = m_operators.find(name);
    if (it == m_operators.end()) {
        // Spend the same work as for a known name, so timing does not tell which names exist.
        static const std::string dummy = HashPassword("vireo-dummy");
        VerifyHash(dummy, password);
        return false;
    }
    return VerifyHash(it->second, password);
}

}  // namespace Broker
}  // namespace QX
}  // namespace Tqmr
