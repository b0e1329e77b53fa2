// http_proxy_host: one local HTTP proxy of the relay library, for the HTTP proxy benchmark
// (bench/http_proxy.sh). No overlay is joined: the working directory holds an empty overlay
// route list, so every destination is reached directly and the figures show the proxy alone.
//
//   http_proxy_host --port PORT --key-file FILE [--idle SECONDS]
//
// FILE holds the route-list key (11 digits) the working directory's lists were enciphered with;
// it is read from a file so that it never shows on a command line. Prints "ready" once the
// proxy accepts on 127.0.0.1:PORT, then serves until SIGINT or SIGTERM.
// Exit status: 0 left on a signal, 1 bad usage or the proxy cannot start.
#include <openssl/crypto.h>
#include <signal.h>

#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "corvane_proxy.h"
#include "secret_file.h"

namespace {

using Tqmr::QX::Proxy::CorvaneProxy;

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> o;
    for (int i = 1; i + 1 < argc; i += 2) o[argv[i]] = argv[i + 1];
    const int port = o.count("--port") ? std::stoi(o["--port"]) : 0;
    const unsigned long idle = o.count("--idle") ? std::stoul(o["--idle"]) : 60;
    if (port <= 0 || port > 65535 || o["--key-file"].empty()) {
        std::cerr << "usage: http_proxy_host --port PORT --key-file FILE [--idle SECONDS]\n";
        return 1;
    }

    // Blocked before the library starts any thread, so every thread inherits the mask and only
    // sigwait below ever takes these signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    CorvaneProxy proxy;
    // Destinations are loopback addresses: the system's resolver, not the overlay's, names them.
    proxy.SetQXDNSRefer(false);
    std::string key = bench::FirstLine(o["--key-file"]);
    const bool keyAccepted = proxy.SetRouteListKey(key.c_str());
    if (!key.empty()) OPENSSL_cleanse(&key[0], key.size());
    if (!keyAccepted) {
        std::cerr << "http_proxy_host: the key file holds no valid route-list key\n";
        return 1;
    }
    if (proxy.AddHTTPProxy(static_cast<std::uint16_t>(port), idle, true) != 0 || !proxy.Start()) {
        std::cerr << "http_proxy_host: cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    std::cout << "ready" << std::endl;

    int signal = 0;
    sigwait(&signals, &signal);
    proxy.Stop();
    return 0;
}
