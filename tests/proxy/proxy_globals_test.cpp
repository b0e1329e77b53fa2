/*
 * Checks the process-wide proxy settings: overlay name resolution starts on and no log sink is
 * set, the setters take effect and can be put back, and GetSdk hands every thread the same SDK
 * object that CorvaneCreator::CreateSingletonSdk returns.
 */
#include "proxy_globals.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "log_out_put.h"
#include "qxstack/corvane_sdk.h"

namespace {

using Tqmr::QX::Proxy::CProxyGlobals;
using Tqmr::QX::Sdk::CorvaneCreator;
using Tqmr::QX::Sdk::ICorvaneSdk;

TEST(ProxyGlobalsTest, StartsWithOverlayResolutionAndNoSink) {
    EXPECT_TRUE(CProxyGlobals::GetQXDNSRefer());
    EXPECT_EQ(CProxyGlobals::GetLogSink(), nullptr);

    CLogOutPut sink;
    CProxyGlobals::SetLogSink(&sink);
    CProxyGlobals::SetQXDNSRefer(false);
    EXPECT_EQ(CProxyGlobals::GetLogSink(), &sink);
    EXPECT_FALSE(CProxyGlobals::GetQXDNSRefer());
    // Puts the defaults back, since these globals outlive the test when the cases run in one
    // process.
    CProxyGlobals::SetLogSink(nullptr);
    CProxyGlobals::SetQXDNSRefer(true);
    EXPECT_EQ(CProxyGlobals::GetLogSink(), nullptr);
    EXPECT_TRUE(CProxyGlobals::GetQXDNSRefer());
}

TEST(ProxyGlobalsTest, EveryThreadGetsTheOneProcessWideSdk) {
    std::vector<std::future<ICorvaneSdk*>> callers;
    for (int i = 0; i < 8; ++i) {
        callers.push_back(std::async(std::launch::async, [] { return CProxyGlobals::GetSdk(); }));
    }
    ICorvaneSdk* const sdk = CProxyGlobals::GetSdk();
    ASSERT_NE(sdk, nullptr);
    for (auto& caller : callers) EXPECT_EQ(caller.get(), sdk);
    EXPECT_EQ(CorvaneCreator::CreateSingletonSdk(), sdk);
}

}  // namespace
