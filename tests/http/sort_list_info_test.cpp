// clang-format off
#include "http/sort_list_info.h"
// clang-format on

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane_proxy.h"
#include "http/not_implemented_exception.h"
#include "http/route_list_cipher.h"
#include "loopback_io.h"
#include "proxy_globals.h"
#include "util/addr.h"
#include "util/addr_text.h"
#include "util/ip_addr_v4.h"
#include "util/ip_addr_v6.h"

namespace {

using Tqmr::QX::Proxy::CNotImplementedException;
using Tqmr::QX::Proxy::CProxyGlobals;
using Tqmr::QX::Proxy::CRouteListCipher;
using Tqmr::QX::Proxy::CSortListInfo;
using Tqmr::Util::CAddr;
using Route = CSortListInfo::Route;
using Tree = CSortListInfo::Tree;

// Key the list files are enciphered with, and the key Load passes unless a test gives another.
const char kKey[] = "40283917465";

// Parses a copy of text, so the caller's string is never touched; a text that fails to parse is
// reported as a non-fatal failure naming it, and the null pointer is still returned.
std::unique_ptr<CAddr> Addr(const std::string& text) {
    std::string t = text;
    auto addr = Tqmr::Util::ParseAddr(t);
    EXPECT_NE(addr, nullptr) << text;
    return addr;
}

// Returns whether InsertPrefix accepted the parsed prefix; a refused prefix is destroyed with the
// local pointer when this returns.
bool Insert(CSortListInfo::PrefixNode& tree, const std::string& text) {
    auto prefix = Addr(text);
    return CSortListInfo::InsertPrefix(tree, prefix);
}

// Dereferences the parsed address, so text must be something ParseAddr accepts.
bool Match(const CSortListInfo::PrefixNode& tree, const std::string& text) {
    return CSortListInfo::MatchPrefix(tree, *Addr(text));
}

/// Route-list files enciphered with the test key, in a fresh directory.
class RouteFiles {
public:
    // Every RouteFiles gets its own temporary directory, so list files never carry over from one
    // test into the next.
    RouteFiles() : m_dir(RelayTest::MakeTempDir()) {}

    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    // The list text is enciphered with kKey and written in binary mode so no line-end translation
    // alters the cipher bytes; a failed ASSERT_TRUE here returns only from Write, and the calling
    // test goes on without the file.
    void Write(const std::string& name, const std::string& plain) const {
        std::vector<std::uint8_t> cipher;
        ASSERT_TRUE(CRouteListCipher::Encipher(
            kKey, std::vector<std::uint8_t>(plain.begin(), plain.end()), cipher));
        std::ofstream out(Path(name), std::ios::binary);
        out.write(reinterpret_cast<const char*>(cipher.data()),
                  static_cast<std::streamsize>(cipher.size()));
    }

    // Virtual.list is passed as the overlay list and Reality.list as the direct list, as the route
    // tests below bear out; a name never written is simply absent on disk.
    void Load(CSortListInfo& lists, const std::string& key = kKey) const {
        lists.LoadListFiles(Path("Virtual.list"), Path("Reality.list"), key);
    }

private:
    std::string m_dir;
};

// Prefixes come back as "address/length" text in ascending address order, as the expectations
// below show, whatever order they were inserted in.
std::vector<std::string> Prefixes(const CSortListInfo& lists, Tree which) {
    return CSortListInfo::ListPrefixes(lists.GetTree(which));
}

TEST(SortListInfo, InsertRefusesOverlapsWhicheverComesFirst) {
    struct {
        std::vector<const char*> inserted;
        std::vector<bool> accepted;
    } const cases[] = {
        {{"10.0.0.0/8", "10.1.0.0/16"}, {true, false}},
        {{"10.1.0.0/16", "10.0.0.0/8"}, {true, false}},
        {{"10.0.0.0/8", "10.0.0.0/8"}, {true, false}},
        {{"10.0.0.0/8", "11.0.0.0/8", "10.255.255.255"}, {true, true, false}},
        // Within one byte: /4 covers 0-15 of the first byte, so 10.x lies inside it.
        {{"0.0.0.0/4", "10.0.0.0/8", "16.0.0.0/8"}, {true, false, true}},
        {{"10.0.0.0/8", "0.0.0.0/4"}, {true, false}},
        {{"0.0.0.0/1", "128.0.0.0/1", "200.1.2.3"}, {true, true, false}},
        {{"192.168.1.128/25", "192.168.1.0/25", "192.168.1.0/24"}, {true, true, false}},
        {{"192.168.1.7", "192.168.1.0/29", "192.168.1.8/29"}, {true, false, true}},
        // Lengths outside 1 to 32 have no place in the tree.
        {{"10.0.0.0/0", "10.0.0.0/33", "10.0.0.0/-4", "10.0.0.0/8"}, {false, false, false, true}},
        // Bits beyond the length are cleared first: 10.1.0.0/8 is 10.0.0.0/8.
        {{"10.1.0.0/8", "10.200.0.0/16"}, {true, false}},
        {{"2001:db8::/32", "2001:db8:1::/48", "2001:db9::/32"}, {true, false, true}},
        {{"::/1", "8000::/1", "::1"}, {true, true, false}},
    };
    // trace grows with each insert, so a failing expectation prints the whole history of its case.
    for (const auto& c : cases) {
        CSortListInfo::PrefixNode tree;
        std::string trace;
        for (std::size_t i = 0; i < c.inserted.size(); ++i) {
            trace += std::string(" ") + c.inserted[i];
            EXPECT_EQ(Insert(tree, c.inserted[i]), c.accepted[i]) << "after" << trace;
        }
    }
    // A refusal must leave the prefix with the caller rather than taking and destroying it.
    CSortListInfo::PrefixNode tree;
    std::unique_ptr<CAddr> refused = Addr("10.1.0.0/16");
    ASSERT_TRUE(Insert(tree, "10.0.0.0/8"));
    EXPECT_FALSE(CSortListInfo::InsertPrefix(tree, refused));
    EXPECT_NE(refused, nullptr) << "a refused prefix stays with the caller";
}

TEST(SortListInfo, MatchFindsTheCoveringPrefix) {
    CSortListInfo::PrefixNode tree;
    for (const char* p : {"0.0.0.0/4", "10.0.0.0/8", "172.16.0.0/12", "192.168.1.128/25",
                          "203.0.113.7", "2001:db8::/32"})
        Insert(tree, p);
    struct {
        const char* address;
        bool matched;
    } const cases[] = {
        {"1.2.3.4", true},          {"15.255.255.255", true}, {"16.0.0.0", false},
        {"10.1.2.3", true},  // by 0.0.0.0/4; 10.0.0.0/8 was refused as inside it
        {"172.16.0.1", true},       {"172.31.255.255", true}, {"172.32.0.0", false},
        {"192.168.1.128", true},    {"192.168.1.255", true},  {"192.168.1.127", false},
        {"203.0.113.7", true},      {"203.0.113.6", false},   {"203.0.113.8", false},
        {"255.255.255.255", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Match(tree, c.address), c.matched) << c.address;
    // Trees hold one family: an IPv6 address walks its own bytes.
    CSortListInfo::PrefixNode v6;
    Insert(v6, "2001:db8::/32");
    EXPECT_TRUE(Match(v6, "2001:db8:ffff::1"));
    EXPECT_FALSE(Match(v6, "2001:db9::1"));
}

/// A prefix as plain bits, for the model the tree is checked against.
struct ModelPrefix {
    // Masked bytes in the order GetBytes yields them, first byte first.
    std::vector<std::uint8_t> bytes;
    int length;
    bool Contains(const std::vector<std::uint8_t>& address, int bits) const {
        const int n = std::min(length, bits);
        for (int i = 0; i < n; ++i) {
            // Bit i is bit 7 - i % 8 of byte i / 8: i = 0 is the top bit of byte 0, i = 9 is bit 6
            // of byte 1.
            const int bit = 7 - i % 8;
            if (((bytes[static_cast<std::size_t>(i / 8)] >> bit) & 1) !=
                ((address[static_cast<std::size_t>(i / 8)] >> bit) & 1))
                return false;
        }
        return true;
    }
};

/// Random prefixes clustered on a few byte values so that overlaps are frequent; the tree must
/// accept exactly the prefixes that overlap no earlier accepted one, and match exactly the
/// addresses some accepted prefix contains.
void CheckAgainstModel(int width, std::uint32_t seed) {
    // A fixed seed per call makes each run repeatable, so the seed printed on a failure replays
    // it.
    std::mt19937 rng(seed);
    // A small pool of byte values; drawing most bytes from it makes random prefixes collide often.
    const std::uint8_t values[] = {0, 1, 2, 3, 8, 10, 15, 16, 127, 128, 129, 192, 254, 255};
    const auto randomBytes = [&] {
        // width / 8 bytes: 4 for IPv4, 16 for IPv6.
        std::vector<std::uint8_t> b(static_cast<std::size_t>(width / 8));
        for (auto& v : b)
            v = rng() % 4 == 0 ? static_cast<std::uint8_t>(rng()) : values[rng() % (sizeof values)];
        return b;
    };
    // Builds an address of the family the width picks, from raw bytes and a prefix length.
    const auto makeAddr = [&](const std::vector<std::uint8_t>& b, int length) {
        std::unique_ptr<CAddr> a;
        if (width == 32)
            a = std::make_unique<Tqmr::Util::CIpAddrV4>(b.data(), length);
        else
            a = std::make_unique<Tqmr::Util::CIpAddrV6>(b.data(), length);
        return a;
    };
    CSortListInfo::PrefixNode tree;
    std::vector<ModelPrefix> accepted;
    for (int i = 0; i < 400; ++i) {
        // Short lengths within the first bytes keep overlaps likely.
        const int length = 1 + static_cast<int>(rng() % (rng() % 3 == 0 ? width : 24));
        auto prefix = makeAddr(randomBytes(), length);
        // Masking before the model copies the bytes keeps model and tree looking at the same bits,
        // since the tree clears bits beyond the length too.
        prefix->ApplyMask();
        ModelPrefix model{
            std::vector<std::uint8_t>(prefix->GetBytes(), prefix->GetBytes() + width / 8), length};
        bool overlaps = false;
        // An overlap with any earlier accepted prefix means the tree must refuse this one;
        // Contains checks both directions at once.
        for (const auto& p : accepted)
            if (p.Contains(model.bytes, model.length)) overlaps = true;
        // The text is built before InsertPrefix, which takes the prefix when it accepts it.
        const std::string text = prefix->ToString() + "/" + std::to_string(length);
        // ASSERT ends this model run at the first disagreement, reporting the seed and step that
        // reproduce it.
        ASSERT_EQ(CSortListInfo::InsertPrefix(tree, prefix), !overlaps)
            << text << " (seed " << seed << ", step " << i << ")";
        if (!overlaps) accepted.push_back(model);
    }
    // Full-width addresses drawn from the same pool, so many fall inside accepted prefixes and
    // many outside.
    for (int i = 0; i < 3000; ++i) {
        const auto bytes = randomBytes();
        bool expected = false;
        for (const auto& p : accepted)
            if (p.Contains(bytes, width)) expected = true;
        const auto address = makeAddr(bytes, width);
        ASSERT_EQ(CSortListInfo::MatchPrefix(tree, *address), expected)
            << address->ToString() << " (seed " << seed << ")";
    }
}

// Twenty seeds for each family, each run doing 400 inserts and 3000 lookups.
TEST(SortListInfo, TreesAgreeWithAPlainPrefixModel) {
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        CheckAgainstModel(32, seed);
        CheckAgainstModel(128, seed);
    }
}

// With no overlay list on disk the direct list is not read either; the overlay trees instead hold
// the two halves that cover every address of each family, so every route is Overlay.
TEST(SortListInfo, NoOverlayListSendsEverythingThroughTheOverlay) {
    RouteFiles files;
    files.Write("Reality.list", "10.0.0.0/8\r\n");  // not read without an overlay list
    CSortListInfo lists;
    files.Load(lists);
    for (const char* a :
         {"10.1.2.3", "127.0.0.1", "0.0.0.0", "255.255.255.255", "::1", "2001:db8::1", "ffff::1"})
        EXPECT_EQ(lists.ChooseRoute(*Addr(a)), Route::Overlay) << a;
    EXPECT_TRUE(Prefixes(lists, Tree::RealityV4).empty());
    EXPECT_EQ(Prefixes(lists, Tree::VirtualV4),
              (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
    EXPECT_EQ(Prefixes(lists, Tree::VirtualV6), (std::vector<std::string>{"::/1", "8000::/1"}));
}

// An empty key stops both files from being read; the empty overlay list would otherwise send
// everything direct, as the next test shows, so the Overlay result proves it was skipped.
TEST(SortListInfo, WithoutAKeyTheListsAreNotRead) {
    RouteFiles files;
    files.Write("Virtual.list", "");
    CSortListInfo lists;
    files.Load(lists, "");
    EXPECT_EQ(lists.ChooseRoute(*Addr("10.1.2.3")), Route::Overlay);
    EXPECT_EQ(lists.ChooseRoute(*Addr("2001:db8::1")), Route::Overlay);
}

// An overlay list that is read but empty matches nothing, so every address, IPv4 or IPv6, goes
// direct.
TEST(SortListInfo, EmptyOverlayListSendsEverythingDirect) {
    RouteFiles files;
    files.Write("Virtual.list", "");
    CSortListInfo lists;
    files.Load(lists);
    for (const char* a : {"10.1.2.3", "127.0.0.1", "255.255.255.255", "::1", "8000::1"})
        EXPECT_EQ(lists.ChooseRoute(*Addr(a)), Route::Direct) << a;
}

TEST(SortListInfo, DirectListWinsOverTheOverlayList) {
    RouteFiles files;
    files.Write("Virtual.list", "10.0.0.0/8\r\n2001:db8::/32\r\n");
    files.Write("Reality.list", "10.1.0.0/16\r\n2001:db8:1::/48\r\n");
    CSortListInfo lists;
    files.Load(lists);
    struct {
        const char* address;
        Route route;
    } const cases[] = {
        {"10.1.2.3", Route::Direct},       {"10.2.0.1", Route::Overlay},
        {"11.0.0.1", Route::Direct},       {"2001:db8:1::5", Route::Direct},
        {"2001:db8:2::5", Route::Overlay}, {"2001:db9::5", Route::Direct},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lists.ChooseRoute(*Addr(c.address)), c.route) << c.address;
    // An address that is neither IPv4 nor IPv6 is in no tree and goes direct.
    EXPECT_EQ(lists.ChooseRoute(*Addr("00:11:22:33:44:55")), Route::Direct) << "a MAC address";
}

TEST(SortListInfo, FirstOfTwoOverlappingLinesStays) {
    const struct {
        const char* text;
        const char* kept;
        const char* overlay;
        const char* direct;
    } cases[] = {
        {"10.0.0.0/8\r\n10.1.0.0/16\r\n", "10.0.0.0/8", "10.200.0.1", "11.0.0.1"},
        {"10.1.0.0/16\r\n10.0.0.0/8\r\n", "10.1.0.0/16", "10.1.200.1", "10.200.0.1"},
    };
    for (const auto& c : cases) {
        RouteFiles files;
        files.Write("Virtual.list", c.text);
        CSortListInfo lists;
        files.Load(lists);
        EXPECT_EQ(Prefixes(lists, Tree::VirtualV4), std::vector<std::string>{c.kept}) << c.text;
        EXPECT_EQ(lists.ChooseRoute(*Addr(c.overlay)), Route::Overlay) << c.text;
        EXPECT_EQ(lists.ChooseRoute(*Addr(c.direct)), Route::Direct) << c.text;
    }
}

// fe80::/129 is skipped for the same reason as the /33 line: its length exceeds the family width.
TEST(SortListInfo, ListFileLinesAndTheirEdgeCases) {
    RouteFiles files;
    files.Write("Virtual.list",
                "10.0.0.0/8\r\n"
                "\r\n"
                "not an address\r\n"
                "00:11:22:33:44:55\r\n"  // MAC: read, never stored
                "172.16.5.4/12\r\n"      // bits beyond the length are cleared
                "192.0.2.0/0\r\n"        // length 0: skipped
                "198.51.100.0/33\r\n"    // beyond the width: skipped
                "fe80::/129\r\n"
                "  192.168.0.0/16 \r\n"  // spaces around the text are dropped
                "203.0.113.1\n"          // a bare line feed ends a line too
                "2001:db8::/32\r\n"
                "198.18.0.0/15");  // last line without a line end
    files.Write("Reality.list", "203.0.113.1\r\n8000::/1\r\n");
    CSortListInfo lists;
    files.Load(lists);
    EXPECT_EQ(Prefixes(lists, Tree::VirtualV4),
              (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                        "198.18.0.0/15", "203.0.113.1/32"}));
    EXPECT_EQ(Prefixes(lists, Tree::VirtualV6), (std::vector<std::string>{"2001:db8::/32"}));
    EXPECT_EQ(Prefixes(lists, Tree::RealityV4), (std::vector<std::string>{"203.0.113.1/32"}));
    EXPECT_EQ(Prefixes(lists, Tree::RealityV6), (std::vector<std::string>{"8000::/1"}));
    EXPECT_EQ(lists.ChooseRoute(*Addr("172.31.0.1")), Route::Overlay);
    EXPECT_EQ(lists.ChooseRoute(*Addr("198.19.255.255")), Route::Overlay);
    EXPECT_EQ(lists.ChooseRoute(*Addr("203.0.113.1")), Route::Direct);
}

// The key splits at the colon before the port into host and port; a service name such as http
// becomes its port number, the brackets of an IPv6 host are kept, and an empty host is allowed.
TEST(SortListInfo, DivideStrUintSplitsHostKeys) {
    struct {
        const char* key;
        const char* host;
        std::uint16_t port;
    } const good[] = {
        {"www.example.com:http", "www.example.com", 80},
        {"www.example.com:https", "www.example.com", 443},
        {"www.example.com:8080", "www.example.com", 8080},
        {"[2001:db8::1]:8443", "[2001:db8::1]", 8443},
        {"host:65535", "host", 65535},
        {":80", "", 80},
    };
    for (const auto& c : good) {
        std::string host;
        std::uint16_t port = 0;
        CSortListInfo::DivideStrUint(c.key, host, port);
        EXPECT_EQ(host, c.host) << c.key;
        EXPECT_EQ(port, c.port) << c.key;
    }
    // Two kinds of failure: a key without a port part, or a port of zero, throws a general
    // exception, while a service or number that yields no port from 1 to 65535 throws
    // CNotImplementedException.
    struct {
        const char* key;
        bool notImplemented;
        const char* message;
    } const bad[] = {
        {"www.example.com", false,
         "CSortListInfo::DivideStrUint : The Service or Port Num is NOT Found."},
        {"host:0", false, "CSortListInfo::DivideStrUint : The Port Num is \"0\"."},
        {"host:00", false, "CSortListInfo::DivideStrUint : The Port Num is \"0\"."},
        {"host:nosuchservice", true,
         "CSortListInfo::DivideStrUint : The Service or Port Num \"nosuchservice\" is NOT "
         "Supported."},
        // The resolver would wrap these into other ports.
        {"host:65536", true,
         "CSortListInfo::DivideStrUint : The Service or Port Num \"65536\" is NOT Supported."},
        {"host:4294967376", true,
         "CSortListInfo::DivideStrUint : The Service or Port Num \"4294967376\" is NOT "
         "Supported."},
        {"host:-1", true,
         "CSortListInfo::DivideStrUint : The Service or Port Num \"-1\" is NOT Supported."},
        {"host: 80", true,
         "CSortListInfo::DivideStrUint : The Service or Port Num \" 80\" is NOT Supported."},
        {"host:", true,
         "CSortListInfo::DivideStrUint : The Service or Port Num \"\" is NOT Supported."},
    };
    for (const auto& c : bad) {
        std::string host = "unchanged";
        std::uint16_t port = 7;
        // The CNotImplementedException handler comes first, so that type is counted there before
        // the general std::exception handler could take it.
        try {
            CSortListInfo::DivideStrUint(c.key, host, port);
            ADD_FAILURE() << c.key << " was accepted";
        } catch (const CNotImplementedException& e) {
            EXPECT_TRUE(c.notImplemented) << c.key;
            EXPECT_STREQ(e.what(), c.message) << c.key;
        } catch (const std::exception& e) {
            EXPECT_FALSE(c.notImplemented) << c.key;
            EXPECT_STREQ(e.what(), c.message) << c.key;
        }
        // A failed split leaves both outputs as they were.
        EXPECT_EQ(host, "unchanged") << c.key;
        EXPECT_EQ(port, 7) << c.key;
    }
}

TEST(SortListInfo, ResolveHostAddressStripsBracketsAndLengths) {
    // While this is false, names go to the system resolver, as the localhost case relies on.
    CProxyGlobals::SetQXDNSRefer(false);
    struct {
        const char* host;
        const char* after;
        int kind;
        const char* address;
        int prefix;
    } const cases[] = {
        {"[::1]", "::1", CAddr::kKindIPv6, "::1", 128},
        {"[2001:db8::]/32", "2001:db8::", CAddr::kKindIPv6, "2001:db8::", 32},
        {"10.0.0.0/8", "10.0.0.0", CAddr::kKindIPv4, "10.0.0.0", 8},
        {"127.0.0.1", "127.0.0.1", CAddr::kKindIPv4, "127.0.0.1", 32},
        {"localhost", "localhost", 0, "", 0},  // resolved by the system: IPv4 or IPv6
        {"no-such-host.invalid", "no-such-host.invalid", -1, "", 0},
        {"", "", -1, "", 0},
    };
    for (const auto& c : cases) {
        std::string host = c.host;
        // ResolveHostAddress edits host in place, dropping brackets and any /length, and returns
        // the address with that prefix length or, without one, the full width; kind 0 accepts
        // either family for localhost, and -1 expects a null result.
        const auto addr = CSortListInfo::ResolveHostAddress(host);
        EXPECT_EQ(host, c.after) << c.host;
        if (c.kind == -1) {
            EXPECT_EQ(addr, nullptr) << c.host;
            continue;
        }
        ASSERT_NE(addr, nullptr) << c.host;
        if (c.kind == 0) {
            EXPECT_TRUE(addr->ToString() == "127.0.0.1" || addr->ToString() == "::1")
                << addr->ToString();
            continue;
        }
        EXPECT_EQ(addr->GetKind(), c.kind) << c.host;
        EXPECT_EQ(addr->ToString(), c.address) << c.host;
        EXPECT_EQ(addr->GetPrefixLength(), c.prefix) << c.host;
    }
    // On the overlay, literals still need no lookup; names need a joined node.
    CProxyGlobals::SetQXDNSRefer(true);
    std::string literal = "[::1]";
    EXPECT_NE(CSortListInfo::ResolveHostAddress(literal), nullptr);
    std::string name = "localhost";
    EXPECT_EQ(CSortListInfo::ResolveHostAddress(name), nullptr) << "no overlay joined";
}

}  // namespace
