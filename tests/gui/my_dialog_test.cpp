/*
 * Tests CMyDialog through CSamplePage, which sets the panel and rule fields the base class paints
 * from and holds one control of each kind a page uses. The tests check four things: Return, keypad
 * Enter and Escape neither close the dialog nor click a button wherever the focus is; the panel,
 * its border and the rule appear where set, and not at all for a negative x; Create moves the
 * window only on its first call; and dialog-unit templates come out at the pictures' pixel sizes.
 * Each test calls Create before showing or grabbing the page.
 */
#include "pages/my_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "controls/bitmap_button.h"
#include "controls/font_edit.h"
#include "controls/my_text_ctrl.h"

namespace {

// A page with a panel and a rule, and the kinds of control a page holds.
class CSamplePage final : public CMyDialog {
public:
    // Only the x of panel and rule varies, so the paint test can try 12/6, 0, and -1 where nothing
    // is drawn; background decides whether OnInitDialog loads the picture.
    explicit CSamplePage(int frameX = 12, int ruleX = 6, bool background = true)
        : CMyDialog(133), m_bBackground(background) {
        m_nFrameX = frameX;
        m_nFrameY = 34;
        m_nFrameWidth = 100;
        m_nFrameHeight = 36;
        m_nRuleX = ruleX;
        m_nRuleY = 28;
        m_nRuleLength = 120;
        edit = new QLineEdit(this);
        // Geometry is given in dialog units and turned into pixels by MapDialogRect; 55 x 22 units
        // become 96 x 36 pixels, as the last test checks.
        edit->setGeometry(MapDialogRect(10, 80, 60, 12));
        digit = new CFontEdit(this);
        digit->setGeometry(MapDialogRect(80, 80, 28, 30));
        text = new CMyTextCtrl(this);
        text->setGeometry(MapDialogRect(10, 120, 200, 40));
        text->setFocusPolicy(Qt::StrongFocus);
        plain = new QPushButton(QStringLiteral("OK"), this);
        plain->setGeometry(MapDialogRect(200, 80, 40, 14));
        plain->setDefault(true);
        bitmap = new CBitmapButton(this);
        bitmap->LoadBitmaps(174, 176, 0, 175);
        bitmap->SizeToContent();
        // Only the top-left of the mapped rectangle is used, since SizeToContent already sized the
        // button to its bitmap.
        bitmap->move(MapDialogRect(250, 140, 0, 0).topLeft());
    }
    bool OnInitDialog() override {
        CMyDialog::OnInitDialog();
        // The base initialisation runs first; the picture is loaded only when asked, which gives
        // the paint test its case without a background.
        if (m_bBackground) m_imgBackground.LoadGif(165);
        return true;
    }

    QLineEdit* edit;
    CFontEdit* digit;
    CMyTextCtrl* text;
    QPushButton* plain;
    CBitmapButton* bitmap;

private:
    bool m_bBackground;
};

// Three keys on six focus targets make 18 cases, and the spies count across all of them, so one
// stray click or close fails every later expectation too.
TEST(MyDialogTest, EnterAndEscapeNeitherCloseNorPressAButton) {
    const struct {
        const char* key;
        Qt::Key code;
    } keys[] = {{"Return", Qt::Key_Return}, {"Enter", Qt::Key_Enter}, {"Escape", Qt::Key_Escape}};
    CSamplePage page;
    page.Create();
    page.show();
    page.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
    QSignalSpy plainClicks(page.plain, &QAbstractButton::clicked);
    QSignalSpy bitmapClicks(page.bitmap, &QAbstractButton::clicked);
    QSignalSpy finished(&page, &QDialog::finished);
    QWidget* const focusTargets[] = {page.edit,  page.digit,  page.text,
                                     page.plain, page.bitmap, &page};
    for (QWidget* target : focusTargets) {
        for (const auto& k : keys) {
            target->setFocus();
            // If setFocus did not take, the key goes to the target itself, so a widget that
            // refuses focus is still exercised.
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : target,
                            k.code);
            const std::string what =
                std::string(k.key) + " on " + target->metaObject()->className();
            EXPECT_TRUE(page.isVisible()) << what;
            EXPECT_EQ(finished.count(), 0) << what;
            EXPECT_EQ(plainClicks.count(), 0) << what;
            EXPECT_EQ(bitmapClicks.count(), 0) << what;
        }
    }
    // The keys that are not Enter or Escape still work: Space presses the focused button.
    page.bitmap->setFocus();
    // One click from Space shows the spy would have seen a click, so the zero counts above mean
    // something.
    QTest::keyClick(page.bitmap, Qt::Key_Space);
    EXPECT_EQ(bitmapClicks.count(), 1);
}

TEST(MyDialogTest, PaintsPanelAndRuleAlsoAtXZeroAndWithoutBackground) {
    const struct {
        const char* name;
        int frameX;
        int ruleX;
        bool background;
    } cases[] = {{"page", 12, 6, true}, {"at x 0", 0, 0, true}, {"no picture", 12, 6, false}};
    for (const auto& c : cases) {
        CSamplePage page(c.frameX, c.ruleX, c.background);
        page.Create();
        const QImage shot = page.grab().toImage();
        // Inside the panel: white; one pixel below it: the border colour.
        EXPECT_EQ(shot.pixelColor(c.frameX + 50, 34 + 18), QColor(255, 255, 255)) << c.name;
        EXPECT_EQ(shot.pixelColor(c.frameX + 50, 34 + 36), QColor(154, 178, 223)) << c.name;
        // On the rule (two pixels thick around y 28): black.
        EXPECT_TRUE(shot.pixelColor(c.ruleX + 60, 27) == QColor(0, 0, 0) ||
                    shot.pixelColor(c.ruleX + 60, 29) == QColor(0, 0, 0))
            << c.name;
        EXPECT_EQ(shot.pixelColor(c.ruleX + 60, 28), QColor(0, 0, 0)) << c.name;
        // Away from both: the background picture, or the dialog's plain colour without one.
        const QColor away = shot.pixelColor(400, 250);
        if (c.background) {
            EXPECT_EQ(away, page.GetBackground().Image().pixelColor(400, 250)) << c.name;
        } else {
            // Without a picture only "not the rule's black" is required, since the plain colour
            // comes from the dialog itself.
            EXPECT_NE(away, QColor(0, 0, 0)) << c.name;
        }
    }
    // A negative x draws neither.
    CSamplePage none(-1, -1, false);
    none.Create();
    const QImage shot = none.grab().toImage();
    EXPECT_NE(shot.pixelColor(50, 52), QColor(255, 255, 255));
    EXPECT_NE(shot.pixelColor(60, 28), QColor(0, 0, 0));
}

TEST(MyDialogTest, InitialisationMovesTheWindowOnceUnlessTold) {
    QWidget frame;
    frame.resize(537, 434);
    CSamplePage page;
    page.setParent(&frame, Qt::Widget);
    page.move(0, 0);
    page.Create();
    // The next expectation pins this position to (20, 57), so both hold only while
    // kCaptionButtonHeight is 18.
    EXPECT_EQ(page.pos(), QPoint(20, 75 - CMyDialog::kCaptionButtonHeight));
    page.Create();
    EXPECT_EQ(page.pos(), QPoint(20, 57)) << "a second Create moves nothing";
}

TEST(MyDialogTest, TemplatesInDialogUnitsMatchThePictures) {
    CMyDialog wizard(102);
    // 307 x 267 units at the dialog font's base units are the wizard background's 537 x 434.
    EXPECT_EQ(wizard.size(), QSize(537, 434));
    CMyDialog page(131);
    EXPECT_EQ(page.size(), QSize(546, 283));
    // Origin and size map separately: (173, 223) becomes (303, 362) while 55 x 22 becomes 96 x 36.
    EXPECT_EQ(page.MapDialogRect(55, 22, 0, 0).topLeft(), QPoint(96, 36));
    EXPECT_EQ(page.MapDialogRect(173, 223, 55, 22), QRect(303, 362, 96, 36));
}

}  // namespace
