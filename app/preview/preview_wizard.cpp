/*
 * Paints the background picture under a fixed-size frame with a Next button, and carries out the
 * host calls a page makes, counting environment check reports.
 */
#include "preview/preview_wizard.h"

#include <QPainter>
#include <QPushButton>

#include "res/resource_path.h"

CPreviewWizard::CPreviewWizard(std::string brokerHost)
    : m_brokerHost(std::move(brokerHost)),
      m_background(Vireo::Res::GifPath(164)),
      m_next(new QPushButton(QStringLiteral("次へ"), this)) {
    setWindowTitle(QStringLiteral("Vireo Touch"));
    // Falls back to 537 by 434 when the picture cannot be loaded, so the frame still has a size
    // and the button a place.
    setFixedSize(m_background.isNull() ? QSize(537, 434) : m_background.size());
    m_next->setGeometry(width() - 110, height() - 42, 90, 28);
    m_next->setEnabled(false);
}

CPreviewWizard::~CPreviewWizard() = default;

void CPreviewWizard::EnableNextButton(bool enable) { m_next->setEnabled(enable); }

void CPreviewWizard::FocusNextButton() { m_next->setFocus(Qt::TabFocusReason); }

// Only counts; the code is ignored, and the preview's screenshot loop waits on this count.
void CPreviewWizard::OnEnvCheckResult(std::uint32_t) { ++m_envReports; }

void CPreviewWizard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawPixmap(0, 0, m_background);
}
