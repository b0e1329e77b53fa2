// Holds one bus name in its own process, so tests can kill a holder the hard way.
// Usage: vireo_bus_holder NAME. Prints "listening", "taken" or "failed" on one line, then serves
// until killed; a send is answered with this process's id.
#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>

#include "platform/message_bus.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) return 2;
    using Vireo::Platform::CMessageBusServer;
    CMessageBusServer server;
    const auto result = server.Listen(argv[1], [](const Vireo::Platform::BusMessage&) {
        return Vireo::Platform::BusReply{static_cast<std::int64_t>(::getpid()), {}};
    });
    const char* word = result == CMessageBusServer::ListenResult::kListening ? "listening"
                       : result == CMessageBusServer::ListenResult::kTaken   ? "taken"
                                                                             : "failed";
    std::printf("%s\n", word);
    std::fflush(stdout);
    if (result != CMessageBusServer::ListenResult::kListening) return 1;
    return app.exec();
}
