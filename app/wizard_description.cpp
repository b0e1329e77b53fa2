// What the wizard tells a tool that reads its window from outside (the way a Windows tool read
// another program's controls): the page on show, the frame's texts and buttons, the error state
// and the message boxes.
#include <QApplication>
#include <QGuiApplication>
#include <QJsonArray>
#include <QScreen>
#include <QTextCursor>

#include "controls/bitmap_button.h"
#include "controls/font_edit.h"
#include "controls/my_text_ctrl.h"
#include "pages/env_chk_page_dlg.h"
#include "pages/input_key_page_dlg.h"
#include "pages/log_dlg.h"
#include "pages/phone_chk_page_dlg.h"
#include "pages/progress_page_dlg.h"
#include "wizard_base_dlg.h"

namespace {

// Reads the colour of the first character. After moving one step, the cursor's char format is that
// of the character before it. The colour comes back as a "#rrggbb" name.
QString TextColour(const CMyTextCtrl* text) {
    QTextCursor cursor(text->document());
    cursor.movePosition(QTextCursor::NextCharacter);
    return cursor.charFormat().foreground().color().name();
}

// Reports a frame button as two separate flags, so a reader can tell a hidden button from a
// disabled one.
QJsonObject ButtonState(const QWidget* button) {
    return QJsonObject{{"visible", button->isVisible()}, {"enabled", button->isEnabled()}};
}

}  // namespace

// Builds one JSON object from the frame's state and the pages' controls; it only reads widgets and
// changes nothing.
QJsonObject CWizardBaseDlg::Describe() const {
    QString page = QStringLiteral("none");
    // A page counts only while it is shown. A hidden current page, or one that is none of the
    // four, reports "none".
    if (m_currentPage != nullptr && m_currentPage->isVisible()) {
        if (m_currentPage == m_pageProgress) page = QStringLiteral("progress");
        if (m_currentPage == m_pageEnvChk) page = QStringLiteral("envchk");
        if (m_currentPage == m_pageInputKey) page = QStringLiteral("inputkey");
        if (m_currentPage == m_pagePhone) page = QStringLiteral("phone");
    }
    // Keys are the button ids written as decimal strings, since JSON object keys must be strings.
    QJsonObject buttons;
    for (int id : {kIdNext, kIdQuit, kIdLog, kIdRetry, kIdEndSharing})
        buttons.insert(QString::number(id), ButtonState(Button(id)));

    // Concatenates the digit boxes in order. Empty boxes add nothing, so the string can be shorter
    // than kDigits.
    QString digits;
    for (int i = 0; i < CInputKeyPageDlg::kDigits; ++i)
        digits += m_pageInputKey->GetDigitBox(i)->text();

    // Which control has the keyboard: "box1" to "box7", a button's number, or its class.
    QString focus;
    const QWidget* focused = QApplication::focusWidget();
    // Checks each digit box, then each button. A focused widget that matches none of them is named
    // by its Qt class name, and no focus at all leaves the string empty.
    for (int i = 0; i < CInputKeyPageDlg::kDigits && focused != nullptr; ++i)
        if (focused == m_pageInputKey->GetDigitBox(i)) focus = QStringLiteral("box%1").arg(i + 1);
    for (int id : {kIdNext, kIdQuit, kIdLog, kIdRetry, kIdEndSharing})
        if (focused != nullptr && focused == Button(id)) focus = QString::number(id);
    if (focus.isEmpty() && focused != nullptr)
        focus = QString::fromLatin1(focused->metaObject()->className());

    // frameGeometry includes the window frame, so x and y give the frame's outer corner, not the
    // client area.
    const QRect frame = frameGeometry();
    // The size of the primary screen, which need not be the screen the window is on.
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    // "messageBox" repeats the newest log entry only while a box is open; "messageBoxLog" keeps
    // every entry.
    return QJsonObject{
        {"page", page},
        {"sharingBar", m_bSharingBar},
        {"title", m_txtTitle->GetText()},
        {"titleVisible", m_txtTitle->isVisible()},
        {"counter", m_txtCounter->GetText()},
        {"counterVisible", m_txtCounter->isVisible()},
        {"buttons", buttons},
        {"error", m_bError},
        {"systemError", m_bSystemError},
        {"errorText", QString::fromStdString(m_strErrorText)},
        {"progressText", m_pageProgress->GetMainControl()->GetText()},
        {"progressStatus", m_pageProgress->GetStatusControl()->GetText()},
        {"progressStatusColor", TextColour(m_pageProgress->GetStatusControl())},
        {"codeMessage", m_pageInputKey->GetMessageControl()->GetText()},
        {"codeMessageColor", TextColour(m_pageInputKey->GetMessageControl())},
        {"codeDigits", digits},
        {"focus", focus},
        {"phoneText", m_pagePhone->GetExplainControl()->GetText()},
        {"windowEnabled", isEnabled()},
        {"logVisible", m_logDlg->isVisible()},
        {"logHeading", m_logDlg->GetHeadingControl()->GetText()},
        {"messageBox", m_activeBox != nullptr ? m_messageLog.last() : QString()},
        {"messageBoxLog", QJsonArray::fromStringList(m_messageLog)},
        {"geometry", QJsonArray{frame.x(), frame.y(), frame.width(), frame.height()}},
        {"screen", QJsonArray{screen.width(), screen.height()}},
    };
}
