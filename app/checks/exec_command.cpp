#include "checks/exec_command.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/random/mersenne_twister.hpp>
#include <boost/random/uniform_int_distribution.hpp>
#include <ctime>

#include "checks/util_exception.h"
#include "platform/child_process.h"

namespace {

/// Attempts at making the output pipe before giving up. The Windows form retried without a
/// bound; a pipe that cannot be made sixteen times in a row (the process is out of
/// descriptors) will not appear by trying forever.
constexpr int kPipeAttempts = 16;
/// Wait between two looks at a running child, in milliseconds.
constexpr int kPollMs = 2;

/// Both ends of a pipe, closed when the object goes.
class PipeEnds {
public:
    PipeEnds() = default;
    ~PipeEnds() {
        CloseWrite();
        if (read >= 0) ::close(read);
    }
    PipeEnds(const PipeEnds&) = delete;
    PipeEnds& operator=(const PipeEnds&) = delete;
    void CloseWrite() {
        if (write >= 0) ::close(write);
        write = -1;
    }
    int read = -1;
    int write = -1;
};

/// Reads whatever the pipe holds now, without blocking; false once the pipe has no writer left.
bool ReadAvailable(int fd, std::string& collected) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            collected.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0;  // 0: end of data; EAGAIN: empty for now
    }
}

std::vector<std::string> SplitArguments(const std::string& program, const std::string& arguments) {
    std::vector<std::string> argv{program};
    std::size_t i = 0;
    while (i < arguments.size()) {
        while (i < arguments.size() && (arguments[i] == ' ' || arguments[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < arguments.size() && arguments[i] != ' ' && arguments[i] != '\t') ++i;
        if (i > start) argv.push_back(arguments.substr(start, i - start));
    }
    return argv;
}

}  // namespace

std::string& MakePipeSuffix(std::string& suffix) {
    static const char kAlphabet[] =
        "01234567890abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    suffix.clear();
    boost::random::mt19937 generator(static_cast<std::uint32_t>(std::time(nullptr)));
    boost::random::uniform_int_distribution<int> pick(0, 62);
    for (int i = 0; i < 32; ++i) suffix.push_back(kAlphabet[pick(generator)]);
    return suffix;
}

std::uint32_t ExecCommand(const std::string& program, const std::string& arguments,
                          std::string* output) {
    return ExecCommand(SplitArguments(program, arguments), output);
}

std::uint32_t ExecCommand(const std::vector<std::string>& argv, std::string* output) {
    PipeEnds pipe;
    if (output) {
        int fds[2] = {-1, -1};
        int err = 0;
        for (int attempt = 0; attempt < kPipeAttempts; ++attempt) {
            // Close-on-exec keeps both ends out of programs that other threads start meanwhile;
            // the child gets the write end only through its own standard output.
            if (::pipe2(fds, O_CLOEXEC) == 0) break;
            err = errno;
            fds[0] = fds[1] = -1;
        }
        if (fds[0] < 0) {
            throw Tqmr::Util::CUtilException("::CreatePipe() Failed. Error Code = " +
                                             std::to_string(err));
        }
        pipe.read = fds[0];
        pipe.write = fds[1];
        ::fcntl(pipe.read, F_SETFL, ::fcntl(pipe.read, F_GETFL) | O_NONBLOCK);
    }

    Vireo::Platform::CChildProcess child;
    if (int err = child.Start(argv, pipe.write); err != 0) {
        throw Tqmr::Util::CUtilException("::CreateProcess() Failed. Error Code = " +
                                         std::to_string(err));
    }
    if (!output) {
        child.Wait();
        return child.ExitCode();
    }

    // Unlike the Windows form, the parent drops its copy of the write end, so the pipe reports
    // end of data once the child (and anything it left running) has closed its own.
    pipe.CloseWrite();
    std::string collected;
    bool open = true;
    // The pipe is emptied between short waits, so a child that writes more than the pipe holds
    // never blocks.
    while (!child.TryWait()) {
        if (open) {
            pollfd p{pipe.read, POLLIN, 0};
            ::poll(&p, 1, kPollMs);
            open = ReadAvailable(pipe.read, collected);
        } else {
            ::poll(nullptr, 0, kPollMs);
        }
    }
    // Drain what the child wrote before it ended; a grandchild that still holds the pipe does
    // not hold up the call.
    if (open) ReadAvailable(pipe.read, collected);
    *output = std::move(collected);
    return child.ExitCode();
}
