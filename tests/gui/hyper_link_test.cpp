/*
 * Checks CHyperLink attached to a CMyTextCtrl. Hovering underlines the text, and clicking or
 * pressing Space passes the URL to the page opener and marks the link visited. A file URL never
 * reaches the opener, and a link with nothing to attach to stays unattached. SetUp installs a
 * recording opener in place of the browser, and TearDown removes it.
 */
#include "controls/hyper_link.h"

#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QTest>
#include <QTextCursor>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controls/my_text_ctrl.h"
#include "platform/page_opener.h"

namespace {

// Stands in for the browser: records what would have been opened.
class CRecordingOpener final : public Vireo::Platform::CPageOpener {
public:
    bool Launch(const std::string& url) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_opened.push_back(url);
        return true;
    }
    // Returns a copy taken under the lock, so callers can index it after the lock is released.
    std::vector<std::string> Opened() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_opened;
    }

private:
    // guards m_opened
    std::mutex m_mutex;
    std::vector<std::string> m_opened;
};

class HyperLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_opener = std::make_shared<CRecordingOpener>();
        Vireo::Platform::SetPageOpener(m_opener);
        m_text = new CMyTextCtrl(&m_window);
        m_text->setGeometry(10, 10, 300, 40);
        m_text->SetText(std::string("詳しい設定方法については、「こちら」をご覧ください。"));
        m_window.resize(320, 80);
        m_window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_window));
    }
    // Resetting the opener keeps this recorder from serving later tests.
    void TearDown() override { Vireo::Platform::SetPageOpener(nullptr); }

    // The URL is set before Attach and both style calls come after it; every test here uses this
    // order.
    void Attach(const std::string& url) {
        m_link.SetUrl(url);
        ASSERT_TRUE(m_link.Attach(m_text));
        m_link.InitNormalStyle();
        m_link.InitHoverStyle();
    }

    QWidget m_window;
    CMyTextCtrl* m_text = nullptr;
    CHyperLink m_link;
    std::shared_ptr<CRecordingOpener> m_opener;
};

TEST_F(HyperLinkTest, HoverUnderlinesAndLeavingRemovesIt) {
    Attach("https://support.example.test/firewall");
    // Local position (5, 5) lies inside the text control.
    QEnterEvent enter(QPointF(5, 5), QPointF(15, 15), QPointF(15, 15));
    QCoreApplication::sendEvent(m_text, &enter);
    EXPECT_TRUE(m_link.IsHover());
    EXPECT_TRUE(m_text->font().underline());
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(m_text, &leave);
    EXPECT_FALSE(m_link.IsHover());
    EXPECT_FALSE(m_text->font().underline());
    // After the hover ends, the normal style still leaves the text bold and the character at
    // position 1 blue.
    EXPECT_TRUE(m_text->font().bold());
    QTextCursor first(m_text->document());
    first.setPosition(1);
    EXPECT_EQ(first.charFormat().foreground().color(), QColor(0, 0, 255));
}

TEST_F(HyperLinkTest, ClickAndSpaceOpenTheAddress) {
    Attach("https://support.example.test/firewall");
    // The click at (20, 10) falls on the text inside the viewport.
    QTest::mouseClick(m_text->viewport(), Qt::LeftButton, {}, QPoint(20, 10));
    ASSERT_EQ(m_opener->Opened().size(), 1u);
    EXPECT_EQ(m_opener->Opened()[0], "https://support.example.test/firewall");
    EXPECT_TRUE(m_link.IsVisited());
    m_text->setFocus();
    QTest::keyClick(m_text, Qt::Key_Space);
    // Space needs the focus on the text control; it opens the same address a second time.
    EXPECT_EQ(m_opener->Opened().size(), 2u);
}

TEST_F(HyperLinkTest, OnlyWebAddressesReachTheBrowser) {
    Attach("file:///etc/passwd");
    QTest::mouseClick(m_text->viewport(), Qt::LeftButton, {}, QPoint(20, 10));
    EXPECT_TRUE(m_opener->Opened().empty());
}

TEST_F(HyperLinkTest, NothingToAttachToDoesNothing) {
    CHyperLink link;
    EXPECT_FALSE(link.Attach(nullptr));
    link.InitNormalStyle();
    link.InitHoverStyle();
    EXPECT_FALSE(link.IsAttached());
}

}  // namespace
