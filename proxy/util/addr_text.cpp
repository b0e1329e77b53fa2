/*
 * Turns address text and raw bytes into CAddr objects and checks text forms without any name
 * lookup. ParseAddr first cuts the "/length" with CutPrefixLength, then tries IPv4, IPv6 and MAC
 * in that order through the Is...Text checks. IPv4 bytes are read field by field, IPv6 bytes come
 * from inet_pton only after IsIPv6Text has passed, and MAC bytes come from ParseMacText. MakeAddr
 * picks the class by byte count alone.
 */
#include "util/addr_text.h"

#include <arpa/inet.h>

#include <cctype>
#include <climits>
#include <vector>

#include "util/ip_addr_v4.h"
#include "util/ip_addr_v6.h"
#include "util/mac_addr.h"

namespace Tqmr::Util {

namespace {

// Keeps empty fields: "1..2" gives three fields and "" gives one empty field, so the callers'
// count and digit checks also reject doubled, leading or trailing separators.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    for (;;) {
        const auto end = s.find(sep, start);
        fields.push_back(s.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) return fields;
        start = end + 1;
    }
}

bool IsHexField(const std::string& f, std::size_t maxDigits) {
    if (f.empty() || f.size() > maxDigits) return false;
    for (unsigned char c : f)
        if (!std::isxdigit(c)) return false;
    return true;
}

/// The decimal value of an IPv4 field that IsIPv4Text accepted.
std::uint8_t DecimalByte(const std::string& f) {
    unsigned v = 0;
    // IsIPv4Text allows at most three digits and a value of at most 255, so v fits a byte; "010"
    // gives 10.
    for (char c : f) v = v * 10 + static_cast<unsigned>(c - '0');
    return static_cast<std::uint8_t>(v);
}

}  // namespace

int CutPrefixLength(std::string& text) {
    const auto slash = text.find('/');
    if (slash == std::string::npos) return -1;
    std::string::size_type i = slash + 1;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // After the slash, spaces and one sign are skipped: "/ -8" gives -8 and "/x" gives 0.
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    // Saturates instead of overflowing: a huge length is out of range either way.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        if (value <= INT_MAX) value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) value = INT_MAX;
    // The text is cut at the slash even when no digits follow, and anything after the digits is
    // dropped with it.
    text.erase(slash);
    return static_cast<int>(negative ? -value : value);
}

std::unique_ptr<CAddr> ParseAddr(std::string& text) {
    int prefix = CutPrefixLength(text);
    // The bytes come from the text itself rather than from the numeric resolver: the resolver
    // reads "010.1.2.3" as octal (8.1.2.3) and accepts short forms such as "10.1", which would
    // make a prefix cover other addresses than the text says.
    if (IsIPv4Text(text)) {
        std::uint8_t bytes[4];
        const auto fields = Split(text, '.');
        for (int i = 0; i < 4; ++i) bytes[i] = DecimalByte(fields[static_cast<std::size_t>(i)]);
        // -1 means there was no slash, so the full width is used; any other length, even one out
        // of range, is kept as given.
        return std::make_unique<CIpAddrV4>(bytes, prefix == -1 ? 32 : prefix);
    }
    if (IsIPv6Text(text)) {
        in6_addr a{};
        // Null when inet_pton refuses the text even though the field checks passed; s6_addr is
        // already in network order.
        if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return nullptr;
        return std::make_unique<CIpAddrV6>(a.s6_addr, prefix == -1 ? 128 : prefix);
    }
    // A "/length" given with a MAC text is dropped, since CMacAddr always takes 48.
    if (auto mac = ParseMacText(text)) return std::make_unique<CMacAddr>(mac->data());
    return nullptr;
}

std::unique_ptr<CAddr> MakeAddr(const void* bytes, int length) {
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    switch (length) {
        case CIpAddrV4::kLength:
            return std::make_unique<CIpAddrV4>(b);
        case CIpAddrV6::kLength:
            return std::make_unique<CIpAddrV6>(b);
        case CMacAddr::kLength:
            return std::make_unique<CMacAddr>(b);
        default:
            return nullptr;
    }
}

bool IsIPv4Text(const std::string& s) {
    const auto fields = Split(s, '.');
    if (fields.size() != 4) return false;
    for (const auto& f : fields) {
        if (f.empty() || f.size() > 3) return false;
        for (unsigned char c : f)
            if (!std::isdigit(c)) return false;
        // At most three digits, so stoi cannot overflow; "256" fails here.
        if (std::stoi(f) > 255) return false;
    }
    return true;
}

bool IsIPv6Text(const std::string& s) {
    const auto gap = s.find("::");
    if (gap == std::string::npos) {
        const auto fields = Split(s, ':');
        if (fields.size() != 8) return false;
        for (const auto& f : fields)
            if (!IsHexField(f, 4)) return false;
        return true;
    }
    // A second "::", including the overlapping one in ":::", rejects the text.
    if (s.find("::", gap + 1) != std::string::npos) return false;
    std::size_t count = 0;
    // An empty side, as in "::1", "1::" or "::", adds no field; "1:2:3:4:5:6:7::" counts seven
    // fields and passes.
    for (const std::string& side : {s.substr(0, gap), s.substr(gap + 2)}) {
        if (side.empty()) continue;
        for (const auto& f : Split(side, ':')) {
            if (!IsHexField(f, 4)) return false;
            ++count;
        }
    }
    // "::" stands for at least one field.
    return count <= 7;
}

bool IsMacText(const std::string& s) { return ParseMacText(s).has_value(); }

std::optional<std::array<std::uint8_t, 6>> ParseMacText(const std::string& s) {
    const auto fields = Split(s, ':');
    if (fields.size() != 6) return std::nullopt;
    std::array<std::uint8_t, 6> bytes{};
    for (std::size_t i = 0; i < 6; ++i) {
        if (!IsHexField(fields[i], 2)) return std::nullopt;
        // At most two hex digits, so stoul cannot throw and the value stays below 256.
        bytes[i] = static_cast<std::uint8_t>(std::stoul(fields[i], nullptr, 16));
    }
    return bytes;
}

}  // namespace Tqmr::Util
