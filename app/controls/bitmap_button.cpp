/*
 * Shows a push button whose picture follows the widget's state, with a dotted focus rectangle
 * drawn over it. LoadBitmaps fills four pixmaps from resource numbers, CurrentBitmap picks one on
 * each paint, and sizeHint follows the normal bitmap.
 */
#include "controls/bitmap_button.h"

#include <QKeyEvent>
#include <QPainter>

#include "res/resource_path.h"

namespace {

QPixmap LoadBitmap(unsigned id) {
    return id == 0 ? QPixmap() : QPixmap(Vireo::Res::BitmapPath(id));
}

}  // namespace

CBitmapButton::CBitmapButton(QWidget* parent) : QPushButton(parent) {
    // A button of the wizard reacts to a click and the space bar only; Enter never presses it.
    setAutoDefault(false);
    setFlat(true);
}

CBitmapButton::~CBitmapButton() = default;

bool CBitmapButton::LoadBitmaps(unsigned normal, unsigned pressed, unsigned focused,
                                unsigned disabled) {
    // All four are replaced on every call, so passing 0 for a state clears a bitmap loaded
    // earlier.
    m_normal = LoadBitmap(normal);
    m_pressed = LoadBitmap(pressed);
    m_focused = LoadBitmap(focused);
    m_disabled = LoadBitmap(disabled);
    // sizeHint depends on the normal bitmap, so layouts are told to ask for it again.
    updateGeometry();
    update();
    return !m_normal.isNull();
}

void CBitmapButton::SizeToContent() {
    if (!m_normal.isNull()) resize(m_normal.size());
}

const QPixmap& CBitmapButton::CurrentBitmap() const {
    // The order settles overlapping states: a disabled button never shows its pressed bitmap, and
    // a pressed button that has the focus shows the pressed one.
    if (!isEnabled() && !m_disabled.isNull()) return m_disabled;
    if (isDown() && !m_pressed.isNull()) return m_pressed;
    if (hasFocus() && !m_focused.isNull()) return m_focused;
    return m_normal;
}

QSize CBitmapButton::sizeHint() const {
    return m_normal.isNull() ? QPushButton::sizeHint() : m_normal.size();
}

void CBitmapButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPixmap& bitmap = CurrentBitmap();
    if (!bitmap.isNull()) painter.drawPixmap(0, 0, bitmap);
    if (hasFocus()) {
        // The keyboard user sees where the focus is, as on the platform's owner-drawn buttons.
        QPen pen(QColor(255, 255, 255, 200));
        pen.setStyle(Qt::DotLine);
        painter.setPen(pen);
        painter.drawRect(rect().adjusted(3, 3, -4, -4));
    }
}

void CBitmapButton::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Once ignored, the key goes on to the parent widget instead of clicking this button.
        event->ignore();
        return;
    }
    QPushButton::keyPressEvent(event);
}
