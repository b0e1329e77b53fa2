/*
 * Sets a control's text, then tightens the line spacing across its whole document.
 */
#include "pages/page_text.h"

#include <QTextBlockFormat>
#include <QTextCursor>

#include "controls/my_text_ctrl.h"

void CPageText::SetText(CMyTextCtrl* control, const QString& text) {
    control->SetText(text);
    QTextCursor cursor(control->document());
    cursor.select(QTextCursor::Document);
    QTextBlockFormat format;
    // Merging keeps each block's other format settings.
    format.setLineHeight(kLineHeightPercent, QTextBlockFormat::ProportionalHeight);
    cursor.mergeBlockFormat(format);
}
