#include "platform/code_page.h"

#include <gtest/gtest.h>

TEST(CodePage, ConvertsBothWaysAndSubstitutes) {
    const struct {
        const char* name;
        std::string utf8;
        std::string cp932;
    } cases[] = {
        {"ascii", "Config 1.2", "Config 1.2"},
        {"kanji and kana", "日本語のテキスト",
         "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x65\x83\x4c\x83\x58\x83\x67"},
        {"half-width kana", "ｶﾅ", "\xb6\xc5"},
        {"full-width digits", "０１", "\x82\x4f\x82\x50"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Vireo::Platform::Utf8ToCp932(c.utf8), c.cp932);
        EXPECT_EQ(Vireo::Platform::Cp932ToUtf8(c.cp932), c.utf8);
    }
    // Bytes CP932 cannot decode become U+FFFD; the rest of the text survives.
    EXPECT_EQ(Vireo::Platform::Cp932ToUtf8("a\x81"), "a\xEF\xBF\xBD");
    EXPECT_EQ(Vireo::Platform::Cp932ToUtf8("a\xa0z"), "a\xEF\xBF\xBDz");
    // Characters CP932 cannot hold, and broken UTF-8, become "?".
    EXPECT_EQ(Vireo::Platform::Utf8ToCp932("a😀b"), "a?b");
    EXPECT_EQ(Vireo::Platform::Utf8ToCp932("a\x80z"), "a?z");
}
