// clang-format off
#include "util/addr_text.h"
// clang-format on

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <typeinfo>

#include "util/addr.h"
#include "util/ip_addr_v4.h"
#include "util/ip_addr_v6.h"
#include "util/mac_addr.h"

namespace {

using namespace Tqmr::Util;

struct ParseCase {
    const char* text;
    int kind;  // 0: null expected
    const char* address;
    int prefix;
};

TEST(AddrText, ParseAddrReadsNumericAddressesPrefixesAndMacs) {
    const ParseCase cases[] = {
        {"10.0.0.0/8", CAddr::kKindIPv4, "10.0.0.0", 8},
        {"10.0.0.0", CAddr::kKindIPv4, "10.0.0.0", 32},
        {"10.0.0.0/", CAddr::kKindIPv4, "10.0.0.0", 0},
        {"192.168.1.255/24", CAddr::kKindIPv4, "192.168.1.255", 24},
        {"255.255.255.255", CAddr::kKindIPv4, "255.255.255.255", 32},
        // Decimal as written: the numeric resolver would read a leading 0 as octal (8.1.2.3).
        {"010.1.2.3", CAddr::kKindIPv4, "10.1.2.3", 32},
        // Out of range lengths are read as they stand; the trees refuse them.
        {"10.0.0.0/33", CAddr::kKindIPv4, "10.0.0.0", 33},
        {"10.0.0.0/-4", CAddr::kKindIPv4, "10.0.0.0", -4},
        {"10.0.0.0/x", CAddr::kKindIPv4, "10.0.0.0", 0},
        {"::/1", CAddr::kKindIPv6, "::", 1},
        {"8000::", CAddr::kKindIPv6, "8000::", 128},
        {"2001:db8::1/48", CAddr::kKindIPv6, "2001:db8::1", 48},
        {"1:2:3:4:5:6:7:8", CAddr::kKindIPv6, "1:2:3:4:5:6:7:8", 128},
        {"1:2:3:4:5:6:7::", CAddr::kKindIPv6, "1:2:3:4:5:6:7:0", 128},
        {"::ffff", CAddr::kKindIPv6, "::ffff", 128},
        {"00:1a:2B:3c:4d:5e", CAddr::kKindMac, "00:1a:2b:3c:4d:5e", 48},
        {"0:1:2:3:4:5", CAddr::kKindMac, "00:01:02:03:04:05", 48},
        // Null: names are never looked up, and malformed texts are refused.
        {"localhost", 0, "", 0},
        {"00:1a:2b:3c:4d", 0, "", 0},
        {"fe80::1%3", 0, "", 0},
        {"::ffff:1.2.3.4", 0, "", 0},
        {"10.1", 0, "", 0},
        {"10.0.0", 0, "", 0},
        {"10.0.0.256", 0, "", 0},
        {"10.0.0.0.1", 0, "", 0},
        {"1.2.3.4 ", 0, "", 0},
        {"0x0a.0.0.1", 0, "", 0},
        {"1:2:3:4:5:6:7:8:9", 0, "", 0},
        {"1::2::3", 0, "", 0},
        {":::", 0, "", 0},
        {":1::", 0, "", 0},
        {"1:2:3:4:5:6:7:8::", 0, "", 0},
        {"12345::", 0, "", 0},
        {"", 0, "", 0},
        {"/8", 0, "", 0},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        const auto addr = ParseAddr(text);
        if (c.kind == 0) {
            EXPECT_EQ(addr, nullptr) << c.text;
            continue;
        }
        ASSERT_NE(addr, nullptr) << c.text;
        EXPECT_EQ(addr->GetKind(), c.kind) << c.text;
        EXPECT_EQ(addr->ToString(), c.address) << c.text;
        EXPECT_EQ(addr->GetPrefixLength(), c.prefix) << c.text;
        EXPECT_EQ(text.find('/'), std::string::npos) << c.text << ": the length is cut off";
    }
}

TEST(AddrText, CutPrefixLengthCutsAtTheFirstSlashOnly) {
    struct {
        const char* text;
        int length;
        const char* rest;
    } const cases[] = {
        {"a/8", 8, "a"},    {"a", -1, "a"},    {"a/", 0, "a"},  {"a/12x", 12, "a"},
        {"a/8/16", 8, "a"}, {"a/-3", -3, "a"}, {"/24", 24, ""}, {"a/99999999999", 2147483647, "a"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(CutPrefixLength(text), c.length) << c.text;
        EXPECT_EQ(text, c.rest) << c.text;
    }
}

TEST(AddrText, TextClassifiers) {
    struct {
        const char* text;
        bool v4, v6, mac;
    } const cases[] = {
        {"0.0.0.0", true, false, false},
        {"255.255.255.255", true, false, false},
        {"1.2.3.", false, false, false},
        {".1.2.3", false, false, false},
        {"1..2.3", false, false, false},
        {"1.2.3.4.", false, false, false},
        {"+1.2.3.4", false, false, false},
        {"::", false, true, false},
        {"::1", false, true, false},
        {"1::", false, true, false},
        {"a:b:c:d:e:f:0:1", false, true, false},
        {"a:b:c:d:e:f", false, false, true},
        {"aa:bb:cc:dd:ee:ff", false, false, true},
        {"aa-bb-cc-dd-ee-ff", false, false, false},
        {"aaa:bb:cc:dd:ee:ff", false, false, false},
        {"g0:bb:cc:dd:ee:ff", false, false, false},
        {"1:2:3:4:5:6:7", false, false, false},
        {":1:2:3:4:5:6:7", false, false, false},
        {"1:2:3:4:5:6:7:", false, false, false},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsIPv4Text(c.text), c.v4) << c.text;
        EXPECT_EQ(IsIPv6Text(c.text), c.v6) << c.text;
        EXPECT_EQ(IsMacText(c.text), c.mac) << c.text;
        EXPECT_EQ(ParseMacText(c.text).has_value(), c.mac) << c.text;
    }
    const auto mac = ParseMacText("01:23:45:67:89:ab");
    ASSERT_TRUE(mac.has_value());
    EXPECT_EQ(*mac, (std::array<std::uint8_t, 6>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab}));
}

TEST(AddrText, MakeAddrByLength) {
    const std::uint8_t bytes[16] = {10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const auto v4 = MakeAddr(bytes, 4);
    ASSERT_NE(v4, nullptr);
    EXPECT_EQ(v4->ToString(), "10.1.2.3");
    EXPECT_EQ(v4->GetPrefixLength(), 32);
    const auto v6 = MakeAddr(bytes, 16);
    ASSERT_NE(v6, nullptr);
    EXPECT_EQ(v6->GetKind(), CAddr::kKindIPv6);
    EXPECT_EQ(v6->GetPrefixLength(), 128);
    EXPECT_EQ(v6->GetByte(15), 15);
    const auto mac = MakeAddr(bytes, 6);
    ASSERT_NE(mac, nullptr);
    EXPECT_EQ(mac->GetKind(), CAddr::kKindMac);
    EXPECT_EQ(mac->GetPrefixLength(), 48);
    for (int length : {0, 5, 8, 15, 17}) EXPECT_EQ(MakeAddr(bytes, length), nullptr) << length;
}

TEST(AddrText, EqualsComparesBytesAndLengthWithinOneClass) {
    const std::uint8_t a[16] = {10, 0, 0, 0};
    const std::uint8_t b[16] = {10, 0, 0, 1};
    EXPECT_TRUE(CIpAddrV4(a, 8).Equals(CIpAddrV4(a, 8)));
    EXPECT_FALSE(CIpAddrV4(a, 8).Equals(CIpAddrV4(a, 16)));
    EXPECT_FALSE(CIpAddrV4(a, 8).Equals(CIpAddrV4(b, 8)));
    EXPECT_TRUE(CIpAddrV6(a, 64).Equals(CIpAddrV6(a, 64)));
    EXPECT_FALSE(CIpAddrV6(a, 64).Equals(CIpAddrV6(a, 65)));
    CMacAddr mac(a);
    EXPECT_TRUE(mac.Equals(CMacAddr(a)));
    EXPECT_FALSE(mac.Equals(CMacAddr(b)));
    EXPECT_THROW(CIpAddrV4(a).Equals(CIpAddrV6(a)), std::bad_cast);
    EXPECT_THROW(CIpAddrV6(a).Equals(mac), std::bad_cast);
    EXPECT_THROW(mac.Equals(CIpAddrV4(a)), std::bad_cast);
}

TEST(AddrText, ApplyMaskKeepsThePrefixBits) {
    struct {
        const char* text;
        const char* masked;
    } const cases[] = {
        {"10.255.255.255/0", "0.0.0.0"},       {"10.255.255.255/32", "10.255.255.255"},
        {"10.255.255.255/8", "10.0.0.0"},      {"10.255.255.255/12", "10.240.0.0"},
        {"255.255.255.255/1", "128.0.0.0"},    {"10.255.255.255/40", "10.255.255.255"},
        {"ffff:ffff::ffff/20", "ffff:f000::"}, {"ffff:ffff::ffff/128", "ffff:ffff::ffff"},
        {"ffff:ffff::ffff/0", "::"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        auto addr = ParseAddr(text);
        ASSERT_NE(addr, nullptr) << c.text;
        addr->ApplyMask();
        EXPECT_EQ(addr->ToString(), c.masked) << c.text;
    }
    const std::uint8_t ones[4] = {255, 255, 255, 255};
    CIpAddrV4 negative(ones, -3);
    negative.ApplyMask();
    EXPECT_EQ(negative.ToString(), "0.0.0.0") << "a negative length clears everything";
    std::string macText = "ff:ff:ff:ff:ff:ff";
    auto mac = ParseAddr(macText);
    ASSERT_NE(mac, nullptr);
    mac->ApplyMask();
    EXPECT_EQ(mac->ToString(), "ff:ff:ff:ff:ff:ff");
}

}  // namespace
