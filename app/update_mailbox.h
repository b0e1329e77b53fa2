#pragma once

#include <QObject>
#include <mutex>
#include <string>

#include "checks/update_check_report.h"

/// The update check thread's way into the wizard. The thread holds it by a shared pointer, so a
/// check that is still waiting on the network when the wizard closes finds a mailbox whose window
/// is gone and drops its reports, instead of touching a window that no longer exists.
///
/// Threads: the update check thread calls the IUpdateCheckReport operations; the user-interface
/// thread calls TakeError and Detach. The mutex guards m_target and the pending error; events are
/// posted under it, so Detach returning means no later post reaches the window.
class CUpdateMailbox final : public IUpdateCheckReport {
public:
    /// The event's window message numbers: UM_UPDATE_CHECKED, UM_UPDATE_CHECK_FAILED, and the
    /// private request to end the dialog with IDOK.
    explicit CUpdateMailbox(QObject* target);

    void SetError(bool error, const std::string& errorText) override;
    void Checked() override;
    void Failed() override;
    void EndWizard() override;

    /// The error state the thread reported last, for the handler of its message.
    void TakeError(bool& error, std::string& errorText);
    /// The window is going: no more posts.
    void Detach();

private:
    void Post(std::uint32_t message);

    // Guards m_target, m_bError and m_strErrorText.
    std::mutex m_mutex;
    QObject* m_target;
    bool m_bError = false;
    std::string m_strErrorText;
};
