/*
 * Carries the update check thread's reports to the wizard as Qt events posted to a target object,
 * all under one mutex so that Detach stops later posts. Status reports become window-message
 * events with wParam 0. The error text is stored for the user-interface thread to read. A
 * credential question goes as an event holding a promise, and the check thread blocks on its
 * future until the wizard answers or the event is destroyed unanswered.
 */
#include "update_mailbox.h"

#include <QCoreApplication>

#include "window_message_event.h"
#include "wizard_messages.h"

QEvent::Type CWindowMessageEvent::EventType() {
    // Registered once, on the first call; every event of this class shares that number.
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

CUpdateMailbox::CUpdateMailbox(QObject* target) : m_target(target) {}

void CUpdateMailbox::SetError(bool error, const std::string& errorText) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bError = error;
    m_strErrorText = errorText;
}

void CUpdateMailbox::Checked() { Post(UM_UPDATE_CHECKED); }

void CUpdateMailbox::Failed() { Post(UM_UPDATE_CHECK_FAILED); }

void CUpdateMailbox::EndWizard() { Post(kWmAppEndDialog); }

void CUpdateMailbox::TakeError(bool& error, std::string& errorText) {
    std::lock_guard<std::mutex> lock(m_mutex);
    error = m_bError;
    // Copies instead of clearing, so repeated calls return the same state.
    errorText = m_strErrorText;
}

void CUpdateMailbox::Detach() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_target = nullptr;
}

void CUpdateMailbox::Post(std::uint32_t message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_target != nullptr)
        QCoreApplication::postEvent(m_target, new CWindowMessageEvent(message, 0));
}

QEvent::Type CCredentialRequestEvent::EventType() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

bool CUpdateMailbox::AskCredentials(const std::string& proxy, std::string& user,
                                    std::string& password) {
    std::future<CCredentialRequestEvent::Answer> answer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // With the window detached, answers false at once without posting or waiting.
        if (m_target == nullptr) return false;
        auto* request = new CCredentialRequestEvent(proxy);
        answer = request->promise.get_future();
        // Posted under the lock so a concurrent Detach cannot let the request reach a window that
        // is going.
        QCoreApplication::postEvent(m_target, request);
    }
    try {
        // Blocks this thread until the promise is kept. A promise destroyed unkept makes get throw
        // future_error, which is taken as a cancel.
        CCredentialRequestEvent::Answer given = answer.get();
        if (!given.ok) return false;
        user = std::move(given.user);
        password = std::move(given.password);
        return true;
    } catch (const std::future_error&) {
        return false;
    }
}
