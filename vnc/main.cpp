// VireoTouchVNC: the screen-sharing server program the wizard starts.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <cstring>
#include <string>

#include "vnc_server.h"

namespace {

// Write end of the stop pipe; it is set before the signal handlers are installed.
int g_stopWrite = -1;

void OnStopSignal(int) {
    const char byte = 1;
    // The handler only writes one byte; the pipe is non-blocking, so a full pipe drops the byte
    // instead of blocking inside the signal.
    [[maybe_unused]] const ssize_t n = write(g_stopWrite, &byte, 1);
}

void PrintUsage() {
    std::printf(
        "usage: VireoTouchVNC [--help | -install | -uninstall]\n"
        "  Without an argument: shares the X display in DISPLAY through x11vnc on\n"
        "  127.0.0.1 port 5900 and tells the Vireo Touch wizard when the operator's\n"
        "  viewer connects and leaves; the wizard's close command (40002) ends it.\n"
        "  -install and -uninstall are accepted for the wizard's sake and do nothing\n"
        "  on this platform: x11vnc needs no service, so there is nothing to install.\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--help" || first == "-h") {
        PrintUsage();
        return 0;
    }
    // These accept and return 0 before any bus or x11vnc is touched.
    if (first == "-install" || first == "-uninstall") return 0;
    // x11vnc runs us as its viewer hook; no event loop is needed for one post.
    if (first == "--viewer-event" && argc == 3)
        return Vireo::Vnc::CVncServer::RunViewerHook(argv[2]);
    if (argc > 1) {
        std::fprintf(stderr, "VireoTouchVNC: unknown argument \"%s\" (see --help)\n", argv[1]);
        // Unknown arguments exit with 2, apart from failures, which exit with 1.
        return 2;
    }

    QCoreApplication app(argc, argv);
    int stopPipe[2];
    // The pipe turns SIGTERM and SIGINT into a readable descriptor the Qt loop watches; O_CLOEXEC
    // keeps both ends out of x11vnc.
    if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("VireoTouchVNC: pipe");
        return 1;
    }
    g_stopWrite = stopPipe[1];
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    Vireo::Vnc::CVncServer server;
    QSocketNotifier stopNotifier(stopPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &server, [&] {
        // The byte is never read, so the descriptor stays readable; disabling the notifier makes
        // Shutdown run only once.
        stopNotifier.setEnabled(false);
        server.Shutdown();
    });
    const int early = server.Start();
    // Start returns -1 while x11vnc is starting; a failure returns its code here, because an exit
    // requested before exec() runs would be lost.
    if (early >= 0) return early;
    return app.exec();
}
