// Reading addresses from text and raw bytes, for the route lists.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Tqmr::Util {

class CAddr;

/// Cuts text at its first "/" and returns the number after it (optional sign and leading
/// digits like atoi, 0 when there are none, held within int); -1 and text unchanged without a
/// "/".
int CutPrefixLength(std::string& text);

/// A numeric IPv4 or IPv6 address with an optional "/length" (default: the full width), or a
/// MAC address; null for anything else. Never looks a name up. text loses its "/length".
std::unique_ptr<CAddr> ParseAddr(std::string& text);

/// An address made from raw bytes: 4 gives IPv4 /32, 16 IPv6 /128, 6 MAC; other lengths null.
std::unique_ptr<CAddr> MakeAddr(const void* bytes, int length);

/// Four decimal fields 0 to 255 separated by ".", none empty, nothing else.
bool IsIPv4Text(const std::string& s);
/// Hexadecimal fields of one to four digits separated by ":": eight of them, or at most seven
/// with one "::" among them. No embedded IPv4 form, no scope suffix.
bool IsIPv6Text(const std::string& s);
/// Six hexadecimal fields of one or two digits separated by ":".
bool IsMacText(const std::string& s);
/// The six bytes of a MAC text; none when a field is not one or two hexadecimal digits or a
/// separator is not ":".
std::optional<std::array<std::uint8_t, 6>> ParseMacText(const std::string& s);

}  // namespace Tqmr::Util
