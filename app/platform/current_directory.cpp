/*
 * Calls getcwd, doubling a 4096-byte buffer on ERANGE; any other error, or a failing 2 MiB buffer,
 * gives an empty string.
 */
#include "platform/current_directory.h"

#include <errno.h>
#include <unistd.h>

#include <vector>

namespace Vireo::Platform {

std::string CurrentDirectory() {
    std::vector<char> buffer(4096);
    for (;;) {
        if (getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.data();
        if (errno != ERANGE || buffer.size() > (1u << 20)) return std::string();
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace Vireo::Platform
