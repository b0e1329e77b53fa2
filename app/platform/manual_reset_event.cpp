/*
 * Keeps each event as a flag under its own mutex, and lets WaitAny wait on two events by hanging
 * one Waiter from its own stack on both. Set raises the flag and, if a Waiter is attached, signals
 * it under the Waiter's mutex.
 */
#include "platform/manual_reset_event.h"

namespace Vireo::Platform {

// One WaitAny's wake-up, living on the waiter's stack. Its mutex is taken after an event's mutex,
// never the other way round.
struct Waiter {
    std::mutex mutex;
    std::condition_variable woken;
    bool signalled = false;
};

void CManualResetEvent::Set() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSet = true;
    if (m_waiter != nullptr) {
        std::lock_guard<std::mutex> wake(m_waiter->mutex);
        m_waiter->signalled = true;
        m_waiter->woken.notify_all();
    }
}

void CManualResetEvent::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSet = false;
}

bool CManualResetEvent::IsSet() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bSet;
}

int CManualResetEvent::WaitAny(CManualResetEvent& first, CManualResetEvent& second) {
    Waiter waiter;
    auto attach = [&waiter](CManualResetEvent& event, Waiter* value) {
        std::lock_guard<std::mutex> lock(event.m_mutex);
        event.m_waiter = value;
        return event.m_bSet;
    };
    for (;;) {
        // The Waiter is attached before the flag is read, under the same event mutex, so a Set
        // that comes after this check always finds it and no wake-up is lost.
        const bool firstSet = attach(first, &waiter);
        const bool secondSet = attach(second, &waiter);
        if (firstSet || secondSet) {
            // Detached before returning because the Waiter dies with this frame; after detaching,
            // no Set can reach it.
            attach(first, nullptr);
            attach(second, nullptr);
            return firstSet ? 0 : 1;
        }
        {
            std::unique_lock<std::mutex> lock(waiter.mutex);
            waiter.woken.wait(lock, [&waiter] { return waiter.signalled; });
            waiter.signalled = false;
        }
        // The loop checks the flags again, since a woken event may have been reset before this
        // thread ran.
        attach(first, nullptr);
        attach(second, nullptr);
    }
}

}  // namespace Vireo::Platform
