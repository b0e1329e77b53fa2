#include "address_pool.h"

#include <gtest/gtest.h>

#include <set>

using Tqmr::QX::Broker::CAddressPool;

TEST(AddressPool, HandsOutDistinctUsableAddressesAndReusesReleasedOnes) {
    CAddressPool pool;
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 600; ++i) {
        const std::uint32_t a = pool.Acquire();
        ASSERT_TRUE(CAddressPool::Contains(a)) << std::hex << a;
        ASSERT_NE(a & 0xff, 0u);
        ASSERT_NE(a & 0xff, 0xffu);
        ASSERT_TRUE(seen.insert(a).second) << "duplicate " << std::hex << a;
    }
    EXPECT_EQ(*seen.begin(), 0x64400001u);  // 100.64.0.1
    pool.Release(0x64400005u);
    pool.Release(0x64400003u);
    pool.Release(0x0a000001u);  // not ours: ignored
    // Released in the order 5 then 3, yet 3 comes back first: the lowest free address wins.
    EXPECT_EQ(pool.Acquire(), 0x64400003u);
    EXPECT_EQ(pool.Acquire(), 0x64400005u);
    EXPECT_EQ(seen.count(pool.Acquire()), 0u);
    EXPECT_FALSE(CAddressPool::Contains(0x64800000u));  // 100.128.0.0
    EXPECT_TRUE(CAddressPool::Contains(0x647fffffu));
}
