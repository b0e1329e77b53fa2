/*
 * Checks CFontEdit as a one-digit box. Arrow keys move the focus to a neighbouring box only from
 * the edge of the box. InitDigitFont sets a black-weight, centred, 32-pixel black font. A grabbed
 * image of the box is white when the box is empty and shows a centred dark digit when it is
 * filled.
 */
#include "controls/font_edit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWidget>
#include <array>

namespace {

// Three boxes in a row, like a stretch of the access code page.
struct BoxRow {
    QWidget window;
    std::array<CFontEdit*, 3> boxes{};

    BoxRow() {
        for (int i = 0; i < 3; ++i) {
            boxes[i] = new CFontEdit(&window);
            // The boxes start at x 10, 62 and 114, each 49 wide with a 3-pixel gap between them,
            // so the last one ends at 163, inside the 180-wide window.
            boxes[i]->setGeometry(10 + 52 * i, 10, 49, 49);
            boxes[i]->InitDigitFont();
        }
        window.resize(180, 70);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }
};

TEST(FontEditTest, ArrowKeysLeaveTheBoxOnlyAtItsEdges) {
    const struct {
        const char* name;
        int caret;
        Qt::Key key;
        int focusAfter;
    } cases[] = {
        {"left before the digit", 0, Qt::Key_Left, 0},
        {"right after the digit", 1, Qt::Key_Right, 2},
        {"left after the digit stays", 1, Qt::Key_Left, 1},
        {"right before the digit stays", 0, Qt::Key_Right, 1},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh row, so focus left over from one case cannot affect the next.
        BoxRow row;
        CFontEdit* middle = row.boxes[1];
        middle->setText(QStringLiteral("5"));
        middle->setFocus();
        // With the single digit "5", caret 0 is before it and caret 1 is after it; only Left at 0
        // or Right at 1 leaves the middle box.
        middle->setCursorPosition(c.caret);
        QTRY_VERIFY(middle->hasFocus());
        QTest::keyClick(middle, c.key);
        EXPECT_EQ(QApplication::focusWidget(), row.boxes[static_cast<std::size_t>(c.focusAfter)])
            << c.name;
        EXPECT_EQ(middle->text(), QStringLiteral("5")) << c.name;
    }
}

TEST(FontEditTest, DigitFontIsHeavyAt24Points) {
    CFontEdit box;
    box.InitDigitFont();
    EXPECT_EQ(box.font().weight(), QFont::Black);
    // 24 points at 96 dpi is 24 × 96 / 72 = 32 pixels.
    EXPECT_EQ(box.font().pixelSize(), 32);  // 24 points at 96 dpi
    EXPECT_EQ(box.GetTextColor(), QColor(Qt::black));
    EXPECT_EQ(box.alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
}

int DarkPixels(const QImage& image) {
    int dark = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // A grey level below 64 of 255 counts as ink; anti-aliased edges lighter than that are
            // not counted.
            if (qGray(image.pixel(x, y)) < 64) ++dark;
        }
    }
    return dark;
}

TEST(FontEditTest, PaintsItsDigitInBlackOnWhite) {
    CFontEdit box;
    box.InitDigitFont();
    box.resize(49, 49);
    box.setText(QString());
    const QImage empty = box.grab().toImage();
    EXPECT_EQ(empty.pixelColor(box.width() / 2, box.height() / 2), QColor(Qt::white));
    EXPECT_EQ(DarkPixels(empty), 0);

    box.setText(QStringLiteral("8"));
    const QImage eight = box.grab().toImage();
    EXPECT_GT(DarkPixels(eight), 40) << "the digit is drawn";
    // Centred: the ink sits in the middle third of the box, not at its left edge.
    int left = eight.width(), right = 0;
    for (int y = 0; y < eight.height(); ++y) {
        for (int x = 0; x < eight.width(); ++x) {
            if (qGray(eight.pixel(x, y)) < 64) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    // The midpoint of the ink's left and right extent must lie within 4 pixels of the centre
    // column. For a 49-wide image that column is 24, so ink spanning 18 to 30 passes.
    EXPECT_LT(std::abs((left + right) / 2 - eight.width() / 2), 5);
}

}  // namespace
