/*
 * Maps the design's face names to installed font families and its point sizes to pixel sizes. Make
 * chooses a family list with a fallback, sets the pixel size from PixelsForTenths and clamps the
 * weight.
 */
#include "controls/font_faces.h"

#include <QFont>
#include <QString>
#include <QStringList>

QString CFontFaces::DialogFace() { return QStringLiteral("MS UI Gothic"); }

int CFontFaces::PixelsForTenths(int tenthsOfPoint) { return (tenthsOfPoint * 96 + 360) / 720; }

QFont CFontFaces::Make(const QString& face, int tenthsOfPoint, int weight) {
    QStringList families;
    if (face == QStringLiteral("Arial Black")) {
        families << QStringLiteral("DejaVu Sans") << QStringLiteral("Noto Sans CJK JP");
    } else if (face == QStringLiteral("ＭＳ ゴシック") || face == QStringLiteral("MS Gothic")) {
        families << QStringLiteral("Noto Sans Mono CJK JP") << QStringLiteral("DejaVu Sans Mono");
    } else {
        families << QStringLiteral("Noto Sans CJK JP") << QStringLiteral("DejaVu Sans");
    }
    QFont font;
    font.setFamilies(families);
    if (face == QStringLiteral("ＭＳ ゴシック") || face == QStringLiteral("MS Gothic")) {
        font.setStyleHint(QFont::Monospace);
    }
    font.setPixelSize(PixelsForTenths(tenthsOfPoint));
    // Qt's weights follow the same 100..900 scale as the platform's.
    font.setWeight(static_cast<QFont::Weight>(weight < 1 ? 400 : (weight > 1000 ? 1000 : weight)));
    return font;
}

QFont CFontFaces::DialogFont() { return Make(DialogFace(), 100, 400); }
