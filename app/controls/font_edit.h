#pragma once

#include <QColor>
#include <QFont>
#include <QLineEdit>

/// The large one-digit box of the access code page. It paints its text itself on white in its
/// own colour, and the arrow keys leave the box at its edges: Left with the caret at the start
/// goes to the previous control, Right with the caret at the end to the next one.
class CFontEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit CFontEdit(QWidget* parent = nullptr);
    ~CFontEdit() override;

    /// The digit font: "Arial Black" 24 points, weight 900.
    void InitDigitFont();

    const QColor& GetTextColor() const { return m_crText; }
    const QFont& GetDigitFont() const { return m_font; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    /// Black from construction on; nothing changes it.
    QColor m_crText;
    QFont m_font;
};
