// customer_host: the customer's side of a session for the relay chain benchmark. It takes the
// session worker's steps on the relay library (join with the access code, forward overlay port
// 5900 to a local target) without the wizard's windows.
//
//   customer_host --broker URI --ca PEM --code-file FILE --broker-password-file FILE
//                 --target-port PORT
//
// Prints "joined" once the forward runs, then serves until SIGINT or SIGTERM; leaves cleanly.
// Exit status: 0 left on a signal, 1 bad usage or join failure, 3 broker lost.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "corvane_proxy.h"
#include "secret_file.h"

namespace {

using Tqmr::QX::Proxy::CorvaneProxy;

constexpr std::uint16_t kScreenPort = 5900;

std::atomic<bool> g_brokerLost{false};

/// Runs on a thread of the overlay SDK: only flags the loss and wakes the main thread.
int OnConnectionError(void*) {
    g_brokerLost = true;
    kill(getpid(), SIGUSR1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> o;
    for (int i = 1; i + 1 < argc; i += 2) o[argv[i]] = argv[i + 1];
    const std::string code = bench::FirstLine(o["--code-file"]);
    const std::string password = bench::FirstLine(o["--broker-password-file"]);
    const int targetPort = o.count("--target-port") ? std::stoi(o["--target-port"]) : 0;
    if (o["--broker"].empty() || code.empty() || password.empty() || targetPort <= 0 ||
        targetPort > 65535) {
        std::cerr << "usage: customer_host --broker URI --ca PEM --code-file FILE "
                     "--broker-password-file FILE --target-port PORT\n";
        return 1;
    }

    // Blocked before the library starts any thread, so every thread inherits the mask and only
    // sigwait below ever takes these signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    CorvaneProxy proxy;
    proxy.SetConnErrCallBack(&OnConnectionError, nullptr);
    if (!proxy.SetUserID(code.c_str()) || !proxy.SetPassword(password.c_str()) ||
        !proxy.SetBrokerUri(o["--broker"].c_str()) ||
        (!o["--ca"].empty() && !proxy.SetBrokerServerRootCA(o["--ca"].c_str())) ||
        !proxy.Connect()) {
        std::cerr << "customer_host: cannot join (code " << proxy.GetLastError() << ")\n";
        return 1;
    }
    if (proxy.AddPortForward(kScreenPort, "127.0.0.1", std::uint16_t(targetPort), false) != 0 ||
        !proxy.Start()) {
        std::cerr << "customer_host: cannot forward overlay port " << kScreenPort << "\n";
        proxy.DisConnect();
        return 1;
    }
    std::cout << "joined" << std::endl;

    int signal = 0;
    while (sigwait(&signals, &signal) == 0 && signal == SIGUSR1 && !g_brokerLost) {
    }
    proxy.Stop();
    proxy.DisConnect();
    return g_brokerLost ? 3 : 0;
}
