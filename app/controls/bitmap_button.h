#pragma once

#include <QPixmap>
#include <QPushButton>

/// A push button drawn entirely from bitmaps of the program's resources: normal, pressed,
/// focused and disabled, given by number (0: none; a missing state falls back to the normal
/// bitmap). The label is baked into the bitmaps; the button's text stays for accessibility.
class CBitmapButton : public QPushButton {
    Q_OBJECT
public:
    explicit CBitmapButton(QWidget* parent = nullptr);
    ~CBitmapButton() override;

    /// Loads the four bitmaps; false if the normal one is missing.
    bool LoadBitmaps(unsigned normal, unsigned pressed = 0, unsigned focused = 0,
                     unsigned disabled = 0);
    /// Resizes the button to its normal bitmap.
    void SizeToContent();

    /// The bitmap the button shows in its present state.
    const QPixmap& CurrentBitmap() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPixmap m_normal;
    QPixmap m_pressed;
    QPixmap m_focused;
    QPixmap m_disabled;
};
