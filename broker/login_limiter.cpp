/*
 * Keeps a sliding window of failure times for each source string, all under one mutex.
 * RecordFailure adds to the window and sets a lock-out deadline once the count reaches the limit.
 * IsLocked only reads that deadline. Prune drops idle sources after every 1024 recorded failures.
 */
#include "login_limiter.h"

namespace Tqmr {
namespace QX {
namespace Broker {

CLoginLimiter::CLoginLimiter(unsigned maxFailures, Clock::duration window, Clock::duration lockout)
    : m_maxFailures(maxFailures == 0 ? 1 : maxFailures), m_window(window), m_lockout(lockout) {}

bool CLoginLimiter::IsLocked(const std::string& source, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_entries.find(source);
    // Uses find rather than operator[], so checking a source never adds an entry for it.
    return it != m_entries.end() && now < it->second.lockedUntil;
}

bool CLoginLimiter::RecordFailure(const std::string& source, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Sources that stopped failing are forgotten now and then, so a scan of many addresses
    // cannot grow the table without bound.
    if (++m_recordsSincePrune >= 1024) Prune(now);
    Entry& entry = m_entries[source];
    if (now < entry.lockedUntil) return false;
    // With a limit of 3 and a 60 s window, suppose failures come at 0 s, 10 s and 70 s. At 70 s
    // the 0 s entry is 70 s old and is dropped, two remain, and no lock-out starts.
    while (!entry.failures.empty() && now - entry.failures.front() >= m_window)
        entry.failures.pop_front();
    entry.failures.push_back(now);
    if (entry.failures.size() < m_maxFailures) return false;
    // Clearing the history gives the source the full number of attempts again once the lock-out
    // ends.
    entry.failures.clear();
    entry.lockedUntil = now + m_lockout;
    return true;
}

void CLoginLimiter::Prune(Clock::time_point now) {
    m_recordsSincePrune = 0;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        const Entry& e = it->second;
        const bool stale =
            now >= e.lockedUntil && (e.failures.empty() || now - e.failures.back() >= m_window);
        it = stale ? m_entries.erase(it) : std::next(it);
    }
}

}  // namespace Broker
}  // namespace QX
}  // namespace Tqmr
