/*
 * Starts the screen-sharing server as a child process from the program's folder, and asks a
 * running one to close with a synchronous command over the message bus.
 */
#include "screen_sharing_server.h"

#include <QCoreApplication>
#include <vector>

#include "platform/child_process.h"
#include "platform/message_bus.h"
#include "wizard_messages.h"

std::unique_ptr<Vireo::Platform::CChildProcess> StartScreenSharingServer(
    const std::string& parameter) {
    // From the program's own folder, never the current one: the working folder holds the
    // customer's files, not programs.
    const std::string program =
        QCoreApplication::applicationDirPath().toStdString() + "/VireoTouchVNC";
    std::vector<std::string> argv{program};
    // An empty parameter adds no argument, so argv holds only the program's path.
    if (!parameter.empty()) argv.push_back(parameter);
    auto child = std::make_unique<Vireo::Platform::CChildProcess>();
    if (child->Start(argv) != 0) return nullptr;
    return child;
}

bool CloseScreenSharingServer() {
    // Checked first, so that with no server running the call returns false at once instead of
    // waiting out a send. The send's reply is ignored, so true means only that a holder was found.
    if (!Vireo::Platform::FindBusWindow(kVncServerClassName)) return false;
    Vireo::Platform::BusMessage close;
    close.message = Vireo::Platform::kWmCommand;
    close.wParam = kVncCloseCommand;
    Vireo::Platform::SendBusMessage(kVncServerClassName, close);
    return true;
}
