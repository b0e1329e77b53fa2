/*
 * Tests CUpdateCheck against real local nginx servers. One suite-wide temporary folder holds the
 * test PKI and a www folder served by both a plain and a TLS server. Each test writes a local
 * config.xml into its own folder naming a version file on one of those servers, then runs the
 * check or UpdateCheckThread. Recording doubles stand in for the browser and the wizard, so tests
 * assert which pages were opened and in what order the wizard was called.
 */
#include "checks/update_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "checks/update_check_report.h"
#include "nginx_server.h"
#include "platform/page_opener.h"
#include "server_process.h"
#include "temp_dir.h"
#include "test_pki.h"

namespace {

using AppTest::CNginxServer;
using AppTest::CServerProcess;
using AppTest::CTempDir;
using AppTest::CTestPki;

/// Stands for the browser: keeps every address it was asked to open.
class CRecordingOpener final : public Vireo::Platform::CPageOpener {
public:
    // Reports success every time, so any page not opened was held back before Launch.
    bool Launch(const std::string& url) override {
        opened.push_back(url);
        return true;
    }
    std::vector<std::string> opened;
};

/// Keeps what the thread told the wizard, in order.
class CRecordingWizard final : public IUpdateCheckReport {
public:
    // Logs "error" whatever `isError` is; the success tests expect this entry as well, with
    // `error` left false.
    void SetError(bool isError, const std::string& text) override {
        error = isError;
        errorText = text;
        calls.push_back("error");
    }
    void Checked() override { calls.push_back("checked"); }
    void Failed() override { calls.push_back("failed"); }
    void EndWizard() override { calls.push_back("end"); }

    bool error = false;
    std::string errorText;
    std::vector<std::string> calls;
};

// Builds a config.xml with CRLF line ends, tab indents and a fixed BrokerURI, which the settings
// test expects to survive in the local copy.
std::string ConfigXml(const std::string& versionFileUri, const std::string& version,
                      const std::string& updatePage = "") {
    return "<?xml version=\"1.0\" encoding=\"Shift_JIS\" ?>\r\n<Config>\r\n"
           "\t<VersionFileURI>" +
           versionFileUri +
           "</VersionFileURI>\r\n"
           "\t<UpdateWebServerURL>" +
           updatePage +
           "</UpdateWebServerURL>\r\n"
           "\t<VersionInfo>" +
           version +
           "</VersionInfo>\r\n"
           "\t<BrokerURI>https://broker.example:8443/</BrokerURI>\r\n</Config>\r\n";
}

class UpdateCheckTest : public ::testing::Test {
protected:
    // Runs once for the suite, and the PKI is made before the TLS server that is given its
    // certificate and key. Both servers answer /down with 503 and /forbidden with 403.
    static void SetUpTestSuite() {
        s_serverDir = std::make_unique<CTempDir>();
        s_pki = std::make_unique<CTestPki>(s_serverDir->Path(), "update");
        ASSERT_TRUE(s_pki->Ok()) << "openssl could not make certificates";
        const std::string locations =
            "    location = /down { return 503; }\n"
            "    location = /forbidden { return 403; }\n";
        s_http = std::make_unique<CNginxServer>(*s_serverDir, locations);
        ASSERT_TRUE(s_http->Start()) << s_http->Failure();
        s_https = std::make_unique<CNginxServer>(*s_serverDir, locations, s_pki->CertFile(),
                                                 s_pki->KeyFile());
        ASSERT_TRUE(s_https->Start()) << s_https->Failure();
    }
    // Servers are released before s_serverDir, which they refer to and whose folder their nginx
    // processes use.
    static void TearDownTestSuite() {
        s_https.reset();
        s_http.reset();
        s_pki.reset();
        s_serverDir.reset();
    }

    /// A check whose folder holds a local config.xml naming `uri` with `version`.
    std::unique_ptr<CUpdateCheck> MakeCheck(const std::string& uri, const std::string& version) {
        auto check = std::make_unique<CUpdateCheck>();
        check->directory = m_dir.Path();
        // Trusting the test CA lets MakeCheck's checks accept the TLS server; tests that build
        // CUpdateCheck directly leave caBundle unset.
        check->caBundle = s_pki->CaFile();
        EXPECT_TRUE(m_dir.Write("config.xml", ConfigXml(uri, version)));
        return check;
    }

    /// Serves `content` as a new version file and returns its address.
    std::string Serve(const std::string& content) {
        // A new name for each call keeps every case's file apart from earlier ones; the address is
        // always on the plain http server.
        const std::string name = "version" + std::to_string(++s_served) + ".xml";
        EXPECT_TRUE(s_serverDir->Write("www/" + name, content));
        return s_http->Base() + "/" + name;
    }

    void SetUp() override {
        m_opener = std::make_shared<CRecordingOpener>();
        m_previousOpener = Vireo::Platform::SetPageOpener(m_opener);
    }
    void TearDown() override { Vireo::Platform::SetPageOpener(m_previousOpener); }

    // True when config.xml.new remains in the check's folder; every finished run here expects it
    // gone.
    bool DownloadLeftOver() const {
        return ::access(m_dir.File("config.xml.new").c_str(), F_OK) == 0;
    }

    static std::unique_ptr<CTempDir> s_serverDir;
    static std::unique_ptr<CTestPki> s_pki;
    static std::unique_ptr<CNginxServer> s_http;
    static std::unique_ptr<CNginxServer> s_https;
    static int s_served;
    CTempDir m_dir;
    std::shared_ptr<CRecordingOpener> m_opener;
    std::shared_ptr<Vireo::Platform::CPageOpener> m_previousOpener;
};

std::unique_ptr<CTempDir> UpdateCheckTest::s_serverDir;
std::unique_ptr<CTestPki> UpdateCheckTest::s_pki;
std::unique_ptr<CNginxServer> UpdateCheckTest::s_http;
std::unique_ptr<CNginxServer> UpdateCheckTest::s_https;
int UpdateCheckTest::s_served = 0;

// The table pins 500 and 503 to the server-down text and 400 and 404 to the server-settings text,
// both with the status appended. It pins 399, 0 and -1 to the network-failure text.
TEST(UpdateCheckText, StatusChoosesTheText) {
    const struct {
        int status;
        const char* text;
    } cases[] = {
        {503, "システムエラー：サーバがダウンしています(503)"},
        {500, "システムエラー：サーバがダウンしています(500)"},
        {404, "システムエラー：サーバの設定に不備があります(404)"},
        {400, "システムエラー：サーバの設定に不備があります(400)"},
        {399, "ネットワークとの接続に失敗しました"},
        {0, "ネットワークとの接続に失敗しました"},
        {-1, "ネットワークとの接続に失敗しました"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CUpdateCheck::ErrorText(c.status), c.text) << c.status;
    }
}

TEST_F(UpdateCheckTest, VersionsAreComparedPartByPart) {
    const struct {
        const char* name;
        const char* local;
        std::string served;
        bool before;
        bool after;
    } cases[] = {
        {"last part higher", "1.2.0.0", ConfigXml("", "1.2.0.1"), false, true},
        {"first differing part decides", "1.3.0.0", ConfigXml("", "1.2.9.9"), false, false},
        {"equal versions", "1.2.0.0", ConfigXml("", "1.2.0.0"), false, false},
        {"equal versions keep an earlier finding", "1.2.0.0", ConfigXml("", "1.2.0.0"), true, true},
        {"parts compare as numbers", "1.2.0.9", ConfigXml("", "1.2.0.10"), false, true},
        {"signed parts", "1.-1.0.0", ConfigXml("", "1.0.0.0"), false, true},
        {"local version unreadable", "1.x", ConfigXml("", "0.0.0.1"), false, true},
        {"downloaded file not a configuration", "1.2.0.0", "not xml at all", false, false},
        {"downloaded version unreadable, local lower", "-2.0.0.0", ConfigXml("", "1.2"), false,
         true},
    };
    for (const auto& c : cases) {
        auto check = MakeCheck(Serve(c.served), c.local);
        check->updateAvailable = c.before;
        EXPECT_TRUE(check->Run()) << c.name;
        EXPECT_EQ(check->statusCode, 200) << c.name;
        EXPECT_EQ(check->updateAvailable, c.after) << c.name;
        EXPECT_FALSE(DownloadLeftOver()) << c.name << ": config.xml.new must be gone";
    }
}

TEST_F(UpdateCheckTest, DownloadedSettingsReplaceTheLocalOnes) {
    const std::string served =
        "<Config><VersionInfo>2.0.0.0</VersionInfo><BrokerURI>https://b.example/</BrokerURI>"
        "<SupportTEL>0120-000-000</SupportTEL></Config>";
    auto check = MakeCheck(Serve(served), "1.0.0.0");
    ASSERT_TRUE(check->Run());
    // `downloaded` holds the served file's values, while `local` keeps the BrokerURI from the
    // local config.xml.
    EXPECT_EQ(check->downloaded.GetBrokerURI(), "https://b.example/");
    EXPECT_EQ(check->downloaded.GetSupportTEL(), "0120-000-000");
    EXPECT_EQ(check->local.GetBrokerURI(), "https://broker.example:8443/");
}

TEST_F(UpdateCheckTest, FailedChecksReportTheirText) {
    // Just released by the kernel, so nothing is expected to listen there.
    const unsigned short closedPort = CServerProcess::FreeLoopbackPort();
    // The TLS row fails with -1 because these checks are built without caBundle, so the test CA is
    // not trusted; the last row writes no config.xml at all.
    const struct {
        const char* name;
        std::string uri;
        bool localFile;
        int status;
        const char* text;
    } cases[] = {
        {"not found", s_http->Base() + "/missing.xml", true, 404,
         "システムエラー：サーバの設定に不備があります(404)"},
        {"forbidden", s_http->Base() + "/forbidden", true, 403,
         "システムエラー：サーバの設定に不備があります(403)"},
        {"server down", s_http->Base() + "/down", true, 503,
         "システムエラー：サーバがダウンしています(503)"},
        {"no server", "http://127.0.0.1:" + std::to_string(closedPort) + "/v.xml", true, -1,
         "ネットワークとの接続に失敗しました"},
        {"untrusted certificate", s_https->Base() + "/v.xml", true, -1,
         "ネットワークとの接続に失敗しました"},
        {"no local config.xml", "", false, -1, "ネットワークとの接続に失敗しました"},
    };
    for (const auto& c : cases) {
        // A folder for each case, so a config.xml from one case never reaches the next.
        CTempDir folder;
        CUpdateCheck check;
        check.directory = folder.Path();
        if (c.localFile) {
            ASSERT_TRUE(folder.Write("config.xml", ConfigXml(c.uri, "1.0.0.0")));
        }
        CRecordingWizard wizard;
        UpdateCheckThread(wizard, check);
        EXPECT_EQ(check.statusCode, c.status) << c.name;
        EXPECT_TRUE(wizard.error) << c.name;
        EXPECT_EQ(wizard.errorText, c.text) << c.name;
        // Every failing case reports the error, then failed, without ending the wizard.
        EXPECT_EQ(wizard.calls, (std::vector<std::string>{"error", "failed"})) << c.name;
        EXPECT_TRUE(m_opener->opened.empty()) << c.name;
        EXPECT_EQ(::access(folder.File("config.xml.new").c_str(), F_OK), -1) << c.name;
    }
}

TEST_F(UpdateCheckTest, NewerVersionOpensOnlyWebPages) {
    const struct {
        const char* name;
        const char* page;
        bool opens;
    } cases[] = {
        {"https page", "https://update.example/vireo/", true},
        {"http page", "http://update.example/vireo/", true},
        {"file address", "file:///etc/passwd", false},
        {"script address", "javascript:alert(1)", false},
        {"program path", "/usr/bin/xterm", false},
        {"empty address", "", false},
    };
    for (const auto& c : cases) {
        auto check = MakeCheck(Serve(ConfigXml("", "9.0.0.0", c.page)), "1.0.0.0");
        CRecordingWizard wizard;
        m_opener->opened.clear();
        UpdateCheckThread(wizard, *check);
        const auto& opened = m_opener->opened;
        EXPECT_TRUE(check->updateAvailable) << c.name;
        if (c.opens) {
            // A web page is opened once, and the wizard gets a cleared error, then end, then
            // checked.
            EXPECT_EQ(opened, std::vector<std::string>{c.page}) << c.name;
            EXPECT_FALSE(wizard.error) << c.name;
            EXPECT_EQ(wizard.calls, (std::vector<std::string>{"error", "end", "checked"}))
                << c.name;
        } else {
            EXPECT_TRUE(opened.empty()) << c.name;
            EXPECT_TRUE(wizard.error) << c.name;
            // A refused page counts as a server-settings error carrying the download's status,
            // 200.
            EXPECT_EQ(wizard.errorText, "システムエラー：サーバの設定に不備があります(200)")
                << c.name;
            EXPECT_EQ(wizard.calls, (std::vector<std::string>{"error", "failed"})) << c.name;
        }
    }
}

TEST_F(UpdateCheckTest, SameVersionMovesOnOverHttps) {
    const std::string name = "tls-version.xml";
    ASSERT_TRUE(s_serverDir->Write("www/" + name, ConfigXml("", "1.0.0.0")));
    // Goes over TLS with the test CA trusted through MakeCheck, so the download succeeds; equal
    // versions give checked without end and open nothing.
    auto check = MakeCheck(s_https->Base() + "/" + name, "1.0.0.0");
    CRecordingWizard wizard;
    UpdateCheckThread(wizard, *check);
    EXPECT_FALSE(wizard.error);
    EXPECT_EQ(wizard.calls, (std::vector<std::string>{"error", "checked"}));
    EXPECT_FALSE(check->updateAvailable);
    EXPECT_TRUE(m_opener->opened.empty());
    EXPECT_FALSE(DownloadLeftOver());
}

}  // namespace
