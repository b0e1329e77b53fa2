#include "pages/progress_page_dlg.h"

#include <QFontMetrics>
#include <QTimerEvent>
#include <algorithm>

#include "controls/image_static.h"
#include "controls/my_text_ctrl.h"
#include "pages/page_text.h"
#include "res/string_table.h"

using Vireo::Res::LoadQString;

namespace {

constexpr int kTemplateId = 134;
constexpr int kDotPeriodMs = 500;
const QColor kErrorColor(255, 0, 0);
/// The status line is never made smaller than this to fit.
constexpr int kSmallestStatusPixels = 11;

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
    // The status line runs on one line to the panel's right edge: in the substitute font
    // "更新チェック中・・・" is wider than the template's 70 units and wrapped out of sight.
    const QRect status = MapDialogRect(131, 93, 70, 13);
    m_txtStatus->setGeometry(status.x(), status.y(),
                             std::max(status.width(), m_nFrameX + m_nFrameWidth - 2 - status.x()),
                             status.height());
    m_txtStatus->setLineWrapMode(QTextEdit::NoWrap);

    m_imgPicture->LoadGif(155);
    // The picture (39 x 50) is larger than its 13 x 13 unit control, which would cut it to its
    // top-left corner; it is shown whole, from the control's corner, inside the panel.
    m_imgPicture->resize(m_imgPicture->sizeHint());
    CPageText::SetText(m_txtStatusLabel, LoadQString(141));
    m_strDot = LoadQString(148);
    for (CMyTextCtrl* text : {m_txtMain, m_txtStatusLabel, m_txtStatus})
        text->SetTextFont(QString(), 108, 700, 1);
    m_statusFont = m_txtStatus->GetTextFont();
    return true;
}

void CProgressPageDlg::ShowProgress(int mainTextId, int statusTextId) {
    CPageText::SetText(m_txtMain, LoadQString(mainTextId));
    RedrawControl(m_txtMain);
    m_strStatus = LoadQString(statusTextId);
    FitStatusFont(m_strStatus + m_strDot.repeated(3));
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
    CPageText::SetText(m_txtMain, LoadQString(mainTextId));
    RedrawControl(m_txtMain);
    const QString status = LoadQString(statusTextId);
    FitStatusFont(status);
    SetStatusText(status, kErrorColor);
}

void CProgressPageDlg::FitStatusFont(const QString& longest) {
    // Sized once for the longest text the line will show, so the dots do not make it jump.
    QFont font = m_statusFont;
    const int room = m_txtStatus->width() - 4;
    while (font.pixelSize() > kSmallestStatusPixels &&
           QFontMetrics(font).horizontalAdvance(longest) > room)
        font.setPixelSize(font.pixelSize() - 1);
    m_txtStatus->setFont(font);
    m_txtStatus->document()->setDefaultFont(font);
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
    CPageText::SetText(m_txtStatus, text);
    m_txtStatus->SetRichTextColor(color);
    RedrawControl(m_txtStatus);
}
