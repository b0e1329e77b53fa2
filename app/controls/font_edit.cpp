#include "controls/font_edit.h"

#include <QKeyEvent>
#include <QPainter>

#include "controls/font_faces.h"

namespace {

// The box's edge: the panel's border colour, standing for the platform's client edge.
const QColor kEdge(154, 178, 223);
const QColor kFocusEdge(31, 111, 209);

}  // namespace

CFontEdit::CFontEdit(QWidget* parent) : QLineEdit(parent), m_crText(Qt::black) {
    setFrame(false);
    setAlignment(Qt::AlignCenter);
    setContextMenuPolicy(Qt::NoContextMenu);
    m_font = font();
}

CFontEdit::~CFontEdit() = default;

void CFontEdit::InitDigitFont() {
    m_font = CFontFaces::Make(QStringLiteral("Arial Black"), 240, 900);
    setFont(m_font);
    update();
}

void CFontEdit::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect client = rect();
    painter.fillRect(client, Qt::white);
    painter.setPen(hasFocus() ? kFocusEdge : kEdge);
    painter.drawRect(client.adjusted(0, 0, -1, -1));

    // The flags follow the box's alignment as the platform's follow its style: centred or
    // right-aligned, always vertically centred on one line, no mnemonic prefix (an ampersand is
    // shown as it is). The box is one digit wide, so word breaking never comes into play.
    int flags = Qt::AlignVCenter | Qt::TextSingleLine;
    const Qt::Alignment horizontal = alignment() & Qt::AlignHorizontal_Mask;
    if (horizontal & Qt::AlignHCenter) {
        flags |= Qt::AlignHCenter;
    } else if (horizontal & Qt::AlignRight) {
        flags |= Qt::AlignRight;
    } else {
        flags |= Qt::AlignLeft;
    }
    painter.setFont(font());
    painter.setPen(m_crText);
    const QString shown = displayText();
    QRect bounds;
    painter.drawText(client, flags, shown, &bounds);

    // Our painting replaces the control's own, caret included, so the caret is drawn here: a
    // steady bar where the next digit goes.
    if (hasFocus() && !isReadOnly()) {
        const QFontMetrics metrics(font());
        int x = bounds.left() + metrics.horizontalAdvance(shown.left(cursorPosition()));
        if (shown.isEmpty()) x = (flags & Qt::AlignHCenter) ? client.center().x() : bounds.left();
        const int height = metrics.ascent();
        const int top = client.center().y() - height / 2;
        painter.fillRect(QRect(x, top, 2, height), m_crText);
    }
}

void CFontEdit::keyPressEvent(QKeyEvent* event) {
    const int start = hasSelectedText() ? selectionStart() : cursorPosition();
    const int end = hasSelectedText() ? selectionEnd() : cursorPosition();
    if (event->key() == Qt::Key_Left && start == 0 && end == 0) {
        focusNextPrevChild(false);
    } else if (event->key() == Qt::Key_Right && start == text().length()) {
        focusNextPrevChild(true);
    }
    // The key then goes on as usual, so the caret also moves within the box.
    QLineEdit::keyPressEvent(event);
}
