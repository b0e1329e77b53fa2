/*
 * CTestWizard is a 537 x 434 parent window for pages, with a default Next button that starts
 * disabled and counts its clicks, and a record of each environment-check result code; TextColorOf
 * reads the colour of a text control's first character.
 */
#include "test_wizard.h"

#include <QBrush>
#include <QColor>
#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

CTestWizard::CTestWizard(std::string brokerHost)
    : m_brokerHost(std::move(brokerHost)), m_next(new QPushButton(QStringLiteral("次へ"), this)) {
    resize(537, 434);
    m_next->setGeometry(440, 395, 80, 28);
    m_next->setDefault(true);
    m_next->setEnabled(false);
    connect(m_next, &QPushButton::clicked, this, [this] { ++m_nextClicks; });
}

CTestWizard::~CTestWizard() = default;

void CTestWizard::EnableNextButton(bool enable) { m_next->setEnabled(enable); }

void CTestWizard::FocusNextButton() { m_next->setFocus(Qt::TabFocusReason); }

void CTestWizard::OnEnvCheckResult(std::uint32_t code) { m_envResults.push_back(code); }

// The format after moving past the first character is that character's; if it sets no foreground,
// the palette's text colour is returned instead.
QColor TextColorOf(const QTextEdit* text) {
    QTextCursor cursor(text->document());
    cursor.movePosition(QTextCursor::NextCharacter);
    const QTextCharFormat format = cursor.charFormat();
    return format.hasProperty(QTextFormat::ForegroundBrush) ? format.foreground().color()
                                                            : text->palette().color(QPalette::Text);
}
