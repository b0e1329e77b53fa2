#pragma once

#include <string>

namespace Vireo::Platform {

/// The absolute path of the process's current directory, empty when it cannot be told (for
/// example when it was removed).
std::string CurrentDirectory();

}  // namespace Vireo::Platform
