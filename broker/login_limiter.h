#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace Tqmr {
namespace QX {
namespace Broker {

/// Counts failed customer logins per source address and locks a source out once it reaches the
/// limit within the window. Attempts made while locked out do not extend the lock-out.
///
/// Threads: every member may be called from any thread; one mutex guards the table.
class CLoginLimiter final {
public:
    using Clock = std::chrono::steady_clock;

    CLoginLimiter(unsigned maxFailures, Clock::duration window, Clock::duration lockout);
    CLoginLimiter(const CLoginLimiter&) = delete;
    CLoginLimiter& operator=(const CLoginLimiter&) = delete;

    bool IsLocked(const std::string& source, Clock::time_point now);
    /// Records one failure; true when this failure starts a lock-out.
    bool RecordFailure(const std::string& source, Clock::time_point now);

private:
    struct Entry {
        std::deque<Clock::time_point> failures;
        Clock::time_point lockedUntil{};
    };
    void Prune(Clock::time_point now);

    const unsigned m_maxFailures;
    const Clock::duration m_window;
    const Clock::duration m_lockout;
    // guards m_entries and m_recordsSincePrune
    std::mutex m_mutex;
    std::unordered_map<std::string, Entry> m_entries;
    unsigned m_recordsSincePrune = 0;
};

}  // namespace Broker
}  // namespace QX
}  // namespace Tqmr
