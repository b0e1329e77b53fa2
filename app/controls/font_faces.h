#pragma once

class QFont;
class QString;

/// The fonts of the design by face name, on the fonts Debian has. "MS UI Gothic" (the dialog
/// font) becomes Noto Sans CJK JP, "ＭＳ ゴシック" Noto Sans Mono CJK JP, and "Arial Black" a
/// heavy sans face. Sizes are in tenths of a point at the design's 96 dpi and are set in pixels,
/// so a page looks the same whatever dpi the X server claims.
class CFontFaces final {
public:
    /// The design's dialog font face, "MS UI Gothic".
    static QString DialogFace();
    /// A font for `face` at `tenthsOfPoint`, with a Windows weight (400 normal, 700 bold, 900
    /// heavy).
    static QFont Make(const QString& face, int tenthsOfPoint, int weight);
    /// The dialog font itself, 10 points.
    static QFont DialogFont();
    /// Pixel height of a size in tenths of a point at 96 dpi.
    static int PixelsForTenths(int tenthsOfPoint);
};
