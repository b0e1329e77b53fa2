/*
 * Runs the environment check page: the button starts a run that resets all three rows, animates
 * the first row's mark and starts a worker thread calling the three probes in order. The worker
 * posts one result event per probe and stops after the first failure. The page drops events of
 * older runs by their run number, sets the row's mark and status, moves the animation to the next
 * row, and after the last result joins the worker and hands m_result's code to the host.
 */
#include "pages/env_chk_page_dlg.h"

#include <QCoreApplication>
#include <QPushButton>

#include "checks/env_checks.h"
#include "controls/image_static.h"
#include "controls/my_text_ctrl.h"
#include "pages/page_text.h"
#include "pages/wizard_host.h"
#include "res/string_table.h"

using Vireo::Res::LoadQString;

namespace {

constexpr int kTemplateId = 131;
constexpr int kGifUnchecked = 150;
constexpr int kGifChecking = 149;
constexpr int kGifPassed = 152;
constexpr int kGifFailed = 148;
const QColor kGrey(127, 127, 127);
const QColor kBlue(0, 0, 255);
const QColor kRed(255, 0, 0);

/// Message 1025 from the worker: wParam the outcome, lParam the row, plus the run it belongs to.
class CheckResultEvent final : public QEvent {
public:
    // The run number is the one current when the worker started, so results posted before a newer
    // run began are recognised as stale.
    CheckResultEvent(unsigned run, bool ok, int row)
        : QEvent(CEnvChkPageDlg::kCheckResultEventType), m_run(run), m_ok(ok), m_row(row) {}
    const unsigned m_run;
    const bool m_ok;
    const int m_row;
};

}  // namespace

// Posted window messages keep their numbers as Qt event types above QEvent::User.
const QEvent::Type CEnvChkPageDlg::kCheckResultEventType =
    static_cast<QEvent::Type>(QEvent::User + CEnvChkPageDlg::kMessageCheckResult);

CEnvChkPageDlg::CEnvChkPageDlg(CWizardHost& host, QWidget* parent)
    : CMyDialog(kTemplateId, parent),
      m_host(host),
      m_txtIntro(new CMyTextCtrl(this)),
      m_txtNote(new CMyTextCtrl(this)),
      m_btnCheck(new QPushButton(QStringLiteral("チェックする"), this)) {
    // Each of the three rows gets a label, a mark and a status text, all children of the page.
    for (std::size_t i = 0; i < 3; ++i) {
        m_txtLabel[i] = new CMyTextCtrl(this);
        m_imgMark[i] = new CImageStatic(this);
        m_txtStatus[i] = new CMyTextCtrl(this);
    }
    // The page templates are child windows without a caption, shown inside the wizard frame.
    setWindowFlags(Qt::Widget);
    m_nFrameX = 5;
    m_nFrameY = 10;
    m_nFrameWidth = 480;
    m_nFrameHeight = 250;
}

CEnvChkPageDlg::~CEnvChkPageDlg() {
    // StopWorker sets the stop flag and waits for the probe in progress to return, so destruction
    // blocks until it does.
    StopWorker();
    for (CImageStatic* mark : m_imgMark) mark->StopAnimation();
}

bool CEnvChkPageDlg::OnInitDialog() {
    CMyDialog::OnInitDialog();
    m_imgBackground.LoadGif(165);

    m_txtIntro->setGeometry(MapDialogRect(16, 16, 251, 27));
    m_txtNote->setGeometry(MapDialogRect(16, 129, 251, 25));
    m_btnCheck->setGeometry(MapDialogRect(252, 147, 42, 20));
    m_btnCheck->hide();
    m_btnCheck->setAutoDefault(false);
    connect(m_btnCheck, &QPushButton::clicked, this, &CEnvChkPageDlg::OnCheck);

    CPageText::SetText(m_txtIntro, LoadQString(128));
    CPageText::SetText(m_txtNote, LoadQString(177));
    m_txtIntro->SetTextFont(QString(), 96, 700, 1);
    m_txtNote->SetTextFont(QString(), 96, 700, 1);
    m_txtNote->SetRichTextColor(kBlue);
    for (std::size_t i = 0; i < 3; ++i) {
        // Rows sit 25 dialog units apart: y is 53, 78 and 103, and their labels use strings 129,
        // 130 and 131.
        const int y = 53 + 25 * static_cast<int>(i);
        m_txtLabel[i]->setGeometry(MapDialogRect(34, y, 81, 18));
        m_imgMark[i]->setGeometry(MapDialogRect(151, y, 13, 13));
        m_txtStatus[i]->setGeometry(MapDialogRect(178, y, 81, 18));
        CPageText::SetText(m_txtLabel[i], LoadQString(129 + static_cast<int>(i)));
        m_txtLabel[i]->SetTextFont(QString(), 96, 700, 1);
        m_txtStatus[i]->SetTextFont(QString(), 96, 700, 1);
        m_imgMark[i]->LoadGif(kGifUnchecked);
    }
    return true;
}

void CEnvChkPageDlg::SetFirewallFaqUrl(const std::string& url) {
    if (m_bLinkAttached) return;
    m_link.SetUrl(url);
    // If Attach fails the flag stays false, so a later call tries again with the new URL.
    if (!m_link.Attach(m_txtNote)) return;
    m_link.InitNormalStyle();
    m_link.InitHoverStyle();
    m_bLinkAttached = true;
}

void CEnvChkPageDlg::OnCheck() {
    // The old worker is stopped and joined before a new one is created here, so two workers never
    // write m_result at once.
    StopWorker();
    for (int row = 0; row < 3; ++row) {
        m_imgMark[static_cast<std::size_t>(row)]->StopAnimation();
        SetMark(row, kGifUnchecked);
    }
    for (int row = 0; row < 3; ++row) SetStatus(row, 132, nullptr);
    StartChecking(0);

    // The host string is written on this thread before the worker is created, which is what lets
    // the worker read it without a lock.
    m_strServerHost = m_host.GetBrokerHost();
    m_bStop = false;
    // Events still queued from the previous run carry the old number and are discarded by event().
    const unsigned run = ++m_nRun;
    m_worker = std::thread([this, run] { RunChecks(run); });
}

void CEnvChkPageDlg::RunChecks(unsigned run) {
    for (int row = 0; row < 3 && !m_bStop; ++row) {
        bool ok = false;
        switch (row) {
            case 0:
                ok = CheckPcEnvironment(m_result);
                break;
            case 1:
                ok = CheckConnection(m_result, m_strServerHost);
                break;
            default:
                ok = CheckRemoteEnvironment(m_result);
                break;
        }
        // Qt takes ownership of the posted event and delivers it on the page's thread.
        QCoreApplication::postEvent(this, new CheckResultEvent(run, ok, row));
        // E.g. when the connection probe fails, rows 0 and 1 get events and row 2 is never probed.
        if (!ok) break;
    }
}

void CEnvChkPageDlg::StopWorker() {
    if (!m_worker.joinable()) return;
    // The flag is only seen between probes, so join waits for the probe in progress to finish.
    m_bStop = true;
    m_worker.join();
}

bool CEnvChkPageDlg::event(QEvent* event) {
    if (event->type() != kCheckResultEventType) return CMyDialog::event(event);
    const auto* result = static_cast<const CheckResultEvent*>(event);
    // A stale event is still reported as handled, so it goes no further.
    if (result->m_run == m_nRun) OnCheckResult(result->m_row, result->m_ok);
    return true;
}

void CEnvChkPageDlg::OnCheckResult(int row, bool ok) {
    CImageStatic* mark = m_imgMark[static_cast<std::size_t>(row)];
    // The checking animation is stopped before its mark is swapped for the result GIF.
    if (mark->IsAnimating()) {
        mark->StopAnimation();
        RedrawControl(mark);
    }
    SetMark(row, ok ? kGifPassed : kGifFailed);
    SetStatus(row, ok ? 119 : 120, ok ? &kBlue : &kRed);
    // Rows 0 and 1 passing hand the animation to the next row; a failure, or row 2 passing, ends
    // the run.
    if (ok && row < 2) {
        StartChecking(row + 1);
        return;
    }
    // The worker has posted its last message; it only has to return now.
    if (m_worker.joinable()) m_worker.join();
    // m_result is read only here, after the worker has been joined.
    m_host.OnEnvCheckResult(m_result.m_nCode);
}

void CEnvChkPageDlg::StartChecking(int row) {
    SetMark(row, kGifChecking);
    m_imgMark[static_cast<std::size_t>(row)]->StartAnimation();
    // While a row is being checked its status is the grey text 122.
    SetStatus(row, 122, &kGrey);
}

void CEnvChkPageDlg::SetMark(int row, int gifId) {
    CImageStatic* mark = m_imgMark[static_cast<std::size_t>(row)];
    mark->LoadGif(gifId);
    m_nMark[static_cast<std::size_t>(row)] = gifId;
    RedrawControl(mark);
}

void CEnvChkPageDlg::SetStatus(int row, int textId, const QColor* color) {
    CMyTextCtrl* status = m_txtStatus[static_cast<std::size_t>(row)];
    CPageText::SetText(status, LoadQString(textId));
    if (color) status->SetRichTextColor(*color);
    RedrawControl(status);
}
