#pragma once

#include <QFont>
#include <QTextEdit>
#include <string>

class QColor;

/// A read-only rich text with its own font and one colour for the whole text. It has no frame
/// and no background of its own, so the page's background and panel show behind the letters.
class CMyTextCtrl : public QTextEdit {
    Q_OBJECT
public:
    explicit CMyTextCtrl(QWidget* parent = nullptr);
    ~CMyTextCtrl() override;

    /// Replaces the whole text (UTF-8 or QString); "\n" breaks the line.
    void SetText(const QString& text);
    void SetText(const std::string& utf8);
    /// The whole text.
    QString GetText() const;

    /// Called once per control: the parent window's font with the size (tenths of a point),
    /// the weight and, when `face` is not empty, the face replaced. `charset` is kept for the
    /// record (1 default, 0 ANSI); Qt picks glyphs by Unicode.
    void SetTextFont(const QString& face, int tenthsOfPoint, int weight, int charset = 1);
    /// Colours the whole text, without leaving a selection behind.
    void SetRichTextColor(const QColor& color);
    /// Aligns every paragraph, now and after later SetText calls.
    void SetAlignment(Qt::Alignment alignment);

    /// The font made by SetTextFont.
    const QFont& GetTextFont() const { return m_font; }
    int GetCharset() const { return m_nCharset; }

private:
    void ApplyAlignment();

    QFont m_font;
    int m_nCharset = 1;
    Qt::Alignment m_alignment = Qt::AlignLeft;
};
