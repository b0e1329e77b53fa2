/*
 * Tests CEndpointQueue: a waiting pop on an empty queue, the early wake-up that a notifying push
 * gives a waiting pop, first-in-first-out order, and the capacity bound. Endpoints are built with
 * a null argument, and only their addresses pass through the queue, so no socket is involved. A
 * waiting pop on an empty queue is expected to give up after roughly one second.
 */
#include "endpoint_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "socket_endpoint.h"

namespace Tqmr::QX::Proxy {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(EndpointQueueTest, PopWaitOnEmptyQueueGivesNullAfterAboutOneSecond) {
    CEndpointQueue queue;
    const auto begin = Clock::now();
    EXPECT_EQ(queue.Pop(true), nullptr);
    const auto waited = Clock::now() - begin;
    // The 900 ms floor allows for clock granularity; the 5000 ms ceiling only catches a pop that
    // never returns.
    EXPECT_GE(waited, milliseconds(900));
    EXPECT_LT(waited, milliseconds(5000));
}

TEST(EndpointQueueTest, PushWithNotifyWakesWaitingPopEarly) {
    CEndpointQueue queue;
    CSocketEndpoint endpoint(nullptr);
    CSocketEndpoint* popped = nullptr;
    Clock::duration waited{};
    std::thread waiter([&] {
        const auto begin = Clock::now();
        popped = queue.Pop(true);
        waited = Clock::now() - begin;
    });
    // The sleep lets the waiter enter Pop before the push, so the measured time shows whether the
    // push woke it.
    std::this_thread::sleep_for(milliseconds(100));
    ASSERT_TRUE(queue.Push(&endpoint, true));
    waiter.join();
    EXPECT_EQ(popped, &endpoint);
    EXPECT_LT(waited, milliseconds(900)) << "the push did not wake the waiting pop";
}

TEST(EndpointQueueTest, KeepsOrderAndHonoursCapacity) {
    CSocketEndpoint first(nullptr);
    CSocketEndpoint second(nullptr);
    CSocketEndpoint third(nullptr);

    // Capacity 2: the third push is refused until a pop frees a slot, and order stays first in,
    // first out.
    CEndpointQueue bounded(2);
    EXPECT_TRUE(bounded.Push(&first, false));
    EXPECT_TRUE(bounded.Push(&second, false));
    EXPECT_FALSE(bounded.Push(&third, false)) << "a full bounded queue must refuse";
    EXPECT_EQ(bounded.Pop(false), &first);
    EXPECT_TRUE(bounded.Push(&third, false)) << "popping makes room again";
    EXPECT_EQ(bounded.Pop(false), &second);
    EXPECT_EQ(bounded.Pop(false), &third);

    const auto begin = Clock::now();
    EXPECT_EQ(bounded.Pop(false), nullptr);
    EXPECT_LT(Clock::now() - begin, milliseconds(500)) << "Pop without wait must not block";

    CEndpointQueue unbounded;
    // The default queue takes 1000 pushes of the same pointer, so repeated entries are not
    // rejected.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(unbounded.Push(&first, false));
}

}  // namespace
}  // namespace Tqmr::QX::Proxy
