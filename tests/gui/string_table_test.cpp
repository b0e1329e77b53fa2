/*
 * Checks the resource layer the pages load from. LoadString and LoadQString must return the texts
 * exactly, and an empty string for an unknown id. The placeholder terms text must have its fixed
 * shape, each picture must read with the expected size and frame count, and the faces of one
 * button must share a size.
 */
#include "res/string_table.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QString>
#include <QStringList>

#include "res/resource_path.h"

namespace {

TEST(StringTableTest, TextsStandAsTheProgramShowsThem) {
    const struct {
        unsigned id;
        const char* text;
    } cases[] = {
        {117, "Vireo Touch"},
        {121, "アクセスコードが間違っているようです。再度入力してください。"},
        {122, "チェック中..."},
        {134, "Vireo Hotlines  エンジニアリングサポート"},
        {135, "%1"},
        {136, "携帯電話・PHSの方は%1 (有料)"},
        {140,
         "お客様のパソコンをVireo Touch "
         "のネットワークに接続させています。\n\nしばらくお待ちください。"},
        {141, "状態 ："},
        {148, "・"},
        {162, "システムエラー：サーバの設定に不備があります(%1)"},
        {177,
         "※ チェック中にファイアウォールによる問合せがある場合は、すべて許可してください。"
         "詳しい設定方法については、「こちら」をご覧ください。"},
        {182, "動作環境チェック結果"},
    };
    for (const auto& c : cases) EXPECT_EQ(Vireo::Res::LoadString(c.id), c.text) << c.id;
    // An unknown id gives an empty string rather than a failure.
    EXPECT_EQ(Vireo::Res::LoadString(999), "");
    EXPECT_EQ(Vireo::Res::LoadQString(148), QString::fromUtf8("・"));
}

TEST(StringTableTest, TermsPlaceholderIsFortyTwoLinesOfX) {
    const QStringList lines = Vireo::Res::LoadQString(127).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 42);
    const int lengths[] = {28, 15, 32, 19, 40, 28};
    for (int i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], QString(lengths[i % 6], QLatin1Char('x'))) << "line " << i;
    }
}

TEST(StringTableTest, EveryPictureIsThereInItsSize) {
    const struct {
        unsigned id;
        bool gif;
        QSize size;  // empty: any size
        int frames;
    } cases[] = {
        {164, true, {537, 434}, 1}, {165, true, {514, 318}, 1}, {168, true, {390, 32}, 1},
        {143, true, {}, 1},         {144, true, {}, 1},         {146, true, {}, 1},
        {154, true, {}, 1},         {148, true, {15, 15}, 1},   {149, true, {15, 15}, 8},
        {150, true, {15, 15}, 1},   {152, true, {15, 15}, 1},   {155, true, {39, 50}, 1},
        {163, false, {390, 32}, 1}, {160, false, {}, 1},        {162, false, {}, 1},
        {172, false, {}, 1},        {173, false, {}, 1},        {174, false, {}, 1},
        {175, false, {}, 1},        {176, false, {}, 1},        {179, false, {}, 1},
        {180, false, {}, 1},        {181, false, {}, 1},        {182, false, {}, 1},
        {186, false, {}, 1},        {187, false, {}, 1},        {188, false, {}, 1},
        {189, false, {}, 1},        {192, false, {}, 1},
    };
    for (const auto& c : cases) {
        const QString path = c.gif ? Vireo::Res::GifPath(c.id) : Vireo::Res::BitmapPath(c.id);
        QImageReader reader(path);
        QImage image;
        // An unreadable file ends the test here instead of going on with an empty image.
        ASSERT_TRUE(reader.read(&image)) << c.id << " " << path.toStdString();
        if (!c.size.isEmpty()) {
            EXPECT_EQ(image.size(), c.size) << c.id;
        }
        if (c.gif) {
            // Frames are counted only for GIFs; 149 must have eight, each other GIF listed one.
            EXPECT_EQ(reader.imageCount(), c.frames) << c.id;
        }
    }
    EXPECT_FALSE(QImage(Vireo::Res::IconPath(128)).isNull());
}

TEST(StringTableTest, ButtonFacesOfOneButtonShareTheirSize) {
    // Each row lists the faces of one button; the first face's size is the reference for the other
    // two.
    const unsigned sets[][3] = {{174, 176, 175}, {181, 182, 192}, {174, 181, 189},
                                {179, 180, 187}, {186, 187, 180}, {160, 162, 160}};
    for (const auto& set : sets) {
        const QSize size = QImage(Vireo::Res::BitmapPath(set[0])).size();
        for (unsigned id : set) EXPECT_EQ(QImage(Vireo::Res::BitmapPath(id)).size(), size) << id;
    }
}

}  // namespace
