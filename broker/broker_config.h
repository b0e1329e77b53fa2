#pragma once

#include <cstdint>
#include <string>

namespace Tqmr {
namespace QX {
namespace Broker {

/// The broker's command line.
class CBrokerConfig final {
public:
    std::string listenHost;
    std::uint16_t listenPort = 0;
    std::string certPath;
    std::string keyPath;
    std::string accountsPath;
    unsigned codeTtlSeconds = 600;
    unsigned handshakeTimeoutSeconds = 10;
    unsigned loginFailures = 10;
    unsigned failureWindowSeconds = 600;
    unsigned lockoutSeconds = 600;
    unsigned threads = 2;

    /// Parses the serving command line (argv[1..]); false with a message on bad input.
    bool Parse(int argc, char** argv, std::string& error);
    static const char* Usage();
};

}  // namespace Broker
}  // namespace QX
}  // namespace Tqmr
