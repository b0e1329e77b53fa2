// overlay_bench: figures for one overlay stream and for the TLS paths it is compared with.
//
//   overlay_bench tls-serve --cert PEM --key PEM
//   overlay_bench tls --connect 127.0.0.1:PORT --ca PEM
//   overlay_bench overlay --broker URI --ca PEM --operator NAME --operator-password-file F
//                 --broker-password-file F [--idle-streams N]
// Measuring modes also take --megabytes N, --round-trips N and --new-streams N, so one figure
// can be studied on its own.
//
// Each measuring run prints one line: "figures MB/s round-trip-us streams/s". With
// --idle-streams it then opens that many idle streams, prints "idle N" and waits for a line on
// standard input, so the caller can read the broker's memory meanwhile.
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "overlay_path.h"
#include "secret_file.h"
#include "tls_path.h"

namespace {

std::map<std::string, std::string> Options(int argc, char** argv) {
    std::map<std::string, std::string> o;
    for (int i = 2; i + 1 < argc; i += 2) o[argv[i]] = argv[i + 1];
    return o;
}

void Print(const bench::Figures& f) {
    std::cout << "figures " << f.throughputMBps << ' ' << f.roundTripUs << ' ' << f.streamsPerSecond
              << std::endl;
}

bench::BenchSizes Sizes(std::map<std::string, std::string>& o) {
    bench::BenchSizes sizes;
    if (o.count("--megabytes")) sizes.bulkBytes = std::stoul(o["--megabytes"]) << 20;
    if (o.count("--round-trips")) sizes.roundTrips = std::stoi(o["--round-trips"]);
    if (o.count("--new-streams")) sizes.newStreams = std::stoi(o["--new-streams"]);
    return sizes;
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc < 2) {
        std::cerr << "usage: overlay_bench tls-serve|tls|overlay [options]\n";
        return 2;
    }
    const std::string mode = argv[1];
    auto o = Options(argc, argv);
    if (mode == "tls-serve") bench::RunTlsServer(0, o["--cert"], o["--key"]);
    if (mode == "tls") {
        const std::string target = o["--connect"];
        const auto colon = target.rfind(':');
        auto dialer = bench::MakeTlsDialer(
            target.substr(0, colon), std::uint16_t(std::stoi(target.substr(colon + 1))), o["--ca"]);
        Print(bench::Measure(*dialer, Sizes(o)));
        return 0;
    }
    if (mode == "overlay") {
        bench::OverlaySettings s{o["--broker"], o["--ca"], o["--operator"],
                                 bench::FirstLine(o["--operator-password-file"]),
                                 bench::FirstLine(o["--broker-password-file"])};
        auto path = bench::JoinOverlay(s);
        Print(bench::Measure(path->Dialer(), Sizes(o)));
        if (o.count("--idle-streams")) {
            const int n = std::stoi(o["--idle-streams"]);
            path->HoldIdleStreams(n);
            std::cout << "idle " << n << std::endl;
            std::string line;
            std::getline(std::cin, line);
        }
        return 0;
    }
    std::cerr << "overlay_bench: unknown mode " << mode << "\n";
    return 2;
} catch (const std::exception& e) {
    std::cerr << "overlay_bench: " << e.what() << "\n";
    return 1;
}
