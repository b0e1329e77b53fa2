/*
 * Checks that CBitmapButton draws the bitmap that matches its state, falls back to its first
 * bitmap when it has no disabled one, and is clicked by Space but not by Return or Enter, even as
 * the default button. Images are compared through SameImage against the bitmap files found by
 * resource id.
 */
#include "controls/bitmap_button.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "res/resource_path.h"

namespace {

bool SameImage(const QPixmap& a, unsigned bitmapId) {
    // Both sides are converted to RGB32, so a difference only in pixel format, such as an alpha
    // channel, does not fail the comparison.
    return a.toImage().convertToFormat(QImage::Format_RGB32) ==
           QImage(Vireo::Res::BitmapPath(bitmapId)).convertToFormat(QImage::Format_RGB32);
}

TEST(BitmapButtonTest, ShowsTheBitmapOfItsState) {
    CBitmapButton button;
    // By the checks below, the first id is shown when the button is up and enabled, the second
    // when it is down and the fourth when it is disabled; the third is passed as 0.
    ASSERT_TRUE(button.LoadBitmaps(174, 176, 0, 175));
    button.SizeToContent();
    EXPECT_EQ(button.size(), QSize(96, 36));
    EXPECT_TRUE(SameImage(button.CurrentBitmap(), 174));
    button.setDown(true);
    EXPECT_TRUE(SameImage(button.CurrentBitmap(), 176));
    button.setDown(false);
    button.setEnabled(false);
    EXPECT_TRUE(SameImage(button.CurrentBitmap(), 175));
}

TEST(BitmapButtonTest, WithoutADisabledBitmapTheNormalOneIsShown) {
    CBitmapButton button;
    ASSERT_TRUE(button.LoadBitmaps(187, 186, 0, 0));
    button.setEnabled(false);
    EXPECT_TRUE(SameImage(button.CurrentBitmap(), 187));
    EXPECT_FALSE(button.LoadBitmaps(9999));
}

TEST(BitmapButtonTest, SpaceClicksAndEnterDoesNot) {
    QWidget window;
    auto* button = new CBitmapButton(&window);
    button->LoadBitmaps(179, 180);
    button->SizeToContent();
    button->setDefault(true);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    button->setFocus();
    QSignalSpy clicks(button, &QAbstractButton::clicked);
    QTest::keyClick(button, Qt::Key_Return);
    QTest::keyClick(button, Qt::Key_Enter);
    EXPECT_EQ(clicks.count(), 0);
    QTest::keyClick(button, Qt::Key_Space);
    EXPECT_EQ(clicks.count(), 1);
}

}  // namespace
