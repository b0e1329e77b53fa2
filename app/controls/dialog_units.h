#pragma once

class QRect;

/// Dialog units to pixels, the one conversion every window of the wizard uses.
///
/// A dialog template's unit is a quarter of the dialog font's average character width across and
/// an eighth of its height down. The base units are those of the design's dialog font,
/// "MS UI Gothic" at 10 points on a 96 dpi screen (7 x 13 pixels): the pictures, panels and
/// rules are drawn in pixels for exactly that grid (307 x 267 units are the 537 x 434 pixels of
/// the wizard's background), so measuring the substitute Japanese font, whose line is taller,
/// would push controls off their pictures.
class CDialogUnits final {
public:
    static constexpr int kDialogFontBaseX = 7;
    static constexpr int kDialogFontBaseY = 13;

    explicit CDialogUnits(int baseX = kDialogFontBaseX, int baseY = kDialogFontBaseY);

    /// Horizontal units to pixels, rounded like the platform's MulDiv.
    int X(int units) const;
    /// Vertical units to pixels.
    int Y(int units) const;
    /// A template rectangle (left, top, width, height in units) in pixels.
    QRect Map(int x, int y, int width, int height) const;

private:
    int m_baseX;
    int m_baseY;
};
