#pragma once

#include <cstdint>
#include <string>

namespace Tqmr {
namespace QX {
namespace Sdk {

/// The broker's address as the node's settings give it: "qxs://HOST[:PORT][/...]",
/// "https://HOST[:PORT][/...]", "HOST:PORT" or "HOST"; an IPv6 host goes in brackets.
class CBrokerUri final {
public:
    static constexpr std::uint16_t kDefaultPort = 443;

    /// False for an empty host, another scheme, or a port that is not 1..65535.
    static bool Parse(const std::string& uri, std::string& host, std::uint16_t& port);
    /// "host:port", with brackets around an IPv6 host: the form CONNECT and Host: want.
    static std::string Authority(const std::string& host, std::uint16_t port);
};

}  // namespace Sdk
}  // namespace QX
}  // namespace Tqmr
