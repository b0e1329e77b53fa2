#pragma once

#include <string>
#include <string_view>

namespace Vireo::Platform {

// The program keeps its text in UTF-8; files that the Windows design read and wrote in the ANSI
// code page are CP932 (Shift_JIS) on disk. Both conversions always produce a result, like the
// Windows conversions without the strict flag: a byte sequence that cannot be decoded becomes
// U+FFFD, and a character that CP932 cannot hold (or broken UTF-8) becomes "?".

/// CP932 bytes to UTF-8.
std::string Cp932ToUtf8(std::string_view cp932);
/// UTF-8 to CP932 bytes.
std::string Utf8ToCp932(std::string_view utf8);

}  // namespace Vireo::Platform
