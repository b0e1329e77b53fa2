/*
 * Turns a broker address into a host and port, and back into a "host:port" authority. Parse drops
 * an optional qxs or https scheme and any path, query or fragment. It then reads either a
 * bracketed IPv6 host or a plain host, using kDefaultPort when no port is given.
 */
#include "broker_uri.h"

#include <cctype>

namespace Tqmr {
namespace QX {
namespace Sdk {

namespace {

// Only 1 to 5 digits are read, so the value stays far below overflow; "99999" and "0" are both
// refused.
bool ParsePort(const std::string& text, std::uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned long value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

bool ValidHostChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

bool CBrokerUri::Parse(const std::string& uri, std::string& host, std::uint16_t& port) {
    std::string rest = uri;
    const auto scheme = rest.find("://");
    if (scheme != std::string::npos) {
        std::string name = rest.substr(0, scheme);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name != "qxs" && name != "https") return false;
        rest = rest.substr(scheme + 3);
    }
    // When none of "/?#" is present, npos keeps all of rest: "h:8443/a?b" becomes "h:8443".
    rest = rest.substr(0, rest.find_first_of("/?#"));

    std::string hostPart;
    std::string portPart;
    bool hasPort = false;
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) return false;
        hostPart = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return false;
            portPart = after.substr(1);
            hasPort = true;
        }
        for (char c : hostPart)
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    } else {
        // The first ':' splits host from port, so an unbracketed "::1" leaves an empty host and
        // fails.
        const auto colon = rest.find(':');
        hostPart = rest.substr(0, colon);
        if (colon != std::string::npos) {
            portPart = rest.substr(colon + 1);
            hasPort = true;
        }
        for (char c : hostPart)
            if (!ValidHostChar(c)) return false;
    }
    if (hostPart.empty()) return false;
    std::uint16_t value = kDefaultPort;
    // A trailing ':' with no digits is refused, not defaulted.
    if (hasPort && !ParsePort(portPart, value)) return false;
    host = hostPart;
    port = value;
    return true;
}

std::string CBrokerUri::Authority(const std::string& host, std::uint16_t port) {
    // Any ':' means IPv6: ("::1", 443) gives "[::1]:443".
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace Sdk
}  // namespace QX
}  // namespace Tqmr
