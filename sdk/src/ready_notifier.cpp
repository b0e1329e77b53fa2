/*
 * Counts changes under a mutex and wakes every waiter on each one. Wait returns once the count
 * differs from the value read before the scan, so a Notify in that gap is not lost.
 */
#include "ready_notifier.h"

namespace Tqmr {
namespace QX {
namespace Sdk {

void CReadyNotifier::Notify() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_generation;
    }
    m_cv.notify_all();
}

std::uint64_t CReadyNotifier::Generation() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_generation;
}

void CReadyNotifier::Wait(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_until(lock, deadline, [&] { return m_generation != seen; });
}

}  // namespace Sdk
}  // namespace QX
}  // namespace Tqmr
