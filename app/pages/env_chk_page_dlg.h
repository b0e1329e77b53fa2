#pragma once

#include <QEvent>
#include <array>
#include <atomic>
#include <string>
#include <thread>

#include "checks/env_check_result.h"
#include "controls/hyper_link.h"
#include "pages/my_dialog.h"

class CImageStatic;
class CMyTextCtrl;
class CWizardHost;
class QPushButton;

/// The page that checks whether the PC can run a support session: three rows (PC, connection,
/// remote), each with a mark and a status text, checked one after another by the probes on a
/// worker thread; the first failure ends the run. The result code goes to the wizard.
///
/// Threads: everything but the worker runs on the user-interface thread. The worker reads
/// m_strServerHost (written before it starts), writes m_result and reaches the page only by
/// posting message 1025 (a CEnvCheckEvent) carrying its run number; the page reads m_result
/// only after the worker's last post. One worker per run; a new run or the destructor stops
/// the old worker (stop flag, checked between probes) and joins it, and events of an old run
/// are ignored.
class CEnvChkPageDlg final : public CMyDialog {
    Q_OBJECT
public:
    /// Window message 1025 (WM_USER + 1) from the worker, as a posted event.
    static constexpr int kMessageCheckResult = 1025;
    static const QEvent::Type kCheckResultEventType;

    CEnvChkPageDlg(CWizardHost& host, QWidget* parent = nullptr);
    ~CEnvChkPageDlg() override;
    CEnvChkPageDlg(const CEnvChkPageDlg&) = delete;
    CEnvChkPageDlg& operator=(const CEnvChkPageDlg&) = delete;

    /// The first call attaches the link to the firewall note; later calls change nothing.
    void SetFirewallFaqUrl(const std::string& url);
    /// True while the note carries the link.
    bool HasFirewallLink() const { return m_bLinkAttached; }
    /// Whether the PC runs user account control (always false here).
    bool IsUacEnabled() const { return m_result.m_bUacEnabled; }

    /// The GIF number shown by the mark of row 0, 1 or 2.
    int GetRowMark(int row) const { return m_nMark[static_cast<std::size_t>(row)]; }
    /// The mark of row 0, 1 or 2.
    CImageStatic* GetRowMarkControl(int row) const {
        return m_imgMark[static_cast<std::size_t>(row)];
    }
    /// The status text of row 0, 1 or 2.
    CMyTextCtrl* GetRowStatusControl(int row) const {
        return m_txtStatus[static_cast<std::size_t>(row)];
    }

public slots:
    /// Command 1012: starts a new run with all rows unchecked.
    void OnCheck();

protected:
    bool OnInitDialog() override;
    bool event(QEvent* event) override;

private:
    void OnCheckResult(int row, bool ok);
    void SetMark(int row, int gifId);
    void SetStatus(int row, int textId, const QColor* color);
    void StartChecking(int row);
    void StopWorker();
    void RunChecks(unsigned run);

    CWizardHost& m_host;
    CMyTextCtrl* m_txtIntro;
    std::array<CMyTextCtrl*, 3> m_txtLabel{};
    std::array<CImageStatic*, 3> m_imgMark{};
    std::array<int, 3> m_nMark{{150, 150, 150}};
    std::array<CMyTextCtrl*, 3> m_txtStatus{};
    CMyTextCtrl* m_txtNote;
    QPushButton* m_btnCheck;

    CHyperLink m_link;
    bool m_bLinkAttached = false;

    EnvCheckResult m_result;
    std::string m_strServerHost;

    std::thread m_worker;
    std::atomic<bool> m_bStop{false};
    /// Number of the current run; events of other runs are stale.
    unsigned m_nRun = 0;
};
