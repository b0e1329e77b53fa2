/*
 * Turns a bitmap into a window region by scanning each row for runs of pixels unlike the
 * background, adding one row-high rectangle per run, shifted by the frame offset. The
 * resource-number overload loads the bitmap and hands it to the image overload.
 */
#include "controls/region_from_bitmap.h"

#include <QImage>
#include <QRegion>

#include "res/resource_path.h"

QRegion CRegionFromBitmap::Make(const QImage& bitmap, int frameWidth, int frameHeight) {
    if (bitmap.isNull()) return QRegion();
    // RGB32 yields every row as 32-bit QRgb values with full alpha, so runs compare on colour
    // alone.
    const QImage image = bitmap.convertToFormat(QImage::Format_RGB32);
    const int width = image.width();
    const int height = image.height();
    // The first pixel of a bottom-up bitmap is its bottom-left one.
    const QRgb background = image.pixel(0, height - 1);
    QRegion region;
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        int x = 0;
        while (x < width) {
            while (x < width && row[x] == background) ++x;
            const int start = x;
            while (x < width && row[x] != background) ++x;
            // E.g. a row 2 reading B X X B X with offsets (3, 4) adds QRect(4, 6, 2, 1) and
            // QRect(7, 6, 1, 1).
            if (x > start) region += QRect(start + frameWidth, y + frameHeight, x - start, 1);
        }
    }
    return region;
}

QRegion CRegionFromBitmap::Make(unsigned id, int frameWidth, int frameHeight) {
    return Make(QImage(Vireo::Res::BitmapPath(id)), frameWidth, frameHeight);
}
