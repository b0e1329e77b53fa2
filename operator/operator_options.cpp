/*
 * Turns vireo-operator's argv into OperatorOptions and reads the password file. Parsing is one
 * left-to-right pass in which each option except --help takes the next argument as its value, so a
 * later repeat of an option overwrites the earlier one. The required fields are checked only after
 * the whole pass.
 */
#include "operator_options.h"

#include <fstream>

namespace Vireo {

const char* const kOperatorUsage =
    "usage: vireo-operator --broker URI --user NAME --password-file FILE [--ca PEM]\n"
    "                      [--listen-port PORT] [--viewer COMMAND]\n"
    "\n"
    "Logs in to the broker as operator NAME, gets a fresh access code and prints it for\n"
    "reading out to the customer, waits for the customer to join, then forwards\n"
    "127.0.0.1:PORT (default 5901) to the customer's screen-sharing port 5900.\n"
    "\n"
    "  --broker URI          broker address, for example qxs://broker.example.net:443\n"
    "  --user NAME           operator account name\n"
    "  --password-file FILE  file whose first line is the operator's password\n"
    "  --ca PEM              root CA that the broker's certificate must chain to\n"
    "                        (default: the system's trusted CAs)\n"
    "  --listen-port PORT    local port for the VNC viewer (default 5901)\n"
    "  --viewer COMMAND      run this viewer once the customer has joined; \"{}\" in it is\n"
    "                        replaced by the viewer address 127.0.0.1::PORT, else the address\n"
    "                        is appended. Words are split on spaces; no shell is involved.\n"
    "\n"
    "Ctrl-C ends the share: the forward stops and the operator leaves the network.\n"
    "Exit status: 0 share ended by either side, 1 bad usage or login failure, 3 broker lost.\n";

// Returns at the first problem found, leaving any later arguments unread.
std::optional<OperatorOptions> ParseOperatorOptions(int argc, char** argv, std::string& error) {
    OperatorOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            error.clear();
            return std::nullopt;
        }
        // The --help test runs before this, so "--help" needs no value, while "--user --help"
        // takes "--help" as the user name.
        if (i + 1 >= argc) {
            error = "missing value after " + arg;
            return std::nullopt;
        }
        const std::string value = argv[++i];
        if (arg == "--broker") {
            o.brokerUri = value;
        } else if (arg == "--user") {
            o.user = value;
        } else if (arg == "--password-file") {
            o.passwordFile = value;
        } else if (arg == "--ca") {
            o.caFile = value;
        } else if (arg == "--viewer") {
            o.viewerCommand = value;
        } else if (arg == "--listen-port") {
            // Only all-digit text of up to five characters reaches stoul, so the number stays far
            // below the range of unsigned long; "70000" passes this test but fails the range check
            // below, and "0" or "+80" ends up as 0 and is refused.
            const unsigned long port = value.find_first_not_of("0123456789") == std::string::npos &&
                                               value.size() <= 5
                                           ? std::stoul(value)
                                           : 0;
            if (port == 0 || port > 65535) {
                error = "--listen-port needs a port from 1 to 65535";
                return std::nullopt;
            }
            o.listenPort = std::uint16_t(port);
        } else {
            error = "unknown option " + arg;
            return std::nullopt;
        }
    }
    // The required fields are checked only here because their options may come in any order.
    if (o.brokerUri.empty() || o.user.empty() || o.passwordFile.empty()) {
        error = "--broker, --user and --password-file are required";
        return std::nullopt;
    }
    return o;
}

bool ReadSecretFile(const std::string& path, std::string& secret) {
    std::ifstream in(path);
    if (!in || !std::getline(in, secret)) return false;
    // Drops one trailing carriage return, so a file saved with CRLF line ends yields the same
    // password; a first line that is empty, or only "\r", makes the call fail.
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    return !secret.empty();
}

}  // namespace Vireo
