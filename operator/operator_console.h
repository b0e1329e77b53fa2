#pragma once

#include <atomic>
#include <iosfwd>
#include <string>

#include "operator_options.h"

namespace Tqmr::QX::Proxy {
class CorvaneProxy;
}

namespace Vireo {

/// One operator session: log in, issue a code, wait for the customer, forward a local port to
/// the customer's screen-sharing port until one side ends.
///
/// Threads: Run is called on the main thread with SIGINT and SIGTERM blocked in every thread
/// (the caller blocks them before any thread starts) and waits for them with sigtimedwait. The
/// overlay SDK calls OnConnectionError on its own thread; it only sets m_brokerLost.
class COperatorConsole {
public:
    COperatorConsole(const OperatorOptions& options, std::ostream& out);
    COperatorConsole(const COperatorConsole&) = delete;
    COperatorConsole& operator=(const COperatorConsole&) = delete;

    /// The process's exit status (see the usage text).
    int Run();

private:
    enum class Wait { Condition, Signal, BrokerLost, Expired };

    static int OnConnectionError(void* context);
    bool LogIn(Tqmr::QX::Proxy::CorvaneProxy& proxy);
    bool CustomerPresent(const std::string& code);
    /// Polls once a second until present(code) == wanted, a signal, the broker's loss or the
    /// deadline (seconds, 0 for none).
    Wait WaitFor(const std::string& code, bool wanted, int deadlineSeconds);
    void StartViewer();
    void StopViewer();

    OperatorOptions m_options;
    std::ostream& m_out;
    std::atomic<bool> m_brokerLost{false};
    int m_viewerPid = -1;
};

}  // namespace Vireo
