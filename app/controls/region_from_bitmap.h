#pragma once

class QImage;
class QRegion;

/// The window shape of the sharing bar: every run of pixels in a row whose colour differs from
/// the bitmap's bottom-left pixel (the background) becomes a one-pixel-high rectangle, moved by
/// the window frame's width and height. An empty region when the bitmap cannot be read.
class CRegionFromBitmap final {
public:
    static QRegion Make(const QImage& bitmap, int frameWidth, int frameHeight);
    /// The same for bitmap `id` of the program's resources.
    static QRegion Make(unsigned id, int frameWidth, int frameHeight);
};
