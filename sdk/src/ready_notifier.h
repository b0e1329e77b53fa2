#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Tqmr {
namespace QX {
namespace Sdk {

/// Wakes a selector when any socket it watches changes state.
///
/// Threads: Notify is called by any thread after it released the socket's own lock; Wait is
/// called by the one thread inside Select. A generation counter closes the gap between the
/// selector's scan of its sockets and its wait.
class CReadyNotifier final {
public:
    CReadyNotifier() = default;
    CReadyNotifier(const CReadyNotifier&) = delete;
    CReadyNotifier& operator=(const CReadyNotifier&) = delete;

    void Notify();
    std::uint64_t Generation();
    /// Waits until the generation differs from seen or the deadline passes.
    void Wait(std::uint64_t seen, std::chrono::steady_clock::time_point deadline);

private:
    // guards m_generation
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::uint64_t m_generation = 0;
};

}  // namespace Sdk
}  // namespace QX
}  // namespace Tqmr
