// Shows each page of the wizard and the log dialog on its own, for looking at them. With
// "--save DIR" it saves a screenshot of each (PNG) into DIR and exits; run it on a real X
// server (or Xvfb) so the shots show what the screen shows.
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "controls/font_edit.h"
#include "pages/env_chk_page_dlg.h"
#include "pages/input_key_page_dlg.h"
#include "pages/log_dlg.h"
#include "pages/phone_chk_page_dlg.h"
#include "pages/progress_page_dlg.h"
#include "preview/preview_wizard.h"
#include "res/string_table.h"

namespace {

// Runs a nested event loop for `ms` milliseconds so pending paints, layouts and posted events are
// handled before the caller goes on; the timer is parented to the loop, so it goes away with it.
void Settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

/// Saves what the screen shows of `window`; false when it cannot be grabbed or written.
bool Save(QWidget* window, const QString& dir, const QString& name) {
    // The pause lets the window be mapped and painted first; grabbing at once could capture an
    // empty or half-drawn frame.
    Settle(400);
    QScreen* screen = window->screen();
    // Grabs by the native window id from the screen the window is on, so the shot holds what the
    // screen shows there, including anything lying over the window.
    const QPixmap shot = screen->grabWindow(window->winId());
    const QString path = QDir(dir).filePath(name + QStringLiteral(".png"));
    // A null pixmap short-circuits the save, so a failed grab is reported as FAILED without a file
    // being written.
    const bool saved = !shot.isNull() && shot.save(path);
    std::printf("%s %s\n", saved ? "saved" : "FAILED", qPrintable(path));
    return saved;
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    // indexOf gives -1 when the flag is absent, and requiring saveAt > 0 also rules out index 0,
    // the program's own name.
    const int saveAt = static_cast<int>(args.indexOf(QStringLiteral("--save")));
    // Example: for "preview --save shots" saveAt is 1 and saveDir is "shots"; "preview --save"
    // with nothing after it leaves saveDir empty, which selects the interactive mode.
    const QString saveDir = saveAt > 0 && saveAt + 1 < args.size() ? args[saveAt + 1] : QString();
    if (!saveDir.isEmpty()) QDir().mkpath(saveDir);
    // Stays true only while every screenshot has been saved; it decides the exit status.
    bool ok = true;

    // One step per look: a title, what to set up, and the window to show.
    struct Look {
        QString name;
        std::function<QWidget*(CPreviewWizard&)> make;
    };
    // Each entry returns the window to show and shoot: the wizard for the pages, the dialog itself
    // for the log dialog.
    const std::vector<Look> looks{
        {"env_check_page",
         [](CPreviewWizard& wizard) -> QWidget* {
             auto* page = new CEnvChkPageDlg(wizard, &wizard);
             page->Create();
             page->SetFirewallFaqUrl("https://support.example.invalid/firewall");
             page->show();
             return &wizard;
         }},
        {"env_check_page_failed",
         [](CPreviewWizard& wizard) -> QWidget* {
             auto* page = new CEnvChkPageDlg(wizard, &wizard);
             page->Create();
             page->SetFirewallFaqUrl("https://support.example.invalid/firewall");
             page->show();
             wizard.show();
             page->OnCheck();
             while (wizard.EnvCheckReports() == 0) Settle(100);
             return &wizard;
         }},
        {"input_key_page",
         [](CPreviewWizard& wizard) -> QWidget* {
             auto* page = new CInputKeyPageDlg(wizard, &wizard);
             page->Create();
             page->show();
             // Fills only the first four digit boxes, with 3, 4, 5 and 6, to show a partly typed
             // code.
             for (int i = 0; i < 4; ++i) page->GetDigitBox(i)->setText(QString::number(i + 3));
             return &wizard;
         }},
        {"input_key_page_invalid_code",
         [](CPreviewWizard& wizard) -> QWidget* {
             auto* page = new CInputKeyPageDlg(wizard, &wizard);
             page->Create();
             page->show();
             // Fills every box in falling order, 9, 8, 7 and on, so the invalid-code message
             // appears beside a complete code.
             for (int i = 0; i < CInputKeyPageDlg::kDigits; ++i)
                 page->GetDigitBox(i)->setText(QString::number(9 - i));
             page->ShowInvalidCodeMessage();
             return &wizard;
         }},
        {"phone_page",
         [](CPreviewWizard& wizard) -> QWidget* {
             auto* page = new CPhoneChkPageDlg(&wizard);
             page->Create();
             page->SetFallbackMessage(false);
             page->SetSupportTel("0120-000-000");
             page->SetSupportMobileTel("03-0000-0000");
             page->show();
             return &wizard;
         }},
        {"progress_page",
         [](CPreviewWizard& wizard) -> QWidget* {
             auto* page = new CProgressPageDlg(&wizard);
             page->Create();
             page->ShowProgress(140, 142);
             page->show();
             return &wizard;
         }},
        {"progress_page_error",
         [](CPreviewWizard& wizard) -> QWidget* {
             auto* page = new CProgressPageDlg(&wizard);
             page->Create();
             page->ShowProgress(140, 142);
             page->ShowConnectError();
             page->show();
             return &wizard;
         }},
        {"log_dialog",
         [](CPreviewWizard& wizard) -> QWidget* {
             auto* dialog = new CLogDlg(&wizard);
             dialog->Create();
             dialog->ShowDiagnostics(Vireo::Res::LoadString(171));
             dialog->show();
             return dialog;
         }},
    };

    for (const Look& look : looks) {
        // A fresh wizard for each look, destroyed when the iteration ends, so nothing set up for
        // one look carries into the next.
        CPreviewWizard wizard("broker.invalid");
        wizard.move(40, 40);
        QWidget* window = look.make(wizard);
        wizard.show();
        window->show();
        window->raise();
        if (!saveDir.isEmpty()) {
            // Save is evaluated before ok, so a failure does not stop the later looks from being
            // saved.
            ok = Save(window, saveDir, look.name) && ok;
        } else {
            std::printf("%s: close the window for the next one\n", qPrintable(look.name));
            QEventLoop loop;
            // Without --save, waits until the user has closed the last visible window before
            // building the next look.
            QObject::connect(&app, &QApplication::lastWindowClosed, &loop, &QEventLoop::quit);
            loop.exec();
        }
    }
    // Exit status 1 when any screenshot failed; always 0 in interactive mode.
    return ok ? 0 : 1;
}
