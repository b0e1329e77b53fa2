#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QPoint>
#include <QStringList>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "checks/update_check_report.h"
#include "pages/my_dialog.h"
#include "pages/wizard_host.h"

class CBitmapButton;
class CEnvChkPageDlg;
class CImageStatic;
class CInputKeyPageDlg;
class CLogDlg;
class CMyTextCtrl;
class CPhoneChkPageDlg;
class CProgressPageDlg;
class CUpdateCheck;
class QMessageBox;
namespace Tqmr::QX::Proxy {
class CorvaneProxy;
}
namespace Vireo::Platform {
class CChildProcess;
class CManualResetEvent;
struct BusMessage;
struct BusReply;
}  // namespace Vireo::Platform

/// The wizard: the program's main window. It leads the customer from the update check through
/// the environment check, the access code and the connection to the screen share, shows one page
/// at a time, turns every result into the next page or its error state, and finally shrinks to
/// the always-on-top sharing bar that carries only "共有終了".
///
/// Threads: every member is used on the user-interface thread only. Its workers reach it only
/// by posted window messages: the update check thread through a CUpdateMailbox (which it shares,
/// so a detached check may outlive the window safely), the session worker through PostMessage,
/// which is safe from any thread. The session worker also uses the proxy object and the two
/// events; the window joins the worker (after setting stopEvent) before it frees them.
/// Ownership: the window owns the pages, the log dialog, the proxy object, the events, the
/// screen-sharing server's process and the worker thread.
class CWizardBaseDlg final : public CMyDialog, public CWizardHost {
    Q_OBJECT
public:
    /// The frame's controls, by their template numbers.
    enum ControlId : int {
        kIdNext = 1043,
        kIdQuit = 1044,
        kIdTitle = 1000,
        kIdCounter = 1002,
        kIdLog = 1057,
        kIdStepImage = 1001,
        kIdEndSharing = 1082,
        kIdRetry = 1058,
    };

    explicit CWizardBaseDlg(QWidget* parent = nullptr);
    ~CWizardBaseDlg() override;

    // CWizardHost, for the pages.
    void EnableNextButton(bool enable) override;
    void FocusNextButton() override;
    std::string GetBrokerHost() const override;
    void OnEnvCheckResult(std::uint32_t code) override;

    /// Any thread: posts a window message to this window.
    void PostMessage(std::uint32_t message, std::uint64_t wParam = 0);

    /// A message from another process (the screen-sharing server, a second start, a tool).
    Vireo::Platform::BusReply OnBusMessage(const Vireo::Platform::BusMessage& message);

    /// Tells a started screen-sharing server to close, uninstalls an installed one and hands
    /// the end of the session to the worker. Safe to call more than once.
    void StopScreenSharing();

    /// What the window shows, for tools that read it from outside.
    QJsonObject Describe() const;

    /// Update checks whose thread has not ended yet (one may still wait on the network after
    /// the wizard has closed).
    static int UpdateChecksRunning();

public slots:
    void reject() override;

protected:
    bool OnInitDialog() override;
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void OnNext();
    void OnQuit();
    void OnShowLog();
    void OnRetry();
    void OnEndSharing();
    void OnWindowMessage(std::uint32_t message, std::uint64_t wParam);
    void OnConnected();
    void OnConnectFailed(std::uint64_t code);
    void OnSharingStarted();
    void OnSharingFailed();
    void OnConnectionLost();
    void OnSharingEnded();
    void OnUpdateChecked();
    void OnUpdateCheckFailed();

    void SetupButtons();
    void SetNextBitmaps(bool agree);
    void SetTitle(int textId);
    void ShowErrorButtons();
    void RetryAccessCode();
    bool StartUpdateCheck();
    void StartSessionWorker();
    void JoinSessionWorker();
    void StartScreenSharing();
    /// The screen-sharing server's half of StopScreenSharing: uninstall and close it.
    void CloseScreenSharing();
    void ShowSharingBar();
    /// Shows a message box of the string table (caption 117); the answer as QMessageBox gives.
    int ShowMessage(int textId, int icon, bool okCancel = false);
    void EndOnce(int textId, int icon);
    CBitmapButton* Button(int id) const;

    QPixmap m_icon;
    CBitmapButton* m_btnNext;
    CBitmapButton* m_btnQuit;
    CBitmapButton* m_btnLog;
    CBitmapButton* m_btnEndSharing;
    CBitmapButton* m_btnRetry;

    /// Shared with the update check thread, which may outlive the window.
    std::shared_ptr<CUpdateCheck> m_update;
    std::shared_ptr<class CUpdateMailbox> m_mailbox;

    bool m_bError = false;
    bool m_bSystemError = false;
    std::string m_strErrorText;

    CEnvChkPageDlg* m_pageEnvChk;
    CPhoneChkPageDlg* m_pagePhone;
    CInputKeyPageDlg* m_pageInputKey;
    CProgressPageDlg* m_pageProgress;
    CMyTextCtrl* m_txtTitle;
    CMyTextCtrl* m_txtCounter;
    CImageStatic* m_imgStep;

    CMyDialog* m_pageAtEntry = nullptr;
    CMyDialog* m_currentPage = nullptr;
    CMyDialog* m_lastPage = nullptr;

    bool m_bSharingStarted = false;
    bool m_bSharingBar = false;
    std::unique_ptr<Vireo::Platform::CChildProcess> m_vncProcess;
    bool m_bVncInstalled = false;
    bool m_bExitNotified = false;

    std::string m_strAccessCode;
    std::unique_ptr<Vireo::Platform::CManualResetEvent> m_connErrorEvent;
    std::unique_ptr<Vireo::Platform::CManualResetEvent> m_stopEvent;
    std::unique_ptr<Tqmr::QX::Proxy::CorvaneProxy> m_proxy;
    std::unique_ptr<struct CSessionWork> m_sessionWork;
    std::thread m_sessionThread;

    CLogDlg* m_logDlg;

    /// The message box on show (answerable from outside), and every text shown so far.
    QMessageBox* m_activeBox = nullptr;
    QStringList m_messageLog;
    /// Where a drag of the window started, relative to the window.
    QPoint m_dragOffset;
};
