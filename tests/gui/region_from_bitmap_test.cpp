#include "controls/region_from_bitmap.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QRegion>
#include <QWidget>

namespace {

TEST(RegionFromBitmapTest, RunsOfNonBackgroundPixelsBecomeRowRectangles) {
    // Background is the bottom-left pixel's colour (blue here); red pixels are the shape.
    QImage image(5, 3, QImage::Format_RGB32);
    image.fill(Qt::blue);
    image.setPixel(1, 0, qRgb(255, 0, 0));
    image.setPixel(2, 0, qRgb(255, 0, 0));
    image.setPixel(4, 0, qRgb(255, 0, 0));
    image.setPixel(0, 1, qRgb(255, 0, 0));
    const QRegion region = CRegionFromBitmap::Make(image, 3, 20);
    QRegion expected;
    expected += QRect(1 + 3, 0 + 20, 2, 1);
    expected += QRect(4 + 3, 0 + 20, 1, 1);
    expected += QRect(0 + 3, 1 + 20, 1, 1);
    EXPECT_EQ(region, expected);
    EXPECT_TRUE(CRegionFromBitmap::Make(QImage(), 0, 0).isEmpty());
}

TEST(RegionFromBitmapTest, SharingBarShapeGivesTheWindowMask) {
    const int frameWidth = 3;
    const int frameHeight = 3;
    const QRegion region = CRegionFromBitmap::Make(163, frameWidth, frameHeight);
    ASSERT_FALSE(region.isEmpty());
    EXPECT_EQ(region.boundingRect(), QRect(frameWidth, frameHeight, 390, 32));
    // The rounded bottom corners are cut away; the middle and the top edge are inside.
    EXPECT_FALSE(region.contains(QPoint(frameWidth, frameHeight + 31)));
    EXPECT_FALSE(region.contains(QPoint(frameWidth + 389, frameHeight + 31)));
    EXPECT_TRUE(region.contains(QPoint(frameWidth + 195, frameHeight + 16)));
    EXPECT_TRUE(region.contains(QPoint(frameWidth, frameHeight)));
    EXPECT_TRUE(region.contains(QPoint(frameWidth + 195, frameHeight + 31)));

    // The offscreen platform draws no mask, so the mask itself is what is checked.
    QWidget bar;
    bar.resize(396, 37);
    bar.setMask(region);
    EXPECT_EQ(bar.mask(), region);
}

}  // namespace
