#pragma once

class CLogOutPut;

namespace Tqmr::QX::Sdk {
class ICorvaneSdk;
}

namespace Tqmr::QX::Proxy {

/// The library's process-wide settings, shared by every facade instance and every adapter: the
/// overlay SDK object, the host's log sink and the overlay name resolution flag.
///
/// Threads: any thread may call any operation. The SDK object is made once, on first use, and
/// never released. The sink pointer and the flag are atomics, so a read sees either the old or
/// the new value; the sink itself stays owned by the host, which must keep it alive while the
/// library may log.
class CProxyGlobals final {
public:
    CProxyGlobals() = delete;

    /// The process-wide SDK object (CorvaneCreator::CreateSingletonSdk() on first use).
    static Sdk::ICorvaneSdk* GetSdk();

    /// The log sink; null means nothing is logged.
    static CLogOutPut* GetLogSink();
    static void SetLogSink(CLogOutPut* sink);

    /// True (the initial value): host names for overlay connections are resolved by the SDK's
    /// GetAddrInfo; false: by the system's getaddrinfo.
    static bool GetQXDNSRefer();
    static void SetQXDNSRefer(bool useOverlay);
};

}  // namespace Tqmr::QX::Proxy
