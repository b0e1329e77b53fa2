// clang-format off
#include "http/route_list_cipher.h"
// clang-format on

// The reference below is OpenSSL's own Blowfish CFB-64 routine, deprecated in OpenSSL 3 but
// still the definition of the file format.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/blowfish.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "http/sort_list_info.h"
#include "loopback_io.h"
#include "util/addr.h"

namespace {

using Tqmr::QX::Proxy::CRouteListCipher;
using Tqmr::QX::Proxy::CSortListInfo;
using Tqmr::Util::CAddr;
using Vireo::Test::ChildProcess;
using Bytes = std::vector<std::uint8_t>;

// An eleven-digit key, the form IsValidKey accepts; the tool's key file, standard input and the
// reference routine all use this same key.
const char kKey[] = "31415926535";

// Expected bytes straight from OpenSSL's BF_cfb64_encrypt. CFB-64 works as a stream, so the output
// is exactly as long as the input, with no padding: 7 bytes in gives 7 bytes out. direction is
// BF_ENCRYPT or BF_DECRYPT.
Bytes ReferenceCfb64(const std::string& key, const Bytes& in, int direction) {
    BF_KEY schedule;
    BF_set_key(&schedule, static_cast<int>(key.size()),
               reinterpret_cast<const unsigned char*>(key.data()));
    // BF_cfb64_encrypt updates iv and num in place, so they are fresh locals on each call and
    // every call starts from the same state.
    unsigned char iv[8] = {};
    int num = 0;
    Bytes out(in.size());
    BF_cfb64_encrypt(in.data(), out.data(), static_cast<long>(in.size()), &schedule, iv, &num,
                     direction);
    return out;
}

// Deterministic data from the seed, keeping only the low 8 bits of each draw, so a failing size
// reproduces with the same bytes.
Bytes RandomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(size);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    return b;
}

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector.
Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The sizes sit around Blowfish's 8-byte block. 0, 1, 7, 8 and 9 cover empty, partial, exact and
// one-past-a-block inputs, and 65537 spans many blocks plus one byte. The seed size+1 gives each
// size its own data.
TEST(RouteListCipher, MatchesBlowfishCfb64OfOpenSsl) {
    for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 64u, 1000u, 65537u}) {
        const Bytes plain = RandomBytes(size, static_cast<std::uint32_t>(size) + 1);
        Bytes cipher;
        ASSERT_TRUE(CRouteListCipher::Encipher(kKey, plain, cipher)) << size;
        EXPECT_EQ(cipher, ReferenceCfb64(kKey, plain, BF_ENCRYPT)) << size;
        Bytes back;
        // Decipher is fed the reference ciphertext rather than Encipher's output, so each
        // direction is checked against OpenSSL on its own.
        ASSERT_TRUE(CRouteListCipher::Decipher(kKey, ReferenceCfb64(kKey, plain, BF_ENCRYPT), back))
            << size;
        EXPECT_EQ(back, plain) << size;
    }
    // Another key gives other bytes.
    const Bytes plain = RandomBytes(100, 7);
    Bytes a, b;
    ASSERT_TRUE(CRouteListCipher::Encipher(kKey, plain, a));
    ASSERT_TRUE(CRouteListCipher::Encipher("31415926536", plain, b));
    EXPECT_NE(a, b);
}

TEST(RouteListCipher, KeyMustBeElevenDigits) {
    // Each key is refused: empty, ten digits, twelve digits, a letter, a space, a sign.
    for (const char* key :
         {"", "3141592653", "314159265358", "3141592653a", "31415 26535", "-3141592653"}) {
        EXPECT_FALSE(CRouteListCipher::IsValidKey(key)) << key;
        // out starts with one element, so the empty() check shows a refused Encipher clears the
        // output.
        Bytes out{1};
        EXPECT_FALSE(CRouteListCipher::Encipher(key, Bytes{1, 2, 3}, out)) << key;
        EXPECT_TRUE(out.empty()) << key;
    }
    EXPECT_TRUE(CRouteListCipher::IsValidKey("00000000000"));
}

/// The command-line tool a provider uses to make the list files.
class RoutesTool : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = RelayTest::MakeTempDir();
        WriteText(Path("key"), std::string(kKey) + "\n");
    }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    // Runs the tool with args after its path, feeds input on standard input and sends its output
    // to tool.log.
    int Run(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> argv{CORVANE_ROUTES};
        argv.insert(argv.end(), args.begin(), args.end());
        return ChildProcess::Run(argv, input, Path("tool.log"));
    }

    std::string m_dir;
};

TEST_F(RoutesTool, EncipheredFilesLoadBackToTheSameTrees) {
    const std::string overlay =
        "10.0.0.0/8\r\n10.1.0.0/16\r\n172.16.0.0/12\r\n2001:db8::/32\r\n203.0.113.9\r\n";
    const std::string direct = "10.20.0.0/16\r\n2001:db8:5::/48\r\n";
    WriteText(Path("virtual.txt"), overlay);
    WriteText(Path("reality.txt"), direct);
    ASSERT_EQ(
        Run({"encipher", "--key-file", Path("key"), Path("virtual.txt"), Path("Virtual.list")}), 0)
        << RelayTest::ReadFile(Path("tool.log"));
    // The key from standard input.
    ASSERT_EQ(Run({"encipher", Path("reality.txt"), Path("Reality.list")}, kKey), 0)
        << RelayTest::ReadFile(Path("tool.log"));
    // The file must equal the bare CFB-64 of the text, so the list format has no header or
    // trailer.
    const Bytes cipher = ReadBytes(Path("Virtual.list"));
    EXPECT_EQ(cipher, ReferenceCfb64(kKey, Bytes(overlay.begin(), overlay.end()), BF_ENCRYPT));

    CSortListInfo loaded;
    loaded.LoadListFiles(Path("Virtual.list"), Path("Reality.list"), kKey);

    // The same lines inserted straight from the plain text.
    const auto plainTree = [](const std::string& text, int kind) {
        auto tree = std::make_unique<CSortListInfo::PrefixNode>();
        std::string::size_type start = 0;
        while (start < text.size()) {
            const auto end = text.find("\r\n", start);
            std::string line = text.substr(start, end - start);
            start = end + 2;
            auto prefix = CSortListInfo::ResolveHostAddress(line);
            // Only prefixes of the wanted family go in, so one text feeds both its v4 and its v6
            // tree.
            if (prefix && prefix->GetKind() == kind) CSortListInfo::InsertPrefix(*tree, prefix);
        }
        return CSortListInfo::ListPrefixes(*tree);
    };
    using Tree = CSortListInfo::Tree;
    const struct {
        Tree tree;
        const std::string& text;
        int kind;
    } trees[] = {
        {Tree::VirtualV4, overlay, CAddr::kKindIPv4},
        {Tree::VirtualV6, overlay, CAddr::kKindIPv6},
        {Tree::RealityV4, direct, CAddr::kKindIPv4},
        {Tree::RealityV6, direct, CAddr::kKindIPv6},
    };
    for (const auto& t : trees) {
        const auto want = plainTree(t.text, t.kind);
        // Guards against two empty lists comparing equal.
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(CSortListInfo::ListPrefixes(loaded.GetTree(t.tree)), want)
            << static_cast<int>(t.tree);
    }
    EXPECT_EQ(CSortListInfo::ListPrefixes(loaded.GetTree(Tree::VirtualV4)),
              (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "203.0.113.9/32"}));

    // And the tool deciphers them back to the very bytes.
    ASSERT_EQ(
        Run({"decipher", "--key-file", Path("key"), Path("Virtual.list"), Path("virtual.back")}),
        0);
    EXPECT_EQ(RelayTest::ReadFile(Path("virtual.back")), overlay);
}

TEST_F(RoutesTool, RefusesBadKeysAndArgumentsWithoutEchoingTheKey) {
    WriteText(Path("plain.txt"), "10.0.0.0/8\r\n");
    WriteText(Path("badkey"), "12345678901x\n");
    // Exit 1 covers a bad key file, a four-digit key on standard input, a missing key file and a
    // missing input. Exit 2 covers "-" as input, an unknown command, --key-file without a value
    // and no arguments at all.
    struct {
        std::vector<std::string> args;
        std::string input;
        int exitCode;
    } const cases[] = {
        {{"encipher", "--key-file", Path("badkey"), Path("plain.txt"), Path("out")}, "", 1},
        {{"encipher", Path("plain.txt"), Path("out")}, "9876", 1},
        {{"encipher", "--key-file", Path("nokey"), Path("plain.txt"), Path("out")}, "", 1},
        {{"encipher", "--key-file", Path("key"), Path("missing.txt"), Path("out")}, "", 1},
        {{"encipher", "-", Path("out")}, kKey, 2},
        {{"shuffle", Path("plain.txt"), Path("out")}, kKey, 2},
        {{"encipher", "--key-file"}, "", 2},
        {{}, "", 2},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& a : c.args) trace += " " + a;
        EXPECT_EQ(Run(c.args, c.input), c.exitCode) << trace;
        // No earlier step makes "out", so a file here would come from this case.
        EXPECT_FALSE(std::ifstream(Path("out")).is_open()) << trace << ": no output expected";
    }
    // Every run writes to this same log path, and it must hold neither rejected key.
    const std::string log = RelayTest::ReadFile(Path("tool.log"));
    EXPECT_EQ(log.find("12345678901"), std::string::npos) << log;
    EXPECT_EQ(log.find("9876"), std::string::npos) << log;
}

}  // namespace
