/*
 * Wraps QTextEdit as a frameless, transparent, read-only text whose font, colour and alignment are
 * set through its own calls. SetText replaces the whole document and then merges the stored
 * alignment back in, and SetTextFont keeps the font it builds so GetTextFont can hand it back.
 */
#include "controls/my_text_ctrl.h"

#include <QColor>
#include <QPalette>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextCursor>

#include "controls/font_faces.h"

CMyTextCtrl::CMyTextCtrl(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setAcceptRichText(false);
    setFrameStyle(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setContextMenuPolicy(Qt::NoContextMenu);
    // A label takes the focus only when the page gives it; Tab skips it unless a page says
    // otherwise (the terms text does).
    setFocusPolicy(Qt::ClickFocus);
    setLineWrapMode(QTextEdit::WidgetWidth);
    document()->setDocumentMargin(1);
    QPalette pal = palette();
    // A transparent base plus no auto-fill on both the widget and its viewport is what lets the
    // parent's painting show through the letters.
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, Qt::black);
    setPalette(pal);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    // The arrow replaces the text I-beam, since the text cannot be edited.
    viewport()->setCursor(Qt::ArrowCursor);
    // Until SetTextFont runs, GetTextFont returns the font the widget started with.
    m_font = font();
}

CMyTextCtrl::~CMyTextCtrl() = default;

void CMyTextCtrl::SetText(const QString& text) {
    setPlainText(text);
    // setPlainText builds fresh blocks without the earlier block format, so the alignment has to
    // be merged in again after every replacement.
    ApplyAlignment();
}

void CMyTextCtrl::SetText(const std::string& utf8) { SetText(QString::fromStdString(utf8)); }

QString CMyTextCtrl::GetText() const { return toPlainText(); }

void CMyTextCtrl::SetTextFont(const QString& face, int tenthsOfPoint, int weight, int charset) {
    QFont font;
    if (face.isEmpty()) {
        // With no face, only the pixel size and weight change; the parent's face, or the dialog
        // font's when there is no parent, is kept.
        font = parentWidget() ? parentWidget()->font() : CFontFaces::DialogFont();
        font.setPixelSize(CFontFaces::PixelsForTenths(tenthsOfPoint));
        font.setWeight(static_cast<QFont::Weight>(weight));
    } else {
        font = CFontFaces::Make(face, tenthsOfPoint, weight);
    }
    m_nCharset = charset;
    m_font = font;
    setFont(m_font);
    // The document's default font is set as well as the widget's, so the document lays its text
    // out in this font.
    document()->setDefaultFont(m_font);
    update();
}

void CMyTextCtrl::SetRichTextColor(const QColor& color) {
    // A cursor of our own, so the control's selection and caret stay as they were.
    QTextCursor cursor(document());
    cursor.select(QTextCursor::Document);
    QTextCharFormat format;
    format.setForeground(color);
    cursor.mergeCharFormat(format);
    viewport()->update();
}

void CMyTextCtrl::SetAlignment(Qt::Alignment alignment) {
    m_alignment = alignment;
    ApplyAlignment();
}

void CMyTextCtrl::ApplyAlignment() {
    // Merging a block format over a whole-document selection changes only the alignment of every
    // paragraph and leaves their other block properties as they were.
    QTextCursor cursor(document());
    cursor.select(QTextCursor::Document);
    QTextBlockFormat format;
    format.setAlignment(m_alignment);
    cursor.mergeBlockFormat(format);
}
