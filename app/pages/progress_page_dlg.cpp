#include "pages/progress_page_dlg.h"

#include <QTimerEvent>

#include "controls/image_static.h"
#include "controls/my_text_ctrl.h"
#include "res/string_table.h"

using Vireo::Res::LoadQString;

namespace {

constexpr int kTemplateId = 134;
constexpr int kDotPeriodMs = 500;
const QColor kErrorColor(255, 0, 0);

}  // namespace

CProgressPageDlg::CProgressPageDlg(QWidget* parent)
    : CMyDialog(kTemplateId, parent),
      m_txtMain(new CMyTextCtrl(this)),
      m_imgPicture(new CImageStatic(this)),
      m_txtStatusLabel(new CMyTextCtrl(this)),
      m_txtStatus(new CMyTextCtrl(this)) {
    // The page templates are child windows without a caption, shown inside the wizard frame.
    setWindowFlags(Qt::Widget);
    m_nFrameX = 101;
    m_nFrameY = 127;
    m_nFrameWidth = 268;
    m_nFrameHeight = 58;
}

CProgressPageDlg::~CProgressPageDlg() = default;

bool CProgressPageDlg::OnInitDialog() {
    CMyDialog::OnInitDialog();
    m_imgBackground.LoadGif(165);

    m_txtMain->setGeometry(MapDialogRect(12, 13, 238, 66));
    m_imgPicture->setGeometry(MapDialogRect(69, 80, 13, 13));
    m_txtStatusLabel->setGeometry(MapDialogRect(103, 93, 35, 13));
    m_txtStatus->setGeometry(MapDialogRect(131, 93, 70, 13));

    m_imgPicture->LoadGif(155);
    m_txtStatusLabel->SetText(LoadQString(141));
    m_strDot = LoadQString(148);
    for (CMyTextCtrl* text : {m_txtMain, m_txtStatusLabel, m_txtStatus})
        text->SetTextFont(QString(), 108, 700, 1);
    return true;
}

void CProgressPageDlg::ShowProgress(int mainTextId, int statusTextId) {
    m_txtMain->SetText(LoadQString(mainTextId));
    RedrawControl(m_txtMain);
    m_strStatus = LoadQString(statusTextId);
    SetStatusText(m_strStatus, m_crStatus);
    m_nDots = 0;
    m_timer.start(kDotPeriodMs, this);
}

void CProgressPageDlg::ShowUpdateCheckError() { ShowError(180, 179); }

void CProgressPageDlg::ShowConnectError() { ShowError(149, 150); }

void CProgressPageDlg::ShowShareError() { ShowError(146, 147); }

void CProgressPageDlg::StopProgressTimer() { m_timer.stop(); }

void CProgressPageDlg::ShowError(int mainTextId, int statusTextId) {
    m_timer.stop();
    m_txtMain->SetText(LoadQString(mainTextId));
    RedrawControl(m_txtMain);
    SetStatusText(LoadQString(statusTextId), kErrorColor);
}

void CProgressPageDlg::timerEvent(QTimerEvent* event) {
    if (event->timerId() != m_timer.timerId()) {
        CMyDialog::timerEvent(event);
        return;
    }
    if (++m_nDots > 3) m_nDots = 0;
    SetStatusText(m_strStatus + m_strDot.repeated(static_cast<int>(m_nDots)), m_crStatus);
}

void CProgressPageDlg::SetStatusText(const QString& text, const QColor& color) {
    m_txtStatus->SetText(text);
    m_txtStatus->SetRichTextColor(color);
    RedrawControl(m_txtStatus);
}
