/*
 * Checks how CImageStatic handles GIFs: frame counting, animation start, stop and restart, and the
 * frame delay read from the file with a 100 ms floor. It also checks what a failed load does to
 * the image already held. Resource GIFs are loaded by id, and MakeGif builds in-memory GIFs with
 * delays that no resource has.
 */
#include "controls/image_static.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <vector>

namespace {

// A 1 x 1 GIF of `frames` frames, each `delayCs` hundredths of a second: small enough to write
// out byte by byte, so the delay rule can be tried with delays no resource has.
QByteArray MakeGif(int frames, int delayCs) {
    QByteArray gif("GIF89a", 6);
    const char screen[] = {1, 0, 1, 0,          char(0x80), 0,         0,
                           0, 0, 0, char(0xFF), char(0xFF), char(0xFF)};
    gif.append(screen, sizeof screen);
    for (int i = 0; i < frames; ++i) {
        // delayCs is written as its low byte then its high byte; 40 gives 40 and 0, and 300 gives
        // 44 and 1.
        const char control[] = {0x21, char(0xF9), 4, 0, char(delayCs & 0xFF), char(delayCs >> 8),
                                0,    0};
        gif.append(control, sizeof control);
        const char image[] = {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 1, 0};
        gif.append(image, sizeof image);
    }
    gif.append(char(0x3B));
    return gif;
}

TEST(ImageStaticTest, OneFrameGifStartsNoAnimation) {
    CImageStatic image;
    ASSERT_TRUE(image.LoadGif(150));
    EXPECT_EQ(image.FrameCount(), 1);
    QSignalSpy frames(&image, &CImageStatic::FrameShown);
    image.StartAnimation();
    // A single frame has nothing to cycle, so StartAnimation leaves the image still.
    EXPECT_FALSE(image.IsAnimating());
    // Several frame delays pass without a single frame being shown.
    QTest::qWait(500);
    EXPECT_EQ(frames.count(), 0);
}

TEST(ImageStaticTest, EightFrameGifCyclesBackToFrameZero) {
    CImageStatic image;
    image.show();
    ASSERT_TRUE(image.LoadGif(149));
    ASSERT_EQ(image.FrameCount(), 8);
    EXPECT_EQ(image.FrameDelayMs(), 150);
    std::vector<int> shown;
    QObject::connect(&image, &CImageStatic::FrameShown, [&](int frame) { shown.push_back(frame); });
    image.StartAnimation();
    EXPECT_TRUE(image.IsAnimating());
    // Nine frames at 150 ms take about 1.35 s; the 20-second limit only guards against a stalled
    // timer.
    QTRY_VERIFY_WITH_TIMEOUT(shown.size() >= 9, 20000);
    const std::vector<int> expected{0, 1, 2, 3, 4, 5, 6, 7, 0};
    // Only the first nine frames are compared, since more may arrive before the wait ends.
    EXPECT_EQ(std::vector<int>(shown.begin(), shown.begin() + 9), expected);

    image.StopAnimation();
    EXPECT_FALSE(image.IsAnimating());
    EXPECT_TRUE(image.HasImage());
    const auto stoppedAt = shown.size();
    QTest::qWait(500);
    EXPECT_EQ(shown.size(), stoppedAt) << "frames after StopAnimation";
    // A second start begins again at frame 0.
    image.StartAnimation();
    QTRY_VERIFY_WITH_TIMEOUT(shown.size() > stoppedAt, 20000);
    EXPECT_EQ(shown[stoppedAt], 0);
}

TEST(ImageStaticTest, FrameDelayFollowsTheFileWithAFloorOf100Ms) {
    const struct {
        int delayCs;
        int expectedMs;
    } cases[] = {{0, 100}, {5, 100}, {10, 100}, {15, 150}, {40, 400}};
    for (const auto& c : cases) {
        CImageStatic image;
        ASSERT_TRUE(image.LoadGifData(MakeGif(2, c.delayCs))) << c.delayCs;
        EXPECT_EQ(image.FrameCount(), 2) << c.delayCs;
        EXPECT_EQ(image.FrameDelayMs(), c.expectedMs) << "delay " << c.delayCs;
    }
}

TEST(ImageStaticTest, MissingPictureKeepsTheOldOneAndBadDataClearsIt) {
    CImageStatic image;
    ASSERT_TRUE(image.LoadGif(152));
    EXPECT_EQ(image.Image().size(), QSize(15, 15));
    // A failed load by id leaves the old 15 × 15 image in place, while the undecodable data below
    // clears it.
    EXPECT_FALSE(image.LoadGif(9999));
    EXPECT_TRUE(image.HasImage());
    EXPECT_EQ(image.Image().size(), QSize(15, 15));

    EXPECT_FALSE(image.LoadGifData(QByteArray("GIF89a but nothing else")));
    EXPECT_FALSE(image.HasImage());
    image.StartAnimation();
    EXPECT_FALSE(image.IsAnimating());
}

TEST(ImageStaticTest, LoadingWhileAnimatingStopsTheOldAnimation) {
    CImageStatic image;
    ASSERT_TRUE(image.LoadGif(149));
    image.StartAnimation();
    ASSERT_TRUE(image.IsAnimating());
    ASSERT_TRUE(image.LoadGif(152));
    EXPECT_FALSE(image.IsAnimating());
    // The new picture starts at frame 0 with no animation running.
    EXPECT_EQ(image.CurrentFrame(), 0);
}

}  // namespace
