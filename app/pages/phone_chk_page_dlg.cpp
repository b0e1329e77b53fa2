/*
 * Builds the support telephone page: the constructor sets the pixel rectangle of the white panel,
 * OnInitDialog lays out and styles four text controls and loads the fixed texts, and the setters
 * later fill in the numbers and the explanation, each redrawing its control at once. The telephone
 * numbers are stored as given and inserted into string-table patterns without being read as
 * patterns themselves.
 */
#include "pages/phone_chk_page_dlg.h"

#include <QColor>
#include <QString>

#include "controls/my_text_ctrl.h"
#include "pages/page_text.h"
#include "res/string_table.h"

using Vireo::Res::LoadQString;

namespace {

constexpr int kTemplateId = 132;

/// The system's message-format insertion with one argument: every "%1" becomes `number` as it
/// is. The number comes from the configuration, so it is inserted once and never read as a
/// pattern itself.
QString FormatLine(int patternId, const std::string& number) {
    // Only "%1" is replaced; any other "%" sequence, such as "%2" or a trailing "%", is copied
    // unchanged. Example: pattern "Tel %1" with number "0120" gives "Tel 0120".
    const QString pattern = LoadQString(patternId);
    const QString insert = QString::fromStdString(number);
    QString line;
    for (int i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == QLatin1Char('%') && i + 1 < pattern.size() &&
            pattern[i + 1] == QLatin1Char('1')) {
            line += insert;
            // Skips the '1' so it is not copied after the insert.
            ++i;
        } else {
            line += pattern[i];
        }
    }
    return line;
}

}  // namespace

CPhoneChkPageDlg::CPhoneChkPageDlg(QWidget* parent)
    : CMyDialog(kTemplateId, parent),
      m_txtExplain(new CMyTextCtrl(this)),
      m_txtTitle(new CMyTextCtrl(this)),
      m_txtTel(new CMyTextCtrl(this)),
      m_txtMobile(new CMyTextCtrl(this)) {
    // The page templates are child windows without a caption, shown inside the wizard frame.
    setWindowFlags(Qt::Widget);
    // Pixel rectangle of the white panel that CMyDialog paints behind the controls.
    m_nFrameX = 25;
    m_nFrameY = 130;
    m_nFrameWidth = 440;
    m_nFrameHeight = 110;
}

CPhoneChkPageDlg::~CPhoneChkPageDlg() = default;

bool CPhoneChkPageDlg::OnInitDialog() {
    CMyDialog::OnInitDialog();
    m_imgBackground.LoadGif(165);

    m_txtExplain->setGeometry(MapDialogRect(21, 6, 233, 64));
    m_txtTitle->setGeometry(MapDialogRect(40, 87, 204, 22));
    m_txtTel->setGeometry(MapDialogRect(40, 103, 204, 22));
    m_txtMobile->setGeometry(MapDialogRect(40, 129, 204, 22));
    // Only the title and the two number lines are centred; the explanation keeps its default
    // alignment.
    for (CMyTextCtrl* text : {m_txtTitle, m_txtTel, m_txtMobile})
        text->SetAlignment(Qt::AlignHCenter);

    m_txtExplain->SetTextFont(QString(), 116, 700, 1);
    m_txtTitle->SetTextFont(QString(), 128, 700, 1);
    m_txtTel->SetTextFont(QStringLiteral("Arial Black"), 192, 700, 0);
    m_txtMobile->SetTextFont(QString(), 92, 700, 1);

    CPageText::SetText(m_txtExplain, LoadQString(133));
    CPageText::SetText(m_txtTitle, LoadQString(134));
    return true;
}

void CPhoneChkPageDlg::SetSupportTel(const std::string& number) {
    m_strSupportTel = number;
    CPageText::SetText(m_txtTel, FormatLine(135, number));
    m_txtTel->SetRichTextColor(QColor(204, 0, 51));
    RedrawControl(m_txtTel);
}

void CPhoneChkPageDlg::SetSupportMobileTel(const std::string& number) {
    m_strSupportMobileTel = number;
    CPageText::SetText(m_txtMobile, FormatLine(136, number));
    RedrawControl(m_txtMobile);
}

void CPhoneChkPageDlg::SetFallbackMessage(bool systemError) {
    CPageText::SetText(m_txtExplain, LoadQString(systemError ? 173 : 152));
    RedrawControl(m_txtExplain);
}
