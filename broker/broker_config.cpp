/*
 * Parses the broker's serving command line into CBrokerConfig's public fields, which keep their
 * defaults unless an option sets them. Every option takes exactly one value, and a repeated option
 * overwrites the earlier one.
 */
#include "broker_config.h"

#include <cerrno>
#include <cstdlib>

namespace Tqmr {
namespace QX {
namespace Broker {

namespace {

bool ParseUnsigned(const std::string& text, unsigned min, unsigned max, unsigned& out) {
    // At most nine digits keeps the value under one billion, so strtoul cannot overflow even with
    // a 32-bit long; signs and spaces are refused.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 9)
        return false;
    const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
    if (v < min || v > max) return false;
    out = unsigned(v);
    return true;
}

bool ParseListen(const std::string& text, std::string& host, std::uint16_t& port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    unsigned p = 0;
    if (host.empty() || !ParseUnsigned(text.substr(colon + 1), 0, 65535, p)) return false;
    port = std::uint16_t(p);
    return true;
}

}  // namespace

const char* CBrokerConfig::Usage() {
    return "usage:\n"
           "  qxbroker --listen ADDR:PORT --cert PEM --key PEM --accounts FILE\n"
           "           [--code-ttl SECONDS (600)] [--handshake-timeout SECONDS (10)]\n"
           "           [--login-failures N (10)] [--failure-window SECONDS (600)]\n"
           "           [--lockout SECONDS (600)] [--threads N (2)]\n"
           "  qxbroker add-operator --accounts FILE --user NAME      (password: first line of "
           "stdin)\n"
           "  qxbroker set-customer-password --accounts FILE         (password: first line of "
           "stdin)\n"
           "  qxbroker --help\n"
           "When listening, prints one line \"qxbroker listening on ADDR:PORT\" to stdout.\n";
}

bool CBrokerConfig::Parse(int argc, char** argv, std::string& error) {
    bool haveListen = false;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        // Options are read in pairs, so any option in last position is reported as missing its
        // value.
        if (i + 1 >= argc) {
            error = "missing value for " + opt;
            return false;
        }
        const std::string value = argv[++i];
        bool good = true;
        if (opt == "--listen") {
            // haveListen follows the most recent --listen; a bad one returns false straight after.
            good = haveListen = ParseListen(value, listenHost, listenPort);
        } else if (opt == "--cert") {
            certPath = value;
        } else if (opt == "--key") {
            keyPath = value;
        } else if (opt == "--accounts") {
            accountsPath = value;
        } else if (opt == "--code-ttl") {
            // Ranges: code TTL, failure window and lockout run from 1 second to 7 days (604800),
            // the handshake timeout to one hour, and threads from 1 to 256.
            good = ParseUnsigned(value, 1, 86400 * 7, codeTtlSeconds);
        } else if (opt == "--handshake-timeout") {
            good = ParseUnsigned(value, 1, 3600, handshakeTimeoutSeconds);
        } else if (opt == "--login-failures") {
            good = ParseUnsigned(value, 1, 1000000, loginFailures);
        } else if (opt == "--failure-window") {
            good = ParseUnsigned(value, 1, 86400 * 7, failureWindowSeconds);
        } else if (opt == "--lockout") {
            good = ParseUnsigned(value, 1, 86400 * 7, lockoutSeconds);
        } else if (opt == "--threads") {
            good = ParseUnsigned(value, 1, 256, threads);
        } else {
            error = "unknown option " + opt;
            return false;
        }
        if (!good) {
            error = "bad value for " + opt + ": " + value;
            return false;
        }
    }
    // These four settings have no default; all the others do.
    if (!haveListen || certPath.empty() || keyPath.empty() || accountsPath.empty()) {
        error = "--listen, --cert, --key and --accounts are required";
        return false;
    }
    return true;
}

}  // namespace Broker
}  // namespace QX
}  // namespace Tqmr
