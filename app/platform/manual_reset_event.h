#pragma once

#include <condition_variable>
#include <mutex>

namespace Vireo::Platform {

/// What a manual-reset event of the Win32 kernel was: once set it stays set, waking every
/// waiter, until it is reset.
///
/// Threads: any thread may set, reset or wait. Waiting on two events at once (WaitAny) works by
/// both events sharing one wake-up: an event remembers the waiter's condition variable while it
/// waits, under the event's own mutex.
class CManualResetEvent final {
public:
    CManualResetEvent() = default;
    CManualResetEvent(const CManualResetEvent&) = delete;
    CManualResetEvent& operator=(const CManualResetEvent&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;

    /// Blocks until `first` or `second` is set and returns 0 or 1; `first` wins when both are.
    static int WaitAny(CManualResetEvent& first, CManualResetEvent& second);

private:
    // Guards m_bSet and m_waiter.
    mutable std::mutex m_mutex;
    bool m_bSet = false;
    /// The wake-up of a WaitAny in progress, or null.
    struct Waiter* m_waiter = nullptr;
};

}  // namespace Vireo::Platform
