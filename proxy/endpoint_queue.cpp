/*
 * A FIFO of endpoint pointers, bounded or not, guarded by one mutex. Push wakes a waiting Pop only
 * when asked to and only on the step from empty to non-empty, and Pop waits at most one second in
 * total.
 */
#include "endpoint_queue.h"

#include <boost/chrono.hpp>

namespace Tqmr::QX::Proxy {

CEndpointQueue::CEndpointQueue(std::size_t capacity) : m_count(0), m_capacity(capacity) {}

bool CEndpointQueue::Push(CSocketEndpoint* endpoint, bool notify) {
    boost::lock_guard<boost::mutex> guard(m_lock);
    // With capacity 2 and two endpoints queued, the third Push fails; capacity 0 never fails.
    if (m_capacity != 0 && m_count >= m_capacity) {
        return false;
    }
    const bool wasEmpty = m_list.empty();
    m_list.push_back(endpoint);
    ++m_count;
    // A Pop waits only while the list is empty, so a Push onto a non-empty list has no waiter to
    // wake.
    if (notify && wasEmpty) {
        m_wake.notify_one();
    }
    return true;
}

CSocketEndpoint* CEndpointQueue::Pop(bool wait) {
    boost::unique_lock<boost::mutex> guard(m_lock);
    // One deadline for the whole call, so spurious wake-ups cannot stretch the wait.
    const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::seconds(1);
    while (m_list.empty()) {
        if (!wait) {
            return nullptr;
        }
        // The list is checked again after a timeout because an endpoint may have been pushed just
        // as the deadline passed.
        if (m_wake.wait_until(guard, deadline) == boost::cv_status::timeout && m_list.empty()) {
            return nullptr;
        }
    }
    CSocketEndpoint* endpoint = m_list.front();
    m_list.pop_front();
    --m_count;
    return endpoint;
}

}  // namespace Tqmr::QX::Proxy
