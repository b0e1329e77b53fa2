// vireo-rfb-viewer: the operator's VNC viewer in tests and the demo.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rfb_client.h"

namespace {

// Write end of the stop pipe; it is set before the handlers are installed.
int g_stopWrite = -1;

// Only write is called, which is async-signal-safe; the pipe is non-blocking, so a full pipe drops
// the byte instead of blocking the handler, and a byte already waiting is enough to stop the
// client.
void OnStopSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(g_stopWrite, &byte, 1);
}

int Usage(std::FILE* out, int code) {
    std::fprintf(out,
                 "usage: vireo-rfb-viewer HOST:PORT [--save FILE.png] [--hold SECONDS]\n"
                 "  HOST::PORT and [IPv6]:PORT are accepted too. Connects without a password,\n"
                 "  prints \"frame WIDTHxHEIGHT colours N\" once the first whole frame has\n"
                 "  arrived (N counted up to 1000), saves it as PNG with --save, and stays\n"
                 "  connected until the server closes, SECONDS after the first frame with\n"
                 "  --hold, or SIGTERM/SIGINT. Exit 0 once a frame was received, else 1.\n");
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    Vireo::Test::CRfbClient::Options options;
    std::string address;
    // A bare --save or --hold as the last argument, a second address or any other dash argument
    // all end in the usage error.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return Usage(stdout, 0);
        if (arg == "--save" && i + 1 < argc) {
            options.savePath = argv[++i];
        } else if (arg == "--hold" && i + 1 < argc) {
            char* end = nullptr;
            // The end check rejects trailing text such as "5s"; 0 to 86400 seconds is accepted.
            const long hold = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || hold < 0 || hold > 86400) return Usage(stderr, 1);
            options.holdSeconds = static_cast<int>(hold);
        } else if (address.empty() && !arg.empty() && arg[0] != '-') {
            address = arg;
        } else {
            return Usage(stderr, 1);
        }
    }
    // With no address given the string is empty, which also fails here as it has no colon.
    if (!Vireo::Test::CRfbClient::SplitAddress(address, options.host, options.port)) {
        std::fprintf(stderr, "vireo-rfb-viewer: expected HOST:PORT, got \"%s\"\n", address.c_str());
        return Usage(stderr, 1);
    }

    int stopPipe[2];
    if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("vireo-rfb-viewer: pipe");
        return 1;
    }
    g_stopWrite = stopPipe[1];
    // sa_flags stays zero, so an interrupted poll returns EINTR, which the client's wait loop
    // retries and then sees the byte in the pipe.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    Vireo::Test::CRfbClient client(options);
    // The read end is watched beside the socket; Run gives 0 or 1, and the error text is printed
    // only for 1.
    const int code = client.Run(stopPipe[0]);
    if (code != 0) std::fprintf(stderr, "vireo-rfb-viewer: %s\n", client.Error().c_str());
    return code;
}
