/*
 * Tests CUpdateMailbox, through which a worker thread asks the wizard window for proxy credentials
 * and reports update-check results, and the CCredentialDlg dialog. FakeWindow plays the window:
 * questions reach it as CCredentialRequestEvent carrying a promise, which it fulfils at once, and
 * reports reach it as CWindowMessageEvent, whose message number it records. AskFromWorker runs the
 * asking call on a second thread while the test thread handles events, because the answer is only
 * given when the window's thread handles the event.
 */
#include "update_mailbox.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "pages/credential_dlg.h"
#include "window_message_event.h"
#include "wizard_messages.h"

namespace {

/// Stands in for the wizard window: answers credential questions with a fixed reply and counts
/// window messages.
class FakeWindow final : public QObject {
public:
    // Returning true marks either event handled; any other event goes on to QObject::event.
    bool event(QEvent* event) override {
        if (event->type() == CCredentialRequestEvent::EventType()) {
            auto* request = static_cast<CCredentialRequestEvent*>(event);
            asked = request->proxy;
            // The same user and password are sent each time; only answerOk changes, and when it is
            // false the test expects both to come back empty.
            request->promise.set_value({answerOk, "proxyuser", "s3cret"});
            return true;
        }
        if (event->type() == CWindowMessageEvent::EventType()) {
            lastMessage = static_cast<CWindowMessageEvent*>(event)->Message();
            return true;
        }
        return QObject::event(event);
    }
    bool answerOk = true;
    std::string asked;
    std::uint32_t lastMessage = 0;
};

/// Runs `ask` on another thread while this one handles events, like the update check thread
/// asking the user-interface thread.
template <typename Ask>
auto AskFromWorker(Ask ask) {
    // Events are handled for at most 30 s; after that get() blocks until the worker has finished.
    auto result = std::async(std::launch::async, ask);
    QElapsedTimer clock;
    clock.start();
    while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
           clock.elapsed() < 30000)
        QApplication::processEvents();
    return result.get();
}

TEST(UpdateMailbox, CredentialQuestionsAreAnsweredOnTheWindowsThread) {
    FakeWindow window;
    auto mailbox = std::make_shared<CUpdateMailbox>(&window);
    for (bool ok : {true, false}) {
        window.answerOk = ok;
        std::string user, password;
        const bool answered = AskFromWorker(
            [&] { return mailbox->AskCredentials("proxy.example:3128", user, password); });
        EXPECT_EQ(answered, ok);
        EXPECT_EQ(window.asked, "proxy.example:3128");
        EXPECT_EQ(user, ok ? "proxyuser" : "");
        EXPECT_EQ(password, ok ? "s3cret" : "");
    }
}

TEST(UpdateMailbox, AGoneWindowCancelsQuestionsAndDropsReports) {
    std::string user, password;
    // The window goes while the question is on its way (queued unanswered, or not yet asked):
    // either way the thread sees a cancel and never waits forever.
    auto window = std::make_unique<FakeWindow>();
    auto mailbox = std::make_shared<CUpdateMailbox>(window.get());
    auto pending = std::async(std::launch::async,
                              [&] { return mailbox->AskCredentials("p:1", user, password); });
    // The first pass that finds the call still pending detaches and destroys the window; later
    // passes only wait for the worker to see the cancel.
    while (pending.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (window) {
            mailbox->Detach();
            window.reset();
        }
    }
    EXPECT_FALSE(pending.get());

    // After Detach, nothing is asked and nothing is posted.
    FakeWindow other;
    auto detached = std::make_shared<CUpdateMailbox>(&other);
    detached->Detach();
    EXPECT_FALSE(detached->AskCredentials("p:1", user, password));
    // A report after Detach posts nothing, so lastMessage stays 0 even after events are handled.
    detached->Checked();
    QApplication::processEvents();
    EXPECT_EQ(other.lastMessage, 0u);
}

TEST(UpdateMailbox, TheErrorStateTravelsWithTheMessage) {
    FakeWindow window;
    CUpdateMailbox mailbox(&window);
    mailbox.SetError(true, "text 160");
    mailbox.Failed();
    // The report comes as a posted event, so it needs an event pass to reach the window before
    // lastMessage can be checked.
    QApplication::processEvents();
    EXPECT_EQ(window.lastMessage, UM_UPDATE_CHECK_FAILED);
    bool error = false;
    std::string text;
    mailbox.TakeError(error, text);
    EXPECT_TRUE(error);
    EXPECT_EQ(text, "text 160");
}

TEST(CredentialDialog, OkGivesBothFieldsAndCancelGivesNothing) {
    for (bool ok : {true, false}) {
        CCredentialDlg dialog("proxy.example:3128");
        dialog.GetUserControl()->setText(QStringLiteral("taro"));
        dialog.GetPasswordControl()->setText(QStringLiteral("pa55"));
        EXPECT_EQ(dialog.GetPasswordControl()->echoMode(), QLineEdit::Password);
        // A zero-delay timer fires only once Ask's own event loop runs, so the button is clicked
        // while the dialog is shown.
        QTimer::singleShot(0, &dialog, [&dialog, ok] {
            auto* box = dialog.findChild<QDialogButtonBox*>();
            box->button(ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
        });
        std::string user = "unchanged", password = "unchanged";
        EXPECT_EQ(dialog.Ask(user, password), ok);
        EXPECT_EQ(user, ok ? "taro" : "unchanged");
        EXPECT_EQ(password, ok ? "pa55" : "unchanged");
    }
}

}  // namespace
