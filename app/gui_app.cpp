#include "gui_app.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QEventLoop>
#include <QMessageBox>
#include <csignal>

#include "platform/child_process.h"
#include "platform/message_bus.h"
#include "res/string_table.h"
#include "screen_sharing_server.h"
#include "window_message_event.h"
#include "wizard_base_dlg.h"
#include "wizard_messages.h"

using Vireo::Platform::BusMessage;
using Vireo::Platform::BusReply;
using Vireo::Platform::CMessageBusServer;

namespace {

void ShowStartupError(unsigned textId) {
    QMessageBox::critical(nullptr, Vireo::Res::LoadQString(117), Vireo::Res::LoadQString(textId));
}

/// The sockets need no start-up on this platform; what can still fail is getting one at all
/// (no descriptors left, or sockets forbidden to the process).
bool SocketsAvailable() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    ::close(probe);
    return true;
}

void BringWizardToFront() {
    BusMessage activate;
    activate.message = kWmAppActivate;
    Vireo::Platform::PostBusMessage(kWizardClassName, activate);
}

}  // namespace

CGUIApp::CGUIApp() = default;

CGUIApp::~CGUIApp() = default;

bool CGUIApp::InitInstance() {
    if (Vireo::Platform::FindBusWindow(kWizardClassName)) {
        BringWizardToFront();
        return false;
    }

    // A screen-sharing server left by an earlier run is told to close and uninstalled, before
    // anything that could fail.
    CloseScreenSharingServer();
    if (auto uninstall = StartScreenSharingServer("-uninstall")) uninstall->Detach();

    if (!SocketsAvailable()) {
        ShowStartupError(103);
        return false;
    }
    // Rich text is part of the widget library here: there is no control library to load, so
    // string 159 has nothing left to report. A peer that vanishes must not end the program
    // through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    // Taking the window-class name is what keeps a second wizard out; a start that lost the race
    // since the check above hands over to the winner.
    m_bus = std::make_unique<CMessageBusServer>();
    const auto listening = m_bus->Listen(kWizardClassName, [this](const BusMessage& message) {
        return m_wizard != nullptr ? m_wizard->OnBusMessage(message) : BusReply{};
    });
    if (listening == CMessageBusServer::ListenResult::kTaken) {
        BringWizardToFront();
        return false;
    }

    {
        CWizardBaseDlg wizard;
        m_wizard = &wizard;
        // The wizard runs as the program's only window, in a loop that ends when the dialog
        // ends. QDialog::exec would also end when the window is merely hidden, which happens
        // while it turns into the sharing bar.
        if (wizard.Create()) {
            QEventLoop loop;
            QObject::connect(&wizard, &QDialog::finished, &loop, &QEventLoop::quit);
            wizard.show();
            // The customer works in this window: it takes the keyboard from the start, so
            // every box that is given the focus hears about it (without a window manager
            // nothing else would make it the active window).
            wizard.raise();
            wizard.activateWindow();
            loop.exec();
        }
        m_wizard = nullptr;
    }
    m_bus->Close();
    return false;
}
