/*
 * Makes a watched widget behave as a link by filtering its events and those of its viewport.
 * Attach installs the filter, InitNormalStyle and InitHoverStyle prepare fonts and colours, and
 * eventFilter turns the pointer entering and leaving into style changes. A left click or a
 * released space bar calls OpenUrl. Styles apply only after InitNormalStyle has run, and the focus
 * frame is created on the first focus.
 */
#include "controls/hyper_link.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

#include "controls/font_faces.h"
#include "controls/my_text_ctrl.h"
#include "platform/page_opener.h"

CHyperLink::CHyperLink() : m_crNormal(Qt::black), m_crHover(Qt::black) {}

// Puts the normal style back on a control that outlives the link and removes its hand pointer.
// Deleting through the QPointer does nothing when the frame was never made or is already gone.
CHyperLink::~CHyperLink() {
    if (m_pControl) {
        if (m_bStyled) ApplyStyle(m_fontNormal, m_crNormal);
        m_pControl->unsetCursor();
    }
    delete m_focusFrame.data();
}

void CHyperLink::SetUrl(const std::string& url) { m_strUrl = url; }

bool CHyperLink::Attach(QWidget* control) {
    if (!control) return false;
    // The filter leaves the previous control and its viewport first, so events of an old control
    // no longer restyle or open this link.
    if (m_pControl) {
        m_pControl->removeEventFilter(this);
        if (auto* area = qobject_cast<QAbstractScrollArea*>(m_pControl.data())) {
            area->viewport()->removeEventFilter(this);
        }
    }
    m_pControl = control;
    control->installEventFilter(this);
    control->setCursor(Qt::PointingHandCursor);
    // Mouse events of a text control arrive at its viewport.
    if (auto* area = qobject_cast<QAbstractScrollArea*>(control)) {
        area->viewport()->installEventFilter(this);
        area->viewport()->setCursor(Qt::PointingHandCursor);
        area->viewport()->setMouseTracking(true);
    }
    control->setMouseTracking(true);
    // The link can be reached with Tab and opened with the space bar.
    control->setFocusPolicy(Qt::StrongFocus);
    return true;
}

void CHyperLink::InitNormalStyle() {
    if (!m_pControl) return;
    QWidget* parent = m_pControl->parentWidget();
    m_fontNormal = parent ? parent->font() : CFontFaces::DialogFont();
    m_fontNormal.setWeight(QFont::Bold);
    // 96 tenths gives (9216 + 360) / 720 = 13 pixels.
    m_fontNormal.setPixelSize(CFontFaces::PixelsForTenths(96));
    m_crNormal = QColor(0, 0, 255);
    // Only this sets the flag ApplyStyle checks, so hover styling does nothing until the normal
    // style exists.
    m_bStyled = true;
}

void CHyperLink::InitHoverStyle() {
    if (!m_pControl) return;
    QWidget* parent = m_pControl->parentWidget();
    m_fontHover = parent ? parent->font() : CFontFaces::DialogFont();
    m_fontHover.setWeight(QFont::Bold);
    m_fontHover.setPixelSize(CFontFaces::PixelsForTenths(96));
    m_fontHover.setUnderline(true);
    m_crHover = QColor(0, 0, 255);
}

void CHyperLink::OpenUrl() {
    // The platform layer opens http and https addresses only; anything else is refused there.
    Vireo::Platform::OpenWebPage(m_strUrl);
    // Set after every call, whether or not the address was opened.
    m_bVisited = true;
}

void CHyperLink::OnHighlight() {}

void CHyperLink::OnUnhighlight() {}

void CHyperLink::ApplyStyle(const QFont& font, const QColor& color) {
    // Before InitNormalStyle the control keeps the look its page gave it.
    if (!m_pControl || !m_bStyled) return;
    // A CMyTextCtrl gets the font on both the widget and its document, plus the colour through
    // SetRichTextColor. Other widgets get the font only, so the colour has no effect on them.
    if (auto* text = qobject_cast<CMyTextCtrl*>(m_pControl.data())) {
        text->setFont(font);
        text->document()->setDefaultFont(font);
        text->SetRichTextColor(color);
    } else {
        m_pControl->setFont(font);
    }
    m_pControl->update();
}

void CHyperLink::EnterHover() {
    // Mouse moves arrive repeatedly, and this flag limits restyling to once per entry.
    if (m_bHover) return;
    m_bHover = true;
    ApplyStyle(m_fontHover, m_crHover);
    OnHighlight();
}

void CHyperLink::LeaveHover() {
    if (!m_bHover) return;
    m_bHover = false;
    OnUnhighlight();
    ApplyStyle(m_fontNormal, m_crNormal);
}

void CHyperLink::ShowFocusFrame(bool show) {
    if (!m_pControl || !m_pControl->parentWidget()) return;
    if (!m_focusFrame) {
        m_focusFrame = new QFrame(m_pControl->parentWidget());
        m_focusFrame->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_focusFrame->setStyleSheet(
            QStringLiteral("QFrame { border: 1px dotted #000000; background: transparent; }"));
    }
    // Placed again each time, so the frame follows a control that has moved since the last focus
    // change.
    m_focusFrame->setGeometry(m_pControl->geometry().adjusted(-1, -1, 1, 1));
    m_focusFrame->stackUnder(m_pControl);
    m_focusFrame->setVisible(show);
}

bool CHyperLink::eventFilter(QObject* watched, QEvent* event) {
    if (!m_pControl) return false;
    switch (event->type()) {
        case QEvent::Enter:
        case QEvent::MouseMove:
            EnterHover();
            return false;
        case QEvent::Leave:
            // The viewport's Leave may come while the pointer is still on the control's edge;
            // only leaving the control itself ends the hover.
            if (watched == m_pControl.data()) LeaveHover();
            return false;
        case QEvent::MouseButtonRelease:
            // Consumed so the control does not handle the click as well; other buttons pass
            // through.
            if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
                OpenUrl();
                return true;
            }
            return false;
        case QEvent::KeyRelease:
            // Auto-repeats are skipped, so holding the space bar opens the address once.
            if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space &&
                !static_cast<QKeyEvent*>(event)->isAutoRepeat()) {
                OpenUrl();
                return true;
            }
            return false;
        case QEvent::FocusIn:
            if (watched == m_pControl.data()) {
                OnHighlight();
                ShowFocusFrame(true);
            }
            return false;
        case QEvent::FocusOut:
            if (watched == m_pControl.data()) {
                OnUnhighlight();
                ShowFocusFrame(false);
            }
            return false;
        default:
            return false;
    }
}
