#pragma once

#include <string>

namespace Vireo {

/// The digits of text drawn five rows high with '#', for reading out over the phone; other
/// characters are left as gaps.
std::string BigDigits(const std::string& text);

}  // namespace Vireo
