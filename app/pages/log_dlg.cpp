#include "pages/log_dlg.h"

#include <QCloseEvent>
#include <QColor>
#include <QStandardPaths>
#include <QString>
#include <QTextCursor>

#include "checks/exec_command.h"
#include "checks/util_exception.h"
#include "controls/bitmap_button.h"
#include "controls/my_text_ctrl.h"
#include "pages/page_text.h"
#include "res/string_table.h"

using Vireo::Res::LoadQString;

namespace {

constexpr int kTemplateId = 170;

/// The socket table: netstat where it is installed, else its successor ss, whose listener
/// lines also read "LISTEN" and "address:port " with a blank after the port.
const char* SocketTableProgram() {
    return QStandardPaths::findExecutable(QStringLiteral("netstat")).isEmpty() ? "ss" : "netstat";
}

}  // namespace

CLogDlg::CLogDlg(QWidget* parent)
    : CMyDialog(kTemplateId, parent),
      m_txtHeading(new CMyTextCtrl(this)),
      m_txtLog(new CMyTextCtrl(this)),
      m_btnClose(new CBitmapButton(this)) {
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Vireo Touch    －HalvexInternet"));
}

CLogDlg::~CLogDlg() = default;

bool CLogDlg::OnInitDialog() {
    CMyDialog::OnInitDialog();
    m_imgBackground.LoadGif(164);

    m_txtHeading->setGeometry(MapDialogRect(16, 19, 273, 29));
    m_txtLog->setGeometry(MapDialogRect(7, 52, 293, 170));
    m_txtHeading->SetTextFont(QString(), 128, 700, 1);
    m_txtLog->SetTextFont(QStringLiteral("ＭＳ ゴシック"), 96, 400, 1);
    m_txtLog->setLineWrapMode(QTextEdit::NoWrap);
    m_txtLog->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_txtLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_txtLog->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);

    m_btnClose->LoadBitmaps(187, 186, 0, 0);
    m_btnClose->move(MapDialogRect(242, 231, 53, 17).topLeft());
    m_btnClose->SizeToContent();
    m_btnClose->setDefault(true);
    connect(m_btnClose, &QAbstractButton::clicked, this, &CLogDlg::accept);
    return true;
}

void CLogDlg::ShowDiagnostics(const std::string& heading) {
    CPageText::SetText(m_txtHeading, QString::fromStdString(heading));
    m_txtHeading->SetRichTextColor(QColor(255, 255, 255));
    RedrawControl(m_txtHeading);

    std::string log;
    try {
        std::string addresses;
        ExecCommand("ip", "addr show", &addresses);
        log = NormalizeLineEnds(addresses);
        std::string sockets;
        ExecCommand(SocketTableProgram(), "-an", &sockets);
        log += NormalizeLineEnds(FilterListeners(sockets));
    } catch (const Tqmr::Util::CUtilException& e) {
        // The runner's message is appended as text, never used as a format.
        log = "Error = " + e.GetMessage();
    }

    m_txtLog->setPlainText(QString::fromUtf8(log.data(), static_cast<int>(log.size())));
    m_txtLog->setFocus();
    QTextCursor cursor = m_txtLog->textCursor();
    cursor.setPosition(0);
    m_txtLog->setTextCursor(cursor);
}

std::string CLogDlg::GetLogText() const {
    return NormalizeLineEnds(m_txtLog->toPlainText().toStdString());
}

std::string CLogDlg::NormalizeLineEnds(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                // Windows' line end: one break. A bare CR is deleted.
                out += "\r\n";
                ++i;
            }
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string CLogDlg::FilterListeners(const std::string& output, const std::string& portText) {
    // Lines are cut at every kind of line end, not only at carriage returns: Linux tools end
    // lines with a bare line feed, which would otherwise make the whole output one piece. Each
    // selected line gets its own line break in front, so a match on the very first line cannot
    // run on from the heading.
    std::string filtered = "\r\nResult of netstat -an";
    std::size_t start = 0;
    while (start <= output.size()) {
        std::size_t end = output.find_first_of("\r\n", start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        if (line.find(portText) != std::string::npos && line.find("LISTEN") != std::string::npos)
            filtered += "\r\n" + line;
        if (end == output.size()) break;
        start = end + 1;
    }
    return filtered;
}

QAbstractButton* CLogDlg::GetCloseButton() const { return m_btnClose; }

void CLogDlg::EnableOwner() {
    if (QWidget* owner = parentWidget()) owner->setEnabled(true);
}

void CLogDlg::accept() {
    EnableOwner();
    CMyDialog::accept();
}

void CLogDlg::reject() {
    // Any other way out (the close box, the platform's cancel) must leave the wizard usable too.
    EnableOwner();
    CMyDialog::reject();
}

void CLogDlg::changeEvent(QEvent* event) {
    // Disabled through the wizard, not on its own account (WA_ForceDisabled): undo it. Qt sends
    // this event after the change has reached every child, so enabling again here is safe.
    if (event->type() == QEvent::EnabledChange && !isEnabled() &&
        !testAttribute(Qt::WA_ForceDisabled))
        setEnabled(true);
    CMyDialog::changeEvent(event);
}

void CLogDlg::closeEvent(QCloseEvent* event) {
    EnableOwner();
    CMyDialog::closeEvent(event);
}
