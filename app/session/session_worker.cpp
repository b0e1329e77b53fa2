#include "session/session_worker.h"

#include <chrono>
#include <thread>

#include "corvane_proxy.h"
#include "platform/manual_reset_event.h"
#include "wizard_messages.h"

namespace {

constexpr std::uint16_t kScreenSharingPort = 5900;
// The library refused the user identifier, the password or the broker address.
constexpr std::uint64_t kSettingsRefused = 3;

void Wipe(std::string& secret) {
    volatile char* bytes = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
    secret.clear();
}

}  // namespace

int OnConnectionError(void* context) {
    static_cast<Vireo::Platform::CManualResetEvent*>(context)->Set();
    return 0;
}

void SessionThread(CSessionWork& work) {
    using Vireo::Platform::CManualResetEvent;
    std::this_thread::sleep_for(std::chrono::milliseconds(work.startDelayMs));
    auto& proxy = *work.proxy;
    proxy.SetConnErrCallBack(&OnConnectionError, work.connErrorEvent);

    const bool configured = proxy.SetUserID(work.accessCode.c_str()) &&
                            proxy.SetPassword(work.brokerPassword.c_str()) &&
                            proxy.SetBrokerUri(work.brokerUri.c_str());
    // The proxy keeps its own copy; "再試行" fills the work in anew.
    Wipe(work.brokerPassword);
    if (!configured) {
        work.post(UM_CONNECT_FAILED, kSettingsRefused);
        return;
    }
    if (!proxy.Connect()) {
        work.post(UM_CONNECT_FAILED, static_cast<std::uint64_t>(proxy.GetLastError()));
        return;
    }
    work.post(UM_CONNECTED, 0);

    // A forward that does not run shows up as a viewer that cannot connect, which the wizard
    // learns from the screen-sharing server; so neither result is reported here.
    proxy.AddPortForward(kScreenSharingPort, "127.0.0.1", kScreenSharingPort, false);
    proxy.Start();

    const int woken = CManualResetEvent::WaitAny(*work.stopEvent, *work.connErrorEvent);
    if (woken != 0) work.post(UM_CONNECTION_LOST, 0);

    proxy.Stop();
    proxy.DisConnect();
    work.connErrorEvent->Reset();
    work.stopEvent->Reset();
}
