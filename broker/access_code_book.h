#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace Tqmr {
namespace QX {
namespace Broker {

/// The access codes operators asked for: who issued each, until when it may be used, and which
/// customer (if any) used it. A code is unique among the codes held here; it is consumed by its
/// first successful login and dropped when its customer or its issuer leaves.
///
/// Threads: not thread-safe; CNodeRegistry calls it under its own mutex.
class CAccessCodeBook final {
public:
    using Clock = std::chrono::steady_clock;
    /// An issuer holds at most this many unused codes, so one operator cannot fill the book.
    static constexpr std::size_t kMaxUnusedPerIssuer = 64;

    enum class IssueResult { Issued, Limit, RandomFailure };

    IssueResult Issue(std::uint64_t issuer, Clock::time_point now, Clock::duration ttl,
                      std::string& code);
    /// Marks an unused, unexpired code as used by customer; the issuer's id, or 0 when the code
    /// is unknown, expired or already used.
    std::uint64_t Consume(const std::string& code, std::uint64_t customer, Clock::time_point now);
    /// The customer that used a code issued by issuer; 0 for any other code.
    std::uint64_t CustomerOf(const std::string& code, std::uint64_t issuer) const;
    void Drop(const std::string& code);
    /// Drops every code issued by issuer.
    void DropIssuer(std::uint64_t issuer);
    std::size_t Size() const { return m_codes.size(); }

    /// Seven digits drawn uniformly from the cryptographic generator (leading zeros kept); empty
    /// when the generator fails.
    static std::string DrawCode();

private:
    struct Entry {
        std::uint64_t issuer;
        Clock::time_point expiry;
        std::uint64_t customer;  // 0 while unused
    };
    void PurgeExpired(Clock::time_point now);

    std::unordered_map<std::string, Entry> m_codes;
};

}  // namespace Broker
}  // namespace QX
}  // namespace Tqmr
