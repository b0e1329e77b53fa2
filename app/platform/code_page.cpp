#include "platform/code_page.h"

#include <errno.h>
#include <iconv.h>

#include <stdexcept>

namespace Vireo::Platform {
namespace {

/// Length of the UTF-8 sequence that starts with `lead`, 1 for a byte that cannot start one.
std::size_t Utf8SequenceLength(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2) return 2;
    return 1;
}

/// Runs iconv over the whole input; an undecodable or unrepresentable piece is skipped (by
/// `skip`, which tells how many input bytes to drop) and replaced with `substitute`.
template <typename Skip>
std::string Convert(const char* to, const char* from, std::string_view in,
                    std::string_view substitute, Skip skip) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        throw std::runtime_error("iconv cannot convert between CP932 and UTF-8");
    }
    std::string out;
    out.reserve(in.size() * 3 / 2 + 16);
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    char buffer[4096];
    while (srcLeft > 0) {
        char* dst = buffer;
        std::size_t dstLeft = sizeof buffer;
        std::size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        out.append(buffer, static_cast<std::size_t>(dst - buffer));
        if (rc != static_cast<std::size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        // EILSEQ, or EINVAL for a sequence cut off at the end of the input.
        std::size_t n = skip(static_cast<unsigned char>(*src), srcLeft);
        src += n;
        srcLeft -= n;
        out.append(substitute);
    }
    char* dst = buffer;
    std::size_t dstLeft = sizeof buffer;
    iconv(cd, nullptr, nullptr, &dst, &dstLeft);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    iconv_close(cd);
    return out;
}

}  // namespace

std::string Cp932ToUtf8(std::string_view cp932) {
    return Convert("UTF-8", "CP932", cp932, "\xEF\xBF\xBD",
                   [](unsigned char, std::size_t) -> std::size_t { return 1; });
}

std::string Utf8ToCp932(std::string_view utf8) {
    return Convert("CP932", "UTF-8", utf8, "?", [](unsigned char lead, std::size_t left) {
        std::size_t n = Utf8SequenceLength(lead);
        return n < left ? n : left;
    });
}

}  // namespace Vireo::Platform
