#pragma once

#include <map>
#include <string>

namespace Tqmr {
namespace QX {
namespace Broker {

/// The broker's accounts: the customers' broker password and the operators, each stored only as
/// a salted PBKDF2-SHA256 hash. One record a line:
///   customer-password pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>
///   operator <name> pbkdf2-sha256$...
///
/// Threads: loading and changing are single-threaded; once loaded, the Verify members may be
/// called from any thread (they only read).
class CAccountsFile final {
public:
    static constexpr int kIterations = 20000;

    /// Reads path; a missing file gives no accounts when allowMissing, an error otherwise.
    bool Load(const std::string& path, bool allowMissing, std::string& error);
    /// Writes every record to path atomically (temporary file, then rename), mode 0600.
    bool Save(const std::string& path, std::string& error) const;

    bool SetCustomerPassword(const std::string& password, std::string& error);
    /// Adds an operator or replaces its password.
    bool AddOperator(const std::string& name, const std::string& password, std::string& error);

    bool HasCustomerPassword() const { return !m_customerHash.empty(); }
    bool VerifyCustomerPassword(const std::string& password) const;
    bool VerifyOperator(const std::string& name, const std::string& password) const;

    /// 1 to 64 printable, non-space ASCII characters, not all digits (an all-digit user is taken
    /// for an access code).
    static bool IsValidOperatorName(const std::string& name);
    /// A fresh salted hash of password in the record format.
    static std::string HashPassword(const std::string& password, int iterations = kIterations);
    /// Compares in constant time; false for a malformed record.
    static bool VerifyHash(const std::string& record, const std::string& password);

private:
    std::string m_customerHash;
    std::map<std::string, std::string> m_operators;
};

}  // namespace Broker
}  // namespace QX
}  // namespace Tqmr
