/*
 * Keeps the broker's one-time seven-digit access codes in a map keyed by the code text. Issue
 * purges expired unused codes, enforces the per-issuer limit and draws fresh random codes until
 * one is new; Consume binds a code to its first customer; Drop and DropIssuer remove codes when
 * their customer or issuer leaves.
 */
#include "access_code_book.h"

#include <openssl/rand.h>

#include <cstdio>

namespace Tqmr {
namespace QX {
namespace Broker {

namespace {
constexpr std::uint32_t kCodeSpace = 10000000u;
// The largest multiple of kCodeSpace that fits in 32 bits: draws at or above it are rejected so
// that every code is equally likely.
constexpr std::uint32_t kRejectFrom = std::uint32_t((0x100000000ull / kCodeSpace) * kCodeSpace);
}  // namespace

std::string CAccessCodeBook::DrawCode() {
    for (int attempt = 0; attempt < 64; ++attempt) {
        unsigned char bytes[4];
        if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
        const std::uint32_t v = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
                                (std::uint32_t(bytes[2]) << 8) | std::uint32_t(bytes[3]);
        // kRejectFrom is 429 × 10,000,000 = 4,290,000,000, so about 0.12% of draws are retried; if
        // all 64 attempts are rejected, the empty result is reported the same way as a generator
        // failure.
        if (v >= kRejectFrom) continue;
        char text[8];
        // The remainder is zero-padded to seven digits, e.g. 42 becomes "0000042"; seven digits
        // plus the terminator fill text exactly.
        std::snprintf(text, sizeof text, "%07u", unsigned(v % kCodeSpace));
        return text;
    }
    return {};
}

CAccessCodeBook::IssueResult CAccessCodeBook::Issue(std::uint64_t issuer, Clock::time_point now,
                                                    Clock::duration ttl, std::string& code) {
    // Purging first keeps expired, never-used codes from counting toward the issuer's limit.
    PurgeExpired(now);
    std::size_t unused = 0;
    for (const auto& entry : m_codes)
        if (entry.second.issuer == issuer && entry.second.customer == 0) ++unused;
    if (unused >= kMaxUnusedPerIssuer) return IssueResult::Limit;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string drawn = DrawCode();
        if (drawn.empty()) return IssueResult::RandomFailure;
        // A draw that collides with a held code, used or not, is redrawn; after 100 collisions the
        // book is reported as full.
        if (m_codes.count(drawn)) continue;
        m_codes.emplace(drawn, Entry{issuer, now + ttl, 0});
        code = std::move(drawn);
        return IssueResult::Issued;
    }
    return IssueResult::Limit;
}

std::uint64_t CAccessCodeBook::Consume(const std::string& code, std::uint64_t customer,
                                       Clock::time_point now) {
    const auto it = m_codes.find(code);
    if (it == m_codes.end() || it->second.customer != 0) return 0;
    // An expired code is erased on the spot, so it cannot be tried again.
    if (now >= it->second.expiry) {
        m_codes.erase(it);
        return 0;
    }
    it->second.customer = customer;
    return it->second.issuer;
}

std::uint64_t CAccessCodeBook::CustomerOf(const std::string& code, std::uint64_t issuer) const {
    const auto it = m_codes.find(code);
    if (it == m_codes.end() || it->second.issuer != issuer) return 0;
    return it->second.customer;
}

void CAccessCodeBook::Drop(const std::string& code) { m_codes.erase(code); }

void CAccessCodeBook::DropIssuer(std::uint64_t issuer) {
    for (auto it = m_codes.begin(); it != m_codes.end();)
        it = it->second.issuer == issuer ? m_codes.erase(it) : std::next(it);
}

// Only unused codes expire; a consumed code stays, whatever its expiry, until Drop or DropIssuer
// removes it.
void CAccessCodeBook::PurgeExpired(Clock::time_point now) {
    for (auto it = m_codes.begin(); it != m_codes.end();)
        it = (it->second.customer == 0 && now >= it->second.expiry) ? m_codes.erase(it)
                                                                    : std::next(it);
}

}  // namespace Broker
}  // namespace QX
}  // namespace Tqmr
