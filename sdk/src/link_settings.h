#pragma once

#include <cstdint>
#include <string>

namespace Tqmr {
namespace QX {
namespace Sdk {

/// Everything one Connect needs, copied from the node's settings when Connect starts so that a
/// setter called meanwhile cannot change a connection half-way.
struct SLinkSettings {
    std::string brokerHost;
    std::uint16_t brokerPort = 443;
    std::string user;
    std::string password;
    int keepAliveSeconds = 30;

    std::string proxyHost;
    std::uint16_t proxyPort = 0;
    std::string proxyUser;
    std::string proxyPassword;

    std::string cipherSuites;
    std::string rootCaPath;
    std::string clientCertPath;
    std::string clientKeyPath;
    bool ignoreCommonName = false;
    bool ignoreExpired = false;
    bool ignoreCertCheck = false;
};

}  // namespace Sdk
}  // namespace QX
}  // namespace Tqmr
