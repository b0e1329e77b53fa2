/*
 * Implements the wizard window: it builds the frame, its buttons and pages, and drives a step
 * engine in OnNext that picks the next page from the current page, the last page and the error
 * flag. The update check thread, the session worker and other processes never touch the widgets.
 * They post CWindowMessageEvent events, and event() hands these to OnWindowMessage, whose handlers
 * mostly post kWmCommand with kIdNext to advance again. OnInitDialog must run first, because it
 * creates the pages, starts the update check and creates the proxy and the two events the worker
 * uses. Teardown joins the worker before the proxy and events are freed.
 */
#include "wizard_base_dlg.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScreen>
#include <QThread>
#include <algorithm>
#include <atomic>

#include "checks/update_check.h"
#include "controls/bitmap_button.h"
#include "controls/font_edit.h"
#include "controls/font_faces.h"
#include "controls/image_static.h"
#include "controls/my_text_ctrl.h"
#include "controls/region_from_bitmap.h"
#include "corvane_proxy.h"
#include "pages/credential_dlg.h"
#include "pages/env_chk_page_dlg.h"
#include "pages/input_key_page_dlg.h"
#include "pages/log_dlg.h"
#include "pages/phone_chk_page_dlg.h"
#include "pages/progress_page_dlg.h"
#include "platform/child_process.h"
#include "platform/manual_reset_event.h"
#include "platform/message_bus.h"
#include "res/resource_path.h"
#include "res/string_table.h"
#include "screen_sharing_server.h"
#include "session/session_worker.h"
#include "update_mailbox.h"
#include "window_message_event.h"
#include "wizard_messages.h"

using Vireo::Platform::BusMessage;
using Vireo::Platform::BusReply;
using Vireo::Platform::CChildProcess;
using Vireo::Platform::CManualResetEvent;
using Vireo::Res::LoadQString;
using Vireo::Res::LoadString;

namespace {

constexpr int kTemplateId = 102;
const QColor kTitleColour(255, 255, 255);
constexpr int kCaptionTextId = 117;
// The frame of a dialog window (SM_CXDLGFRAME, SM_CYDLGFRAME): the sharing bar's shape and
// position are given relative to it.
constexpr int kDialogFrame = 3;
// OnConnectFailed compares against these codes. Code 14 sends the customer back to the access
// code. Code 6 gives string 171 without a system error. Any other code gives string 174 and sets
// m_bSystemError.
constexpr int kErrorCodeAccessCode = 14;
constexpr int kErrorCodeUnreachable = 6;

// Environment check codes and the strings that describe them.
int EnvCheckText(std::uint32_t code) {
    // Codes 1 to 7 each have their own string. Any other code, for example 9, falls to 176. Code 0
    // never arrives here because OnEnvCheckResult treats it as a pass first.
    switch (code) {
        case 1:
            return 163;
        case 2:
            return 164;
        case 3:
            return 166;
        case 4:
            return 167;
        case 5:
            return 168;
        case 6:
            return 169;
        case 7:
            return 165;
        default:
            return 176;
    }
}

}  // namespace

// Every child gets this window as its Qt parent, so each is deleted with the window. The
// environment-check and access-code pages also receive *this as their CWizardHost.
CWizardBaseDlg::CWizardBaseDlg(QWidget* parent)
    : CMyDialog(kTemplateId, parent),
      m_icon(Vireo::Res::IconPath(128)),
      m_btnNext(new CBitmapButton(this)),
      m_btnQuit(new CBitmapButton(this)),
      m_btnLog(new CBitmapButton(this)),
      m_btnEndSharing(new CBitmapButton(this)),
      m_btnRetry(new CBitmapButton(this)),
      m_update(std::make_shared<CUpdateCheck>()),
      m_mailbox(std::make_shared<CUpdateMailbox>(this)),
      m_pageEnvChk(new CEnvChkPageDlg(*this, this)),
      m_pagePhone(new CPhoneChkPageDlg(this)),
      m_pageInputKey(new CInputKeyPageDlg(*this, this)),
      m_pageProgress(new CProgressPageDlg(this)),
      m_txtTitle(new CMyTextCtrl(this)),
      m_txtCounter(new CMyTextCtrl(this)),
      m_imgStep(new CImageStatic(this)),
      m_logDlg(new CLogDlg(this)) {
    setWindowTitle(QStringLiteral("Vireo Touch    －HalvexInternet"));
    setWindowIcon(QIcon(m_icon));
    // A plain frame with a caption and a close box, no help or resize handles.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // Locks the frame to the size the template gave it. ShowSharingBar later replaces this with
    // the bar's own fixed size.
    setFixedSize(size());
    m_bReposition = false;
    // The pages stay hidden until OnInitDialog or OnNext shows exactly one of them.
    for (CMyDialog* page :
         {static_cast<CMyDialog*>(m_pageEnvChk), static_cast<CMyDialog*>(m_pagePhone),
          static_cast<CMyDialog*>(m_pageInputKey), static_cast<CMyDialog*>(m_pageProgress)})
        page->hide();
    m_logDlg->hide();
    // A proxy that asks the update check for credentials is answered by the customer in a
    // dialog of this window.
    m_update->credentialPrompt = [mailbox = m_mailbox](const std::string& proxy, std::string& user,
                                                       std::string& password) {
        return mailbox->AskCredentials(proxy, user, password);
    };
    // The title and the counter are drawn over the background; a drag that starts on them
    // moves the window like one on the background.
    for (QWidget* text : {static_cast<QWidget*>(m_txtTitle), static_cast<QWidget*>(m_txtCounter)})
        text->setAttribute(Qt::WA_TransparentForMouseEvents);
}

CWizardBaseDlg::~CWizardBaseDlg() {
    // Runs before any other teardown. Then sharing is stopped, which sets the stop event. Then the
    // worker is joined, and only then is the proxy it points at freed.
    m_mailbox->Detach();
    StopScreenSharing();
    // The worker uses the proxy and the events until its last step.
    JoinSessionWorker();
    m_proxy.reset();
}

bool CWizardBaseDlg::OnInitDialog() {
    CMyDialog::OnInitDialog();
    // The GIF numbers here and below are resource numbers of the image files.
    m_imgBackground.LoadGif(164);
    // The step image starts at one pixel and is then resized to the loaded GIF's size hint, so its
    // size always comes from the image.
    m_imgStep->setGeometry(QRect(QPoint(0, 0), QSize(1, 1)));
    m_imgStep->LoadGif(144);
    m_imgStep->resize(m_imgStep->sizeHint());
    SetupButtons();

    // The title runs on one line to the header's right edge: in the substitute font the
    // longest titles ("…チェックしています") are wider than the template's 200 units.
    const QRect title = MapDialogRect(46, 19, 200, 14);
    // The width is the larger of the template width and the room to the right edge less 8 pixels.
    // For example, at x 69 in a 400-pixel frame that is 400 - 69 - 8 = 323 pixels.
    m_txtTitle->setGeometry(title.x(), title.y(), std::max(title.width(), width() - title.x() - 8),
                            title.height());
    m_txtTitle->setLineWrapMode(QTextEdit::NoWrap);
    m_txtTitle->SetTextFont(CFontFaces::DialogFace(), 128, 700, 1);
    SetTitle(153);
    m_txtCounter->setGeometry(MapDialogRect(141, 252, 24, 13));
    m_txtCounter->setLineWrapMode(QTextEdit::NoWrap);
    m_txtCounter->SetTextFont(QStringLiteral("Arial Black"), 96, 900, 0);
    m_txtCounter->hide();
    // Both are drawn over the step image, which covers the whole header.
    m_txtTitle->raise();
    m_txtCounter->raise();

    // Creation stops at the first page that fails. The log dialog is not hidden in this loop,
    // because the constructor already hid it.
    bool created = true;
    for (CMyDialog* dialog :
         {static_cast<CMyDialog*>(m_pageEnvChk), static_cast<CMyDialog*>(m_pagePhone),
          static_cast<CMyDialog*>(m_pageInputKey), static_cast<CMyDialog*>(m_pageProgress),
          static_cast<CMyDialog*>(m_logDlg)}) {
        if (!dialog->Create()) {
            created = false;
            break;
        }
        if (dialog != m_logDlg) dialog->hide();
    }
    // Neither failure path returns early, so the proxy, the events and the progress page are still
    // set up and the destructor finds them. done is queued so it runs after OnInitDialog has
    // returned.
    if (!created) {
        ShowMessage(158, QMessageBox::Critical);
        QMetaObject::invokeMethod(
            this, [this] { done(QDialog::Accepted); }, Qt::QueuedConnection);
    } else if (!StartUpdateCheck()) {
        ShowMessage(157, QMessageBox::Critical);
        QMetaObject::invokeMethod(
            this, [this] { done(QDialog::Accepted); }, Qt::QueuedConnection);
    }

    // StartSessionWorker passes these to the worker as raw pointers. They live until the
    // destructor, after the join.
    m_proxy = std::make_unique<Tqmr::QX::Proxy::CorvaneProxy>();
    m_connErrorEvent = std::make_unique<CManualResetEvent>();
    m_stopEvent = std::make_unique<CManualResetEvent>();
    // The first page is the progress page while the update check runs. m_lastPage is still null,
    // which OnNext reads as "go to the environment check" once the check succeeds.
    m_pageProgress->ShowProgress(181, 178);
    m_currentPage = m_pageProgress;
    m_pageProgress->show();

    // The frame opens in the middle of the screen.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    return true;
}

void CWizardBaseDlg::SetupButtons() {
    // Each row gives a button, its template rectangle, its normal and pressed bitmaps, and its
    // label. Only the top-left corner of the rectangle is used, and SizeToContent takes the size
    // from the bitmap.
    struct Face {
        CBitmapButton* button;
        int x, y, w, h;
        unsigned normal, pressed;
        const char* text;
    };
    const Face faces[] = {
        {m_btnNext, 173, 223, 55, 22, 174, 176, "次へ"},
        {m_btnQuit, 243, 231, 53, 17, 179, 180, "終了する"},
        {m_btnLog, 40, 231, 53, 16, 172, 173, "ログ"},
        {m_btnEndSharing, 140, 2, 50, 14, 160, 162, "共有終了"},
        {m_btnRetry, 102, 223, 55, 22, 189, 188, "再試行"},
    };
    for (const Face& face : faces) {
        face.button->setText(QString::fromUtf8(face.text));
        face.button->move(MapDialogRect(face.x, face.y, face.w, face.h).topLeft());
        face.button->LoadBitmaps(face.normal, face.pressed, 0, 0);
        face.button->SizeToContent();
    }
    // Reloads Next with the four-bitmap set that includes a disabled face, which the table's load
    // lacked.
    SetNextBitmaps(false);
    // Next is the default button, so Enter presses it while it is visible and enabled.
    m_btnNext->setDefault(true);
    m_btnNext->hide();
    m_btnLog->hide();
    m_btnEndSharing->hide();
    m_btnRetry->hide();
    connect(m_btnNext, &QAbstractButton::clicked, this, &CWizardBaseDlg::OnNext);
    connect(m_btnQuit, &QAbstractButton::clicked, this, &CWizardBaseDlg::OnQuit);
    connect(m_btnLog, &QAbstractButton::clicked, this, &CWizardBaseDlg::OnShowLog);
    connect(m_btnRetry, &QAbstractButton::clicked, this, &CWizardBaseDlg::OnRetry);
    connect(m_btnEndSharing, &QAbstractButton::clicked, this, &CWizardBaseDlg::OnEndSharing);
}

void CWizardBaseDlg::SetNextBitmaps(bool agree) {
    // The "agree" set is used on the access-code page and when the access code is asked for again.
    if (agree)
        m_btnNext->LoadBitmaps(181, 182, 0, 192);
    else
        m_btnNext->LoadBitmaps(174, 176, 0, 175);
    m_btnNext->SizeToContent();
}

void CWizardBaseDlg::SetTitle(int textId) {
    // Text id 0 gives an empty title. The step image is redrawn as well because the title is drawn
    // over it.
    m_txtTitle->SetText(textId == 0 ? QString() : LoadQString(static_cast<unsigned>(textId)));
    m_txtTitle->SetRichTextColor(kTitleColour);
    RedrawControl(m_txtTitle);
    RedrawControl(m_imgStep);
}

// --- the pages' host -------------------------------------------------------------------------

void CWizardBaseDlg::EnableNextButton(bool enable) { m_btnNext->setEnabled(enable); }

void CWizardBaseDlg::FocusNextButton() { m_btnNext->setFocus(Qt::TabFocusReason); }

std::string CWizardBaseDlg::GetBrokerHost() const { return m_update->local.GetBrokerHost(); }

void CWizardBaseDlg::OnEnvCheckResult(std::uint32_t code) {
    // Code 0 is a pass. Next is posted rather than called, so OnNext runs from the event loop
    // after this call and the page's caller have returned.
    if (code == 0) {
        PostMessage(Vireo::Platform::kWmCommand, kIdNext);
        return;
    }
    // With m_bError set, the next press of Next leads to the phone page instead of the access
    // code.
    m_bError = true;
    m_btnLog->show();
    m_strErrorText = LoadString(static_cast<unsigned>(EnvCheckText(code)));
    m_btnRetry->show();
    m_btnNext->show();
    m_btnNext->setEnabled(true);
    m_btnNext->setFocus(Qt::OtherFocusReason);
}

// --- messages ------------------------------------------------------------------------------

void CWizardBaseDlg::PostMessage(std::uint32_t message, std::uint64_t wParam) {
    // Qt's queue takes ownership of the event and deletes it after delivery. This is why
    // PostMessage may be called from worker threads.
    QCoreApplication::postEvent(this, new CWindowMessageEvent(message, wParam));
}

bool CWizardBaseDlg::event(QEvent* event) {
    // Only the two private event types are handled here; everything else goes to the base class.
    if (event->type() == CWindowMessageEvent::EventType()) {
        const auto* message = static_cast<CWindowMessageEvent*>(event);
        OnWindowMessage(message->Message(), message->WParam());
        return true;
    }
    if (event->type() == CCredentialRequestEvent::EventType()) {
        // The credential dialog runs modally on this thread. Fulfilling the promise hands the
        // answer back to the thread that posted the request, so each request event must set its
        // promise exactly once.
        auto* request = static_cast<CCredentialRequestEvent*>(event);
        CCredentialRequestEvent::Answer answer;
        CCredentialDlg dialog(request->proxy, this);
        answer.ok = dialog.Ask(answer.user, answer.password);
        request->promise.set_value(std::move(answer));
        return true;
    }
    return CMyDialog::event(event);
}

void CWizardBaseDlg::OnWindowMessage(std::uint32_t message, std::uint64_t wParam) {
    switch (message) {
        case Vireo::Platform::kWmCommand:
            // Only the Next command is acted on. Other command ids and unknown messages are
            // dropped.
            if (wParam == kIdNext) OnNext();
            return;
        case UM_CONNECTED:
            OnConnected();
            return;
        case UM_CONNECT_FAILED:
            OnConnectFailed(wParam);
            return;
        case UM_SHARING_STARTED:
            OnSharingStarted();
            return;
        case UM_SHARING_FAILED:
            OnSharingFailed();
            return;
        case UM_CONNECTION_LOST:
            OnConnectionLost();
            return;
        case UM_SHARING_ENDED:
            OnSharingEnded();
            return;
        case UM_UPDATE_CHECKED:
            OnUpdateChecked();
            return;
        case UM_UPDATE_CHECK_FAILED:
            OnUpdateCheckFailed();
            return;
        case kWmAppEndDialog:
            done(QDialog::Accepted);
            return;
        default:
            return;
    }
}

BusReply CWizardBaseDlg::OnBusMessage(const BusMessage& message) {
    BusReply reply;
    // Every case returns a default reply. Only an unknown message sets its result to -1.
    switch (message.message) {
        case Vireo::Platform::kWmCommand: {
            // Like a click on the control: only a button that can be seen and used reacts.
            const int id = static_cast<int>(message.wParam);
            // An open message box takes precedence over everything else. Id 1 clicks OK and any
            // other id clicks Cancel; a missing button does nothing.
            if (m_activeBox != nullptr) {
                const auto which = id == 1 ? QMessageBox::Ok : QMessageBox::Cancel;
                if (QAbstractButton* button = m_activeBox->button(which)) button->click();
                return reply;
            }
            if (m_logDlg->isVisible()) {
                // OK or Cancel answers the log dialog, which has only its close button.
                if (id == 1 || id == 2) m_logDlg->GetCloseButton()->click();
                return reply;
            }
            // A frame button, reached only when no message box or log dialog is open. Ids without
            // a button, such as the title or the counter, give nullptr and are ignored.
            CBitmapButton* button = Button(id);
            if (button != nullptr && button->isVisible() && button->isEnabled()) button->click();
            return reply;
        }
        case Vireo::Platform::kWmChar: {
            QWidget* target = QApplication::focusWidget();
            if (target == nullptr) return reply;
            // The wParam is taken as one UTF-16 unit. A press and a release carrying it as text,
            // with key code 0, go to whatever widget has focus.
            const QString text(QChar(static_cast<char16_t>(message.wParam)));
            QCoreApplication::postEvent(target,
                                        new QKeyEvent(QEvent::KeyPress, 0, Qt::NoModifier, text));
            QCoreApplication::postEvent(target,
                                        new QKeyEvent(QEvent::KeyRelease, 0, Qt::NoModifier, text));
            return reply;
        }
        case Vireo::Platform::kWmAppDescribe: {
            reply.data = QJsonDocument(Describe()).toJson(QJsonDocument::Compact).toStdString();
            return reply;
        }
        // A second start asks the wizard to come to the front. A minimized window is restored
        // first so raising it shows something.
        case kWmAppActivate:
            if (isMinimized()) showNormal();
            raise();
            activateWindow();
            return reply;
        // What the screen-sharing server may tell; the other user messages come only from this
        // program's own threads.
        case UM_SHARING_STARTED:
        case UM_SHARING_FAILED:
        case UM_SHARING_ENDED:
            // These are re-posted with wParam 0, so they are handled in the normal message order
            // through OnWindowMessage.
            PostMessage(message.message, 0);
            return reply;
        default:
            reply.result = -1;
            return reply;
    }
}

CBitmapButton* CWizardBaseDlg::Button(int id) const {
    // Maps the five frame buttons' template ids to their widgets. The title, counter and
    // step-image ids return nullptr.
    switch (id) {
        case kIdNext:
            return m_btnNext;
        case kIdQuit:
            return m_btnQuit;
        case kIdLog:
            return m_btnLog;
        case kIdEndSharing:
            return m_btnEndSharing;
        case kIdRetry:
            return m_btnRetry;
        default:
            return nullptr;
    }
}

// --- the step engine -------------------------------------------------------------------------

void CWizardBaseDlg::OnNext() {
    // Recorded before any change so OnRetry knows which step to repeat. The decision below runs in
    // this order. An error goes to the phone page. The environment check goes to the access code
    // (step 3). The access code goes to the progress page and starts the worker (step 4). The
    // progress page after the access code starts sharing (step 5). The progress page after any
    // other page becomes the sharing bar. The progress page with no last page goes to the
    // environment check (step 2). Anything else closes the wizard.
    m_pageAtEntry = m_currentPage;
    int title = 0;
    bool showNext = true;
    bool disableNext = false;
    bool showCounter = true;
    bool agreeBitmaps = false;
    unsigned step = 0;

    if (m_bError) {
        m_currentPage = m_pagePhone;
        title = 151;
        showCounter = false;
        showNext = false;
        // A null last page at an error means the update check stage failed, so the downloaded
        // numbers are not available.
        if (m_lastPage == nullptr) {
            // The update check failed: only the local numbers are known.
            m_pagePhone->SetSupportTel(m_update->local.GetSupportTEL());
            m_pagePhone->SetSupportMobileTel(m_update->local.GetSupportMobileTEL());
        }
        m_pagePhone->SetFallbackMessage(m_bSystemError);
        m_btnLog->show();
        m_btnLog->setFocus(Qt::OtherFocusReason);
    } else if (m_currentPage == m_pageEnvChk) {
        m_currentPage = m_pageInputKey;
        title = 105;
        m_imgStep->LoadGif(143);
        step = 3;
        disableNext = true;
        agreeBitmaps = true;
    } else if (m_currentPage == m_pageInputKey) {
        m_currentPage = m_pageProgress;
        title = 109;
        m_imgStep->LoadGif(154);
        step = 4;
        showNext = false;
        m_strAccessCode = m_pageInputKey->GetAccessCode();
        StartSessionWorker();
        m_pageProgress->ShowProgress(140, 142);
    } else if (m_currentPage == m_pageProgress && m_lastPage == m_pageInputKey) {
        title = 111;
        step = 5;
        showNext = false;
        m_pageProgress->ShowProgress(144, 145);
        StartScreenSharing();
    } else if (m_currentPage == m_pageProgress && m_lastPage != nullptr) {
        ShowSharingBar();
        return;
    } else if (m_currentPage == m_pageProgress) {
        m_currentPage = m_pageEnvChk;
        title = 106;
        m_imgStep->LoadGif(146);
        step = 2;
        showNext = false;
        m_pagePhone->SetSupportTel(m_update->downloaded.GetSupportTEL());
        m_pagePhone->SetSupportMobileTel(m_update->downloaded.GetSupportMobileTEL());
        m_pageEnvChk->SetFirewallFaqUrl(m_update->downloaded.GetFirewallFaqURL());
        // Command 1012 runs once the page is on show.
        QMetaObject::invokeMethod(m_pageEnvChk, "OnCheck", Qt::QueuedConnection);
    } else {
        done(QDialog::Accepted);
        return;
    }

    // The tail is shared by every branch that shows a page. The old page is hidden only when it
    // differs, because step 5 keeps the progress page.
    m_lastPage = m_pageAtEntry;
    if (m_pageAtEntry != nullptr && m_pageAtEntry != m_currentPage) m_pageAtEntry->hide();
    m_currentPage->show();
    SetTitle(title);
    // For example, step 3 shows "3 / 6". The error branch leaves step at 0 but hides the counter.
    m_txtCounter->SetText(QString::asprintf("%u / 6", step));
    RedrawControl(m_txtCounter);
    m_txtCounter->setVisible(showCounter);
    SetNextBitmaps(agreeBitmaps);
    // Next is disabled after its bitmaps are set. On the access-code page it stays disabled until
    // the page enables it through EnableNextButton.
    if (disableNext) m_btnNext->setEnabled(false);
    m_btnNext->setVisible(showNext);
    m_btnRetry->hide();

    if (m_currentPage == m_pageInputKey) {
        // The terms first, with the caret at the start, then the first box for the digits.
        m_pageInputKey->GetTermsControl()->setFocus(Qt::OtherFocusReason);
        m_pageInputKey->GetTermsControl()->moveCursor(QTextCursor::Start);
        m_pageInputKey->GetDigitBox(0)->setFocus(Qt::OtherFocusReason);
    }
}

void CWizardBaseDlg::ShowErrorButtons() {
    // Next is shown and enabled next to Retry. Because the callers set m_bError, pressing it leads
    // to the phone page.
    m_btnNext->setEnabled(true);
    m_btnNext->show();
    m_btnRetry->show();
}

void CWizardBaseDlg::OnConnected() {
    m_pageProgress->StopProgressTimer();
    // The posted Next finds the progress page after the access code and starts the screen share.
    m_btnNext->setEnabled(true);
    PostMessage(Vireo::Platform::kWmCommand, kIdNext);
}

void CWizardBaseDlg::OnConnectFailed(std::uint64_t code) {
    // The worker has already posted its failure. Joining it also resets both events, so a later
    // attempt starts clean.
    JoinSessionWorker();
    if (code == kErrorCodeAccessCode) {
        m_pageProgress->StopProgressTimer();
        RetryAccessCode();
        return;
    }
    m_bError = true;
    m_btnLog->show();
    if (code == kErrorCodeUnreachable) {
        m_strErrorText = LoadString(171);
    } else {
        m_strErrorText = LoadString(174);
        m_bSystemError = true;
    }
    m_pageProgress->ShowConnectError();
    ShowErrorButtons();
}

void CWizardBaseDlg::RetryAccessCode() {
    // Setting the environment check as current makes the posted Next take that branch. It returns
    // to the access-code page without running the check again. The progress page is hidden here
    // because OnNext will hide only the page it thinks it is leaving.
    m_currentPage = m_pageEnvChk;
    m_pageInputKey->ShowInvalidCodeMessage();
    m_pageProgress->hide();
    SetNextBitmaps(true);
    m_btnNext->setEnabled(true);
    PostMessage(Vireo::Platform::kWmCommand, kIdNext);
}

void CWizardBaseDlg::OnSharingStarted() {
    m_pageProgress->StopProgressTimer();
    PostMessage(Vireo::Platform::kWmCommand, kIdNext);
    // Setting the flag after posting is fine because the posted Next runs later. The flag decides
    // what OnSharingEnded does.
    m_bSharingStarted = true;
}

void CWizardBaseDlg::OnSharingFailed() {
    m_pageProgress->ShowShareError();
    m_bError = true;
    m_btnLog->show();
    // StartScreenSharing also reaches this handler through a posted UM_SHARING_FAILED when the
    // server cannot start.
    m_strErrorText = LoadString(175);
    ShowErrorButtons();
}

void CWizardBaseDlg::OnConnectionLost() {
    // EndOnce shows at most one exit message across every closing path. done(0) has the same value
    // as Rejected.
    EndOnce(155, QMessageBox::Warning);
    done(0);
}

void CWizardBaseDlg::OnSharingEnded() {
    if (m_bSharingStarted) {
        StopScreenSharing();
        EndOnce(156, QMessageBox::Information);
        done(0);
        return;
    }
    // Before sharing started this is a failed share like UM_SHARING_FAILED, whose "再試行"
    // starts the server again: the overlay session must stay for the operator to come back
    // through, so only the server is closed.
    CloseScreenSharing();
    OnSharingFailed();
}

void CWizardBaseDlg::OnUpdateChecked() {
    // The mailbox's TakeError receives the error flag and text. If the flag ends up set, the
    // posted Next leads to the phone page instead of the environment check.
    m_mailbox->TakeError(m_bError, m_strErrorText);
    m_pageProgress->StopProgressTimer();
    PostMessage(Vireo::Platform::kWmCommand, kIdNext);
}

void CWizardBaseDlg::OnUpdateCheckFailed() {
    m_mailbox->TakeError(m_bError, m_strErrorText);
    m_pageProgress->ShowUpdateCheckError();
    m_btnLog->show();
    ShowErrorButtons();
}

// --- buttons -------------------------------------------------------------------------------

void CWizardBaseDlg::OnRetry() {
    // A null m_pageAtEntry means OnNext has never run, so the update check itself failed and is
    // started again.
    m_bError = false;
    if (m_pageAtEntry == nullptr) {
        if (!StartUpdateCheck()) {
            ShowMessage(157, QMessageBox::Critical);
            done(QDialog::Accepted);
            return;
        }
        m_btnNext->hide();
        m_pageProgress->ShowProgress(181, 178);
    } else {
        // The wait after the server is closed gives it time to stop. The rewind then makes the
        // posted Next repeat the failed step. After an environment-check failure, current is the
        // progress page with no last page, so the check runs again. After a connect failure,
        // current becomes the access-code page, which restarts the worker. After a share failure,
        // current becomes the progress page with the access code as last page, which starts
        // sharing again.
        if (CloseScreenSharingServer()) QThread::msleep(1500);
        if (m_currentPage == m_pageEnvChk)
            m_lastPage = nullptr;
        else if (m_currentPage == m_pageProgress)
            m_lastPage = m_pageInputKey;
        m_currentPage = m_pageAtEntry;
        PostMessage(Vireo::Platform::kWmCommand, kIdNext);
    }
    m_btnRetry->hide();
    m_btnLog->hide();
}

void CWizardBaseDlg::OnEndSharing() {
    // Any answer but OK, including an answer clicked through OnBusMessage, keeps sharing running.
    if (ShowMessage(116, QMessageBox::Question, true) != QMessageBox::Ok) return;
    StopScreenSharing();
    EndOnce(118, QMessageBox::Information);
    reject();
}

void CWizardBaseDlg::OnQuit() { reject(); }

void CWizardBaseDlg::OnShowLog() {
    m_logDlg->ShowDiagnostics(m_strErrorText);
    // The whole frame is disabled while the log dialog is on show, so only the log dialog takes
    // input.
    setEnabled(false);
    m_logDlg->show();
    m_logDlg->raise();
}

void CWizardBaseDlg::reject() {
    // Quit, the close box and the end-sharing path all pass through here, so sharing is always
    // stopped before the dialog ends.
    StopScreenSharing();
    done(QDialog::Rejected);
}

void CWizardBaseDlg::closeEvent(QCloseEvent* event) {
    // The close box is a cancel request.
    event->ignore();
    reject();
}

// --- the session worker and the screen-sharing server ----------------------------------------

void CWizardBaseDlg::StartSessionWorker() {
    // A connected worker never ends before the wizard does; an earlier attempt has ended (its
    // failure message was handled), so joining here never waits on a live session.
    JoinSessionWorker();
    // The work object holds raw pointers into this window's members. It stays alive until
    // JoinSessionWorker resets it after the join. The thread captures only this object.
    m_sessionWork = std::make_unique<CSessionWork>();
    m_sessionWork->proxy = m_proxy.get();
    m_sessionWork->accessCode = m_strAccessCode;
    m_sessionWork->brokerPassword = m_update->local.GetBrokerPassword();
    m_sessionWork->brokerUri = m_update->downloaded.GetBrokerURI();
    m_sessionWork->stopEvent = m_stopEvent.get();
    m_sessionWork->connErrorEvent = m_connErrorEvent.get();
    // Capturing this is valid because the destructor joins the worker before the window is gone.
    m_sessionWork->post = [this](std::uint32_t message, std::uint64_t wParam) {
        PostMessage(message, wParam);
    };
    m_sessionThread = std::thread([work = m_sessionWork.get()] { SessionThread(*work); });
}

void CWizardBaseDlg::JoinSessionWorker() {
    // Setting the stop event makes a waiting worker return. Without a thread, only the work object
    // is freed.
    if (m_sessionThread.joinable()) {
        if (m_stopEvent) m_stopEvent->Set();
        m_sessionThread.join();
        // A worker that ended before it waited left the events as they were.
        if (m_stopEvent) m_stopEvent->Reset();
        if (m_connErrorEvent) m_connErrorEvent->Reset();
    }
    m_sessionWork.reset();
}

void CWizardBaseDlg::StartScreenSharing() {
    // With UAC enabled, the server is started with the install argument and marked installed, so
    // CloseScreenSharing uninstalls it. The mark is set even if the start failed.
    const bool install = m_pageEnvChk->IsUacEnabled();
    m_vncProcess = StartScreenSharingServer(install ? "-install" : "");
    if (install) m_bVncInstalled = true;
    if (!m_vncProcess) {
        m_bError = true;
        PostMessage(UM_SHARING_FAILED);
    }
}

void CWizardBaseDlg::StopScreenSharing() {
    // The stop event stays set until JoinSessionWorker resets it. The 100 ms sleep blocks this
    // thread.
    CloseScreenSharing();
    if (m_stopEvent) {
        m_stopEvent->Set();
        QThread::msleep(100);
    }
}

void CWizardBaseDlg::CloseScreenSharing() {
    if (m_bVncInstalled) {
        // The uninstall process is detached and not waited for.
        if (auto uninstall = StartScreenSharingServer("-uninstall")) uninstall->Detach();
        m_bVncInstalled = false;
    }
    // If the server does not accept the close request, m_vncProcess is kept, so a later call tries
    // again.
    if (m_vncProcess) {
        QThread::msleep(500);
        if (CloseScreenSharingServer()) {
            // It has stopped x11vnc and is on its way out; a reaper collects it.
            m_vncProcess->Detach();
            m_vncProcess.reset();
        }
    }
}

// --- the sharing bar -------------------------------------------------------------------------

void CWizardBaseDlg::ShowSharingBar() {
    // Changing window flags hides a visible widget in Qt, which is why show() is called at the
    // end. The GIF number is a resource number.
    m_bSharingBar = true;
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    m_imgBackground.LoadGif(168);
    m_nBackgroundX = kDialogFrame;
    m_nBackgroundY = kDialogFrame;
    m_btnEndSharing->show();
    m_btnEndSharing->setEnabled(true);

    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    setFixedSize(396, 37);
    // The bar is 396 × 37 pixels. On a 1920-pixel screen it sits at x = 960 - 190 - 3 = 767, and
    // its frame extends above the top edge at y = -3. The mask comes from bitmap 163, offset by
    // the frame.
    move(screen.width() / 2 - 190 - kDialogFrame, -kDialogFrame);
    setMask(CRegionFromBitmap::Make(163, kDialogFrame, kDialogFrame));

    // Everything but the end-sharing button and the background is hidden.
    for (QWidget* widget : {static_cast<QWidget*>(m_btnNext), static_cast<QWidget*>(m_imgStep),
                            static_cast<QWidget*>(m_txtTitle), static_cast<QWidget*>(m_txtCounter),
                            static_cast<QWidget*>(m_btnLog), static_cast<QWidget*>(m_btnQuit),
                            static_cast<QWidget*>(m_btnRetry)})
        widget->hide();
    if (m_currentPage != nullptr) m_currentPage->hide();
    show();
    raise();
    update();
}

void CWizardBaseDlg::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // The offset is taken from the frame's top-left corner. Presses on the title and counter
        // reach here because the constructor made them transparent to the mouse.
        m_dragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
        event->accept();
        return;
    }
    CMyDialog::mousePressEvent(event);
}

void CWizardBaseDlg::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton) {
        // Moves the window so the point under the cursor stays at the offset recorded on press.
        move(event->globalPosition().toPoint() - m_dragOffset);
        event->accept();
        return;
    }
    CMyDialog::mouseMoveEvent(event);
}

// --- message boxes and the update check ------------------------------------------------------

int CWizardBaseDlg::ShowMessage(int textId, int icon, bool okCancel) {
    const QString text = LoadQString(static_cast<unsigned>(textId));
    // Caption 117, and OK or OK plus Cancel. The icon value is cast directly to QMessageBox::Icon.
    QMessageBox box(static_cast<QMessageBox::Icon>(icon), LoadQString(kCaptionTextId), text,
                    okCancel ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok, this);
    m_messageLog.append(text);
    // The box lives on the stack. Its pointer is published only while exec runs, so OnBusMessage
    // can click it, and it is cleared before the box is destroyed.
    m_activeBox = &box;
    const int answer = box.exec();
    m_activeBox = nullptr;
    return answer;
}

void CWizardBaseDlg::EndOnce(int textId, int icon) {
    // The first caller shows its message; every later call shows nothing.
    if (m_bExitNotified) return;
    m_bExitNotified = true;
    ShowMessage(textId, icon);
}

namespace {
// Counts update-check threads that have not returned. Each thread decrements it as its last step.
std::atomic<int> g_updateChecksRunning{0};
}

int CWizardBaseDlg::UpdateChecksRunning() { return g_updateChecksRunning.load(); }

bool CWizardBaseDlg::StartUpdateCheck() {
    // The count is raised before the thread exists, so a reading taken after a successful return
    // includes it. The thread holds shared pointers to the mailbox and the check, which is what
    // lets it be detached and outlive the window.
    ++g_updateChecksRunning;
    try {
        std::thread([mailbox = m_mailbox, update = m_update] {
            UpdateCheckThread(*mailbox, *update);
            --g_updateChecksRunning;
        }).detach();
        return true;
    } catch (const std::system_error&) {
        --g_updateChecksRunning;
        return false;
    }
}
