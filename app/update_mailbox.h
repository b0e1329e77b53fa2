#pragma once

#include <QEvent>
#include <QObject>
#include <future>
#include <mutex>
#include <string>

#include "checks/update_check_report.h"

/// The update check thread's question for proxy credentials, posted to the wizard, which keeps
/// the promise once the customer has answered. An event dropped with its window leaves the
/// promise unkept, which the waiting thread takes as a cancelled prompt.
class CCredentialRequestEvent final : public QEvent {
public:
    struct Answer {
        bool ok = false;
        std::string user;
        std::string password;
    };
    static QEvent::Type EventType();
    explicit CCredentialRequestEvent(std::string proxyName)
        : QEvent(EventType()), proxy(std::move(proxyName)) {}

    const std::string proxy;
    std::promise<Answer> promise;
};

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

    /// Asks the customer for the credentials of `proxy` in a dialog of the wizard and waits for
    /// the answer; false when the customer cancelled or the wizard is gone.
    bool AskCredentials(const std::string& proxy, std::string& user, std::string& password);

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
