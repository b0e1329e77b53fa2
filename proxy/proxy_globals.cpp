#include "proxy_globals.h"

#include <qxstack/corvane_sdk.h>

#include <atomic>

namespace Tqmr::QX::Proxy {

namespace {

std::atomic<CLogOutPut*> g_logSink{nullptr};
std::atomic<bool> g_qxDnsRefer{true};

}  // namespace

Sdk::ICorvaneSdk* CProxyGlobals::GetSdk() {
    // A function-local static is made exactly once even when threads race to the first use.
    static Sdk::ICorvaneSdk* const sdk = Sdk::CorvaneCreator::CreateSingletonSdk();
    return sdk;
}

CLogOutPut* CProxyGlobals::GetLogSink() { return g_logSink.load(); }

void CProxyGlobals::SetLogSink(CLogOutPut* sink) { g_logSink.store(sink); }

bool CProxyGlobals::GetQXDNSRefer() { return g_qxDnsRefer.load(); }

void CProxyGlobals::SetQXDNSRefer(bool useOverlay) { g_qxDnsRefer.store(useOverlay); }

}  // namespace Tqmr::QX::Proxy
