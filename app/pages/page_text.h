#pragma once

class CMyTextCtrl;
class QString;

/// Sets the texts of the pages and the log dialog. The design's dialog font ("MS UI Gothic") sets
/// its lines about 1.1 em apart; the Japanese face that stands in for it here sets them 1.45 em
/// apart, so explanations overflowed their boxes and were cut off at the bottom (the phone page's
/// explanation, the progress page's error texts) and one-line labels outgrew their controls.
/// Lines are brought back to the design's spacing.
class CPageText final {
public:
    /// Percentage of the face's own line height that gives the design's spacing.
    static constexpr int kLineHeightPercent = 76;

    CPageText() = delete;

    /// Replaces the whole text of `control` and sets the design's line spacing on it.
    static void SetText(CMyTextCtrl* control, const QString& text);
};
