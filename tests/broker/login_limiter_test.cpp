/*
 * Drives CLoginLimiter with fixed time points, the epoch plus 1000 s, so results never depend on
 * the real clock. Each test checks when RecordFailure reports a new lock-out and what IsLocked
 * then says, per source.
 */
#include "login_limiter.h"

#include <gtest/gtest.h>

using std::chrono::seconds;
using Tqmr::QX::Broker::CLoginLimiter;

TEST(LoginLimiter, LocksAfterLimitWithinWindowUntilLockoutEnds) {
    // The timings below bear out limit 3, a 60 s window and a 30 s lock-out.
    CLoginLimiter limiter(3, seconds(60), seconds(30));
    const auto t0 = CLoginLimiter::Clock::time_point{} + seconds(1000);
    EXPECT_FALSE(limiter.RecordFailure("10.0.0.1", t0));
    EXPECT_FALSE(limiter.RecordFailure("10.0.0.1", t0 + seconds(1)));
    EXPECT_FALSE(limiter.IsLocked("10.0.0.1", t0 + seconds(1)));
    EXPECT_TRUE(limiter.RecordFailure("10.0.0.1", t0 + seconds(2)));
    EXPECT_TRUE(limiter.IsLocked("10.0.0.1", t0 + seconds(2)));
    EXPECT_FALSE(limiter.IsLocked("10.0.0.2", t0 + seconds(2))) << "other sources unaffected";
    // Attempts while locked out neither extend the lock-out nor count afterwards.
    EXPECT_FALSE(limiter.RecordFailure("10.0.0.1", t0 + seconds(20)));
    // The lock-out began at t0+2, so it still holds at t0+31, 29 s later, and has ended at t0+32,
    // 30 s later.
    EXPECT_TRUE(limiter.IsLocked("10.0.0.1", t0 + seconds(31)));
    EXPECT_FALSE(limiter.IsLocked("10.0.0.1", t0 + seconds(32)));
    EXPECT_FALSE(limiter.RecordFailure("10.0.0.1", t0 + seconds(33)));
    EXPECT_FALSE(limiter.IsLocked("10.0.0.1", t0 + seconds(33)));
}

TEST(LoginLimiter, FailuresOutsideTheWindowDoNotCount) {
    CLoginLimiter limiter(3, seconds(60), seconds(30));
    const auto t0 = CLoginLimiter::Clock::time_point{} + seconds(1000);
    EXPECT_FALSE(limiter.RecordFailure("::1", t0));
    EXPECT_FALSE(limiter.RecordFailure("::1", t0 + seconds(30)));
    // Only the failures at t0+30 and t0+61 lie inside the 60 s window, two of the three allowed.
    EXPECT_FALSE(limiter.RecordFailure("::1", t0 + seconds(61)));  // the first has aged out
    EXPECT_FALSE(limiter.IsLocked("::1", t0 + seconds(61)));
    // t0+30, t0+61 and t0+62 all fall within 60 s, which reaches the limit.
    EXPECT_TRUE(limiter.RecordFailure("::1", t0 + seconds(62)));
}

TEST(LoginLimiter, ManySourcesAreForgottenOnceStale) {
    CLoginLimiter limiter(2, seconds(10), seconds(10));
    const auto t0 = CLoginLimiter::Clock::time_point{} + seconds(1000);
    for (int i = 0; i < 5000; ++i) limiter.RecordFailure("src" + std::to_string(i), t0);
    // Still correct after pruning: a locked source stays locked, stale ones start afresh.
    EXPECT_TRUE(limiter.RecordFailure("src1", t0 + seconds(1)));
    for (int i = 0; i < 3000; ++i)
        limiter.RecordFailure("late" + std::to_string(i), t0 + seconds(100));
    // src1 was locked at t0+1 for 10 s, so by t0+100 that lock has ended.
    EXPECT_FALSE(limiter.IsLocked("src1", t0 + seconds(100)));
    // src2's single failure at t0 is 100 s old, outside the 10 s window, so this counts as its
    // first and stays below the limit of 2.
    EXPECT_FALSE(limiter.RecordFailure("src2", t0 + seconds(100)));
}
