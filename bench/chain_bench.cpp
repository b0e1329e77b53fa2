// chain_bench: figures for a plain-TCP path, straight to the target or through a relay chain.
//
//   chain_bench serve
//   chain_bench measure --connect 127.0.0.1:PORT [--megabytes N] [--round-trips N]
//               [--new-connections N] [--hold N]
//
// "serve" prints "ready PORT" and serves until killed. "measure" prints one line:
// "figures MB/s round-trip-us connections/s". With --hold it then opens that many connections,
// proves each one reaches the target with a one-byte echo, prints "held N" and waits for a line
// on standard input, so the caller can read the relays' memory and threads meanwhile.
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tcp_path.h"

namespace {

std::map<std::string, std::string> Options(int argc, char** argv) {
    std::map<std::string, std::string> o;
    for (int i = 2; i + 1 < argc; i += 2) o[argv[i]] = argv[i + 1];
    return o;
}

int Number(std::map<std::string, std::string>& o, const std::string& name, int fallback) {
    return o.count(name) ? std::stoi(o[name]) : fallback;
}

/// Opens count connections that stay open until the vector is destroyed.
std::vector<std::unique_ptr<bench::Stream>> Hold(bench::StreamDialer& dialer, int count) {
    std::vector<std::unique_ptr<bench::Stream>> held;
    for (int i = 0; i < count; ++i) {
        auto s = dialer.Open();
        const char msg[2] = {'E', '1'};
        char echo = 0;
        // A relay may accept before its far leg exists; only the echo shows the whole chain.
        if (s->Send(msg, 2) != 2 || s->Recv(&echo, 1) != 1)
            throw std::runtime_error("held connection " + std::to_string(i) + " failed");
        held.push_back(std::move(s));
    }
    return held;
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc < 2) {
        std::cerr << "usage: chain_bench serve|measure [options]\n";
        return 2;
    }
    const std::string mode = argv[1];
    auto o = Options(argc, argv);
    if (mode == "serve") bench::RunTcpServer(0);
    if (mode == "measure") {
        const std::string target = o["--connect"];
        const auto colon = target.rfind(':');
        if (colon == std::string::npos) throw std::runtime_error("--connect needs HOST:PORT");
        auto dialer = bench::MakeTcpDialer(target.substr(0, colon),
                                           std::uint16_t(std::stoi(target.substr(colon + 1))));
        bench::BenchSizes sizes;
        sizes.bulkBytes = std::size_t(Number(o, "--megabytes", 512)) << 20;
        sizes.roundTrips = Number(o, "--round-trips", sizes.roundTrips);
        sizes.newStreams = Number(o, "--new-connections", sizes.newStreams);
        const bench::Figures f = bench::Measure(*dialer, sizes);
        std::cout << "figures " << f.throughputMBps << ' ' << f.roundTripUs << ' '
                  << f.streamsPerSecond << std::endl;
        if (const int count = Number(o, "--hold", 0); count > 0) {
            const auto held = Hold(*dialer, count);
            std::cout << "held " << held.size() << std::endl;
            std::string line;
            std::getline(std::cin, line);
        }
        return 0;
    }
    std::cerr << "chain_bench: unknown mode " << mode << "\n";
    return 2;
} catch (const std::exception& e) {
    std::cerr << "chain_bench: " << e.what() << "\n";
    return 1;
}
