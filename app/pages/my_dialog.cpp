#include "pages/my_dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPen>

#include "controls/font_faces.h"

namespace {

bool IsEnterOrEscape(const QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    const int key = static_cast<const QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
}

QSize TemplateSizeInUnits(int templateId) {
    if (templateId >= 131 && templateId <= 134) return QSize(312, 174);
    return QSize(307, 267);
}

}  // namespace

CMyDialog::CMyDialog(int templateId, QWidget* parent)
    : QDialog(parent), m_imgBackground(this), m_nTemplateId(templateId) {
    m_imgBackground.hide();
    setFont(CFontFaces::DialogFont());
    const QSize units = TemplateSizeInUnits(templateId);
    resize(m_units.X(units.width()), m_units.Y(units.height()));
    // The platform let a dialog see every message before its controls did; an application
    // filter is the place that sees Enter and Escape before a focused button acts on them.
    qApp->installEventFilter(this);
}

CMyDialog::~CMyDialog() = default;

bool CMyDialog::Create() {
    if (m_bCreated) return true;
    m_bCreated = true;
    return OnInitDialog();
}

bool CMyDialog::OnInitDialog() {
    if (m_bReposition) {
        // The offsets are applied as they are: a page, created while the frame stands at its
        // first position, lands inside the frame below its header.
        move(pos() + QPoint(20, 75 - kCaptionButtonHeight));
    }
    return true;
}

QRect CMyDialog::MapDialogRect(int x, int y, int width, int height) const {
    return m_units.Map(x, y, width, height);
}

void CMyDialog::RedrawControl(QWidget* child) {
    if (!child) return;
    const QRect area(child->mapTo(this, QPoint(0, 0)), child->size());
    repaint(area);
    child->repaint();
}

void CMyDialog::paintEvent(QPaintEvent*) {
    if (window()->isMinimized()) return;
    QPainter painter(this);
    m_imgBackground.Draw(painter, QPoint(m_nBackgroundX, m_nBackgroundY));
    if (m_nFrameX >= 0) {
        painter.fillRect(QRect(m_nFrameX - 1, m_nFrameY - 1, m_nFrameWidth + 2, m_nFrameHeight + 2),
                         m_crFrameBorder);
        painter.fillRect(QRect(m_nFrameX, m_nFrameY, m_nFrameWidth, m_nFrameHeight), m_crFrameFill);
    }
    if (m_nRuleX >= 0) {
        QPen pen(m_crRule);
        pen.setWidth(2);
        pen.setCapStyle(Qt::FlatCap);
        painter.setPen(pen);
        painter.drawLine(m_nRuleX, m_nRuleY, m_nRuleX + m_nRuleLength, m_nRuleY);
    }
}

void CMyDialog::keyPressEvent(QKeyEvent* event) {
    // The focused control has had Enter or Escape as an ordinary key; the dialog neither
    // presses its default button nor closes.
    if (IsEnterOrEscape(event)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool CMyDialog::eventFilter(QObject* watched, QEvent* event) {
    if (IsEnterOrEscape(event) && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        // A button of this window takes Enter as a plain key, which a button ignores: no click.
        if ((widget == this || isAncestorOf(widget)) && qobject_cast<QAbstractButton*>(widget)) {
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}
