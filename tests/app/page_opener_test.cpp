/*
 * Checks the page-opening gate with a recording opener installed in place of the real one.
 * OpenWebPage must pass web addresses to the opener's Launch unchanged and refuse everything else,
 * with a reason, before Launch is reached. A second test makes Launch fail and expects a failed
 * result.
 */
#include "platform/page_opener.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

class CRecordingOpener final : public Vireo::Platform::CPageOpener {
public:
    // Records every address and answers with `succeed`, so a test can make the browser seem not to
    // start.
    bool Launch(const std::string& url) override {
        opened.push_back(url);
        return succeed;
    }
    std::vector<std::string> opened;
    bool succeed = true;
};

/// Installs a recording opener for the test and puts the previous one back.
class PageOpenerTest : public ::testing::Test {
protected:
    void SetUp() override { m_previous = Vireo::Platform::SetPageOpener(m_opener); }
    void TearDown() override { Vireo::Platform::SetPageOpener(m_previous); }

    // A fresh recorder for each test, so addresses opened by one test never show in another's
    // `opened`.
    std::shared_ptr<CRecordingOpener> m_opener = std::make_shared<CRecordingOpener>();
    std::shared_ptr<Vireo::Platform::CPageOpener> m_previous;
};

TEST_F(PageOpenerTest, OnlyWebAddressesReachTheBrowser) {
    // The table expects the scheme to match without regard to case and a host to follow "//".
    // Leading spaces or dashes, embedded spaces or line breaks, other schemes and plain paths are
    // all refused.
    const struct {
        const char* url;
        bool web;
    } cases[] = {
        {"http://example.jp/update", true},
        {"https://example.jp", true},
        {"HTTPS://example.jp/a?b=c#d", true},
        {"http://127.0.0.1:8080/", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.jp/", false},
        {"mailto:a@example.jp", false},
        {"", false},
        {"http://", false},
        {"https:///path", false},
        {"http:example.jp", false},
        {" https://example.jp", false},
        {"https://example.jp/a b", false},
        {"https://example.jp/\n--help", false},
        {"-https://example.jp", false},
        {"/usr/bin/xterm", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Cleared each round so the check on `opened` sees only this case's call.
        m_opener->opened.clear();
        std::string reason;
        auto result = Vireo::Platform::OpenWebPage(c.url, &reason);
        EXPECT_EQ(Vireo::Platform::IsWebAddress(c.url), c.web);
        if (c.web) {
            EXPECT_EQ(result, Vireo::Platform::OpenPageResult::kOpened);
            EXPECT_EQ(m_opener->opened, std::vector<std::string>{c.url});
            EXPECT_TRUE(reason.empty());
        } else {
            EXPECT_EQ(result, Vireo::Platform::OpenPageResult::kRefused);
            EXPECT_TRUE(m_opener->opened.empty());
            EXPECT_FALSE(reason.empty());
        }
    }
}

TEST_F(PageOpenerTest, BrowserThatDoesNotStartIsReported) {
    m_opener->succeed = false;
    std::string reason;
    EXPECT_EQ(Vireo::Platform::OpenWebPage("https://example.jp", &reason),
              Vireo::Platform::OpenPageResult::kFailed);
    EXPECT_FALSE(reason.empty());
}

}  // namespace
