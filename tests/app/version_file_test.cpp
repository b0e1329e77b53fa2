/*
 * Tests the configuration classes on real files in temporary folders. It covers CVersionFile
 * loading, value lookup and Shift_JIS decoding, CXMLConfigFile saving and indenting, and
 * CConfigFile error codes. Table rows each use a fresh folder and a fresh object, so no row sees
 * another's file or state. Error values are compared as exact numbers.
 */
#include "config/version_file.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "config/xml_element.h"
#include "platform/code_page.h"
#include "temp_dir.h"

namespace {

using Version = std::array<std::int32_t, 4>;

// The declaration saved files start with; CConfigFile::WriteAll adds it itself, as ErrorCodes
// shows.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"Shift_JIS\" ?>";

// Wraps child elements in a Config root with CRLF line ends.
std::string Wrap(const std::string& children) {
    return kDeclaration + "\r\n<Config>" + children + "</Config>\r\n";
}

struct LoadCase {
    const char* name;
    bool write;  // false: the file does not exist
    std::string content;
    bool loaded;
    std::uint32_t error;
    // Expected parts after Load, checked whether or not Load succeeded.
    Version version;
    bool isInstall;
    std::string supportTel;
};

// The rows pin the parsing rules. Leading blanks are skipped, a non-numeric part reads as 0, parts
// past the fourth are dropped, signs are kept, and three parts fail, leaving {-1, 2, 0, 0}. A
// padded true counts for IsInstall but TRUE does not. The first of repeated elements wins, text of
// child elements is joined, and element names are case-sensitive. The root name, attributes and
// the declared encoding make no difference.
TEST(VersionFile, LoadCases) {
    const LoadCase cases[] = {
        {"missing file", false, "", false, 0x80070002u, {0, 0, 0, 0}, false, ""},
        {"empty file", true, "", false, 0x87020000u, {0, 0, 0, 0}, false, ""},
        {"not xml", true, "this is not xml", false, 0x87020000u, {-1, 0, 0, 0}, false, ""},
        {"cut off xml",
         true,
         "<Config><VersionInfo>1.2.3.4</VersionInfo><Sup",
         false,
         0x87020000u,
         {-1, 0, 0, 0},
         false,
         ""},
        {"four parts",
         true,
         Wrap("<VersionInfo>1.2.0.0</VersionInfo>"),
         true,
         0,
         {1, 2, 0, 0},
         false,
         ""},
        {"three parts",
         true,
         Wrap("<VersionInfo>1.2.0</VersionInfo>"),
         false,
         0x87020000u,
         {-1, 2, 0, 0},
         false,
         ""},
        {"letters and a leading space",
         true,
         Wrap("<VersionInfo> 7.x.3.9</VersionInfo>"),
         true,
         0,
         {7, 0, 3, 9},
         false,
         ""},
        {"five parts",
         true,
         Wrap("<VersionInfo>1.2.3.4.5</VersionInfo>"),
         true,
         0,
         {1, 2, 3, 4},
         false,
         ""},
        {"signs",
         true,
         Wrap("<VersionInfo>-1.+2.3.4</VersionInfo>"),
         true,
         0,
         {-1, 2, 3, 4},
         false,
         ""},
        {"install padded",
         true,
         Wrap("<VersionInfo>1.0.0.0</VersionInfo><IsInstall> \ttrue\r\n</IsInstall>"),
         true,
         0,
         {1, 0, 0, 0},
         true,
         ""},
        {"install capitals",
         true,
         Wrap("<VersionInfo>1.0.0.0</VersionInfo><IsInstall>TRUE</IsInstall>"),
         true,
         0,
         {1, 0, 0, 0},
         false,
         ""},
        {"first of two wins",
         true,
         Wrap("<VersionInfo>1.0.0.0</VersionInfo><SupportTEL>111</SupportTEL>"
              "<SupportTEL>222</SupportTEL>"),
         true,
         0,
         {1, 0, 0, 0},
         false,
         "111"},
        {"text of child elements",
         true,
         Wrap("<VersionInfo>1.0.0.0</VersionInfo><SupportTEL>0120<b>-12</b>-345</SupportTEL>"),
         true,
         0,
         {1, 0, 0, 0},
         false,
         "0120-12-345"},
        {"names are case-sensitive",
         true,
         Wrap("<VersionInfo>1.0.0.0</VersionInfo><supporttel>111</supporttel>"),
         true,
         0,
         {1, 0, 0, 0},
         false,
         ""},
        {"attributes ignored, other root name",
         true,
         "<Other a=\"1\"><VersionInfo b=\"2\">3.4.5.6</VersionInfo></Other>",
         true,
         0,
         {3, 4, 5, 6},
         false,
         ""},
        {"declaration encoding ignored",
         true,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Config><VersionInfo>2.0.0.1</VersionInfo>"
         "</Config>",
         true,
         0,
         {2, 0, 0, 1},
         false,
         ""},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        AppTest::CTempDir dir;
        if (c.write) {
            ASSERT_TRUE(dir.Write("config.xml", c.content));
        }
        CVersionFile file;
        file.SetPath(dir.File("config.xml"));
        EXPECT_EQ(file.Load(), c.loaded);
        EXPECT_EQ(file.GetError(), c.error);
        // Checked after a failed Load too: a missing or empty file leaves the version at zeros,
        // while unparsable text sets the first part to -1.
        EXPECT_EQ(file.GetVersion(), c.version);
        EXPECT_EQ(file.GetIsInstall(), c.isInstall);
        EXPECT_EQ(file.GetSupportTEL(), c.supportTel);
    }
}

TEST(VersionFile, ReadsEveryValueAndAddsMissingElements) {
    AppTest::CTempDir dir;
    ASSERT_TRUE(
        dir.Write("config.xml",
                  Wrap("<VersionFileURI>http://u/v.xml</VersionFileURI>"
                       "<UpdateWebServerURL>https://u/new</UpdateWebServerURL>"
                       "<BrokerURI>https://broker.example:8443/qx</BrokerURI>"
                       "<VersionInfo>1.2.3.4</VersionInfo><SupportMobileTEL>0570</SupportMobileTEL>"
                       "<BrokerPassword>0123456789abcdef0123456789ABCDEF</BrokerPassword>")));
    CVersionFile file;
    file.SetPath(dir.File("config.xml"));
    ASSERT_TRUE(file.Load());
    EXPECT_EQ(file.GetVersionFileURI(), "http://u/v.xml");
    EXPECT_EQ(file.GetUpdateWebServerURL(), "https://u/new");
    EXPECT_EQ(file.GetBrokerURI(), "https://broker.example:8443/qx");
    // The host is what lies between "//" and the next slash, the port included.
    EXPECT_EQ(file.GetBrokerHost(), "broker.example:8443");
    EXPECT_EQ(file.GetVersionInfo(), "1.2.3.4");
    EXPECT_EQ(file.GetFirewallFaqURL(), "");
    EXPECT_EQ(file.GetSupportMobileTEL(), "0570");
    EXPECT_EQ(file.GetBrokerPassword(), "0123456789abcdef0123456789ABCDEF");
    // Every lookup that found nothing left an empty element behind.
    EXPECT_NE(file.GetRoot()->GetXml().find("<FirewallFaqURL></FirewallFaqURL>"),
              std::string::npos);

    // A second file replaces only what it says.
    ASSERT_TRUE(dir.Write("second.xml", Wrap("<VersionInfo>9.9.9.9</VersionInfo>"
                                             "<SupportMobileTEL></SupportMobileTEL>")));
    // A second file loaded into the same object overrides values, but an empty element keeps the
    // earlier value, as SupportMobileTEL shows.
    file.SetPath(dir.File("second.xml"));
    ASSERT_TRUE(file.Load());
    EXPECT_EQ(file.GetVersion(), (Version{9, 9, 9, 9}));
    EXPECT_EQ(file.GetSupportMobileTEL(), "0570");
    EXPECT_EQ(file.GetVersionFileURI(), "http://u/v.xml");
}

// A URI without "//", or "//" alone, gives an empty host. Load's result is ignored here since only
// the host is checked.
TEST(VersionFile, BrokerHost) {
    const struct {
        const char* uri;
        const char* host;
    } cases[] = {
        {"https://broker.example/qx/path", "broker.example"},
        {"https://broker.example", "broker.example"},
        {"https://broker.example:8443/", "broker.example:8443"},
        {"//", ""},
        {"//host", "host"},
        {"broker.example", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        AppTest::CTempDir dir;
        ASSERT_TRUE(
            dir.Write("config.xml", Wrap(std::string("<BrokerURI>") + c.uri +
                                         "</BrokerURI><VersionInfo>1.0.0.0</VersionInfo>")));
        CVersionFile file;
        file.SetPath(dir.File("config.xml"));
        file.Load();
        EXPECT_EQ(file.GetBrokerHost(), c.host);
    }
}

TEST(VersionFile, JapaneseTextIsReadFromShiftJis) {
    AppTest::CTempDir dir;
    const std::string tel = "お客様窓口 0120-000-000";
    // The file is written as CP932 bytes, and the getter must give the original UTF-8 text back.
    ASSERT_TRUE(dir.Write("config.xml",
                          Vireo::Platform::Utf8ToCp932(Wrap("<VersionInfo>1.0.0.0</VersionInfo>"
                                                            "<SupportTEL>" +
                                                            tel + "</SupportTEL>"))));
    CVersionFile file;
    file.SetPath(dir.File("config.xml"));
    ASSERT_TRUE(file.Load());
    EXPECT_EQ(file.GetSupportTEL(), tel);
}

/// A configuration that writes its values into the tree, so Save has something of its own to
/// write.
class CWritingConfig final : public CXMLConfigFile {
public:
    bool ReadValues() override { return true; }
    // Fails as soon as a name yields no element or its text cannot be set;
    // SaveWithoutLoadMakesConfigRoot uses this with an empty name.
    bool WriteValues() override {
        for (const auto& [name, value] : values) {
            auto element = GetRoot()->GetChild(name);
            if (!element || !element->SetText(value)) return false;
        }
        return true;
    }
    std::string GetRootName() const override { return "Config"; }
    std::vector<std::pair<std::string, std::string>> values;
};

TEST(XmlConfigFile, SaveThenLoadKeepsJapaneseInShiftJis) {
    AppTest::CTempDir dir;
    CWritingConfig config;
    config.SetPath(dir.File("config.xml"));
    config.values = {{"VersionInfo", "1.2.3.4"},
                     {"SupportTEL", "サポート窓口 ０１２０"},
                     {"FirewallFaqURL", "https://example.jp/faq?a=1&b=<2>"}};
    // On failure the error is printed in hex, the form the codes take in these tests.
    ASSERT_TRUE(config.Save()) << std::hex << config.GetError();
    EXPECT_EQ(config.GetError(), 0u);

    // Expected bytes: the declaration, a tab per level and CRLF after each line, and the Japanese
    // text in Shift_JIS rather than UTF-8. The &, < and > in the URL are escaped as entities.
    const std::string expected =
        kDeclaration +
        "\r\n<Config>\r\n\t<VersionInfo>1.2.3.4</VersionInfo>\r\n"
        "\t<SupportTEL>\x83\x54\x83\x7C\x81\x5B\x83\x67\x91\x8B\x8C\xFB "
        "\x82\x4F\x82\x50\x82\x51\x82\x4F</SupportTEL>\r\n"
        "\t<FirewallFaqURL>https://example.jp/faq?a=1&amp;b=&lt;2&gt;</FirewallFaqURL>\r\n"
        "</Config>\r\n";
    EXPECT_EQ(dir.Read("config.xml"), expected);

    // Loading the saved file back must give the same text, with entities and Shift_JIS undone.
    CVersionFile file;
    file.SetPath(dir.File("config.xml"));
    ASSERT_TRUE(file.Load());
    EXPECT_EQ(file.GetSupportTEL(), "サポート窓口 ０１２０");
    EXPECT_EQ(file.GetFirewallFaqURL(), "https://example.jp/faq?a=1&b=<2>");
    EXPECT_EQ(file.GetVersion(), (Version{1, 2, 3, 4}));
}

TEST(XmlConfigFile, IndentLayout) {
    // The rows expect a CRLF before and after every tag line and a tab for each level of nesting.
    // White space between tags is dropped, and neither the declaration nor a self-closing tag
    // deepens the lines after it. Text without tags only gains a CRLF.
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"nested with text", "<Config><A>1</A><B><C>x</C><D></D></B></Config>",
         "\r\n<Config>\r\n\t<A>1</A>\r\n\t<B>\r\n\t\t<C>x</C>\r\n\t\t<D></D>\r\n\t</B>\r\n"
         "</Config>\r\n"},
        {"white space between tags replaced", "  <Config>\n  <A>1</A>\n</Config>\r\n",
         "\r\n<Config>\r\n\t<A>1</A>\r\n</Config>\r\n"},
        {"declaration does not deepen", "<?xml version=\"1.0\"?><Config><A>1</A></Config>",
         "\r\n<?xml version=\"1.0\"?>\r\n<Config>\r\n\t<A>1</A>\r\n</Config>\r\n"},
        // Mended: a self-closing tag used to deepen every line after it.
        {"self-closing tag", "<Config><A/><B>2</B></Config>",
         "\r\n<Config>\r\n\t<A/>\r\n\t<B>2</B>\r\n</Config>\r\n"},
        {"no tags", "text", "text\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CXMLConfigFile::IndentXml(c.in), c.out);
    }
}

TEST(ConfigFile, ErrorCodes) {
    AppTest::CTempDir dir;
    // With no path, Open fails with one code; reading or writing a file that was never opened
    // gives a second code.
    CConfigFile file;
    EXPECT_FALSE(file.Open(CConfigFile::kModeRead));
    EXPECT_EQ(file.GetError(), 0x87020001u);
    EXPECT_FALSE(file.ReadAll());
    EXPECT_EQ(file.GetError(), 0x87020002u);
    EXPECT_FALSE(file.WriteAll());
    EXPECT_EQ(file.GetError(), 0x87020002u);

    file.SetPath(dir.File("out.xml"));
    ASSERT_TRUE(file.Open(CConfigFile::kModeWrite));
    // Open for writing succeeds, but writing before SetData gives a third code.
    EXPECT_FALSE(file.WriteAll());
    EXPECT_EQ(file.GetError(), 0x87020003u);
    ASSERT_TRUE(file.SetData("<a>b</a>", 8));
    EXPECT_TRUE(file.WriteAll());
    file.Close();
    // WriteAll puts the declaration before the data with no line break between them.
    EXPECT_EQ(dir.Read("out.xml"), kDeclaration + "<a>b</a>");

    // A folder cannot be opened for writing: the system's error number, EISDIR (21).
    file.SetPath(dir.Path());
    EXPECT_FALSE(file.Open(CConfigFile::kModeWrite));
    EXPECT_EQ(file.GetError(), 0x80070000u + 21u);

    // A zero byte ends the text that is parsed.
    ASSERT_TRUE(dir.Write(
        "zero.xml", Wrap("<VersionInfo>1.2.3.4</VersionInfo>") + std::string(1, '\0') + "junk"));
    CVersionFile version;
    version.SetPath(dir.File("zero.xml"));
    EXPECT_TRUE(version.Load());
}

TEST(XmlConfigFile, SaveWithoutLoadMakesConfigRoot) {
    AppTest::CTempDir dir;
    CVersionFile file;
    file.SetPath(dir.File("new.xml"));
    // Without a Load there is no tree, yet Save still writes an empty Config root.
    ASSERT_TRUE(file.Save());
    EXPECT_EQ(dir.Read("new.xml"), kDeclaration + "\r\n<Config></Config>\r\n");

    CWritingConfig failing;
    failing.SetPath(dir.File("other.xml"));
    failing.values = {{"", "x"}};
    // The empty element name makes WriteValues fail, and Save reports the same code that a failed
    // Load gives.
    EXPECT_FALSE(failing.Save());
    EXPECT_EQ(failing.GetError(), 0x87020000u);
}

}  // namespace
