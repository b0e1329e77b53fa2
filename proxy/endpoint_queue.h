#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <cstddef>
#include <list>

namespace Tqmr::QX::Proxy {

class CSocketEndpoint;

/// The upstream endpoints waiting for a session's reader thread, first in first out. The queue
/// does not own them.
///
/// Threads: any thread may Push and Pop; m_lock guards the list and the count, and m_wake is
/// signalled when a notifying Push makes an empty queue non-empty.
class CEndpointQueue final {
public:
    /// capacity 0: unbounded.
    explicit CEndpointQueue(std::size_t capacity = 0);
    CEndpointQueue(const CEndpointQueue&) = delete;
    CEndpointQueue& operator=(const CEndpointQueue&) = delete;

    /// False when the queue is bounded and full.
    bool Push(CSocketEndpoint* endpoint, bool notify);
    /// The first endpoint, or null when the queue is empty; with wait, an empty queue is waited
    /// on for up to one second.
    CSocketEndpoint* Pop(bool wait);

private:
    std::list<CSocketEndpoint*> m_list;
    // Guards m_list and m_count.
    boost::mutex m_lock;
    boost::condition_variable m_wake;
    std::size_t m_count;
    const std::size_t m_capacity;
};

}  // namespace Tqmr::QX::Proxy
