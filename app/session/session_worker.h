#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Tqmr::QX::Proxy {
class CorvaneProxy;
}
namespace Vireo::Platform {
class CManualResetEvent;
}

/// What one connection attempt of the session worker uses of the wizard. The wizard fills it
/// before the worker starts and changes nothing in it while the worker runs; the proxy object and
/// the two events belong to the wizard and outlive every worker.
struct CSessionWork {
    Tqmr::QX::Proxy::CorvaneProxy* proxy = nullptr;
    /// The seven digits the customer typed: the session's user identifier.
    std::string accessCode;
    /// From the local config.xml.
    std::string brokerPassword;
    /// From the downloaded version file.
    std::string brokerUri;
    Vireo::Platform::CManualResetEvent* stopEvent = nullptr;
    Vireo::Platform::CManualResetEvent* connErrorEvent = nullptr;
    /// Posts a user message (number, wParam) to the wizard window; callable from any thread.
    std::function<void(std::uint32_t message, std::uint64_t wParam)> post;
    /// The pause before the first call into the proxy.
    int startDelayMs = 300;
};

/// The session worker's thread body: joins the overlay network with the access code, forwards
/// overlay port 5900 to the screen-sharing server on 127.0.0.1:5900 and waits until the wizard
/// sets stopEvent or the connection breaks; every outcome reaches the wizard as a posted message
/// (UM_CONNECT_FAILED, UM_CONNECTED, UM_CONNECTION_LOST). The password is wiped from `work` once
/// the proxy has it.
void SessionThread(CSessionWork& work);

/// The connection-error callback given to the proxy: `context` is the CSessionWork's
/// connErrorEvent. Runs on a thread of the overlay SDK and only sets the event.
int OnConnectionError(void* context);
