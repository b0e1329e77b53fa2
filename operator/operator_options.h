#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Vireo {

/// What vireo-operator was told on its command line. The password is read from a file, never
/// taken from the command line.
struct OperatorOptions {
    std::string brokerUri;
    std::string user;
    std::string passwordFile;
    std::string caFile;
    std::uint16_t listenPort = 5901;
    std::string viewerCommand;
};

/// The usage text printed by --help.
extern const char* const kOperatorUsage;

/// Parses argv; on bad input returns nothing and puts the reason into error (empty for --help).
std::optional<OperatorOptions> ParseOperatorOptions(int argc, char** argv, std::string& error);

/// The first line of the file, without its line end; false when it cannot be read or is empty.
bool ReadSecretFile(const std::string& path, std::string& secret);

}  // namespace Vireo
