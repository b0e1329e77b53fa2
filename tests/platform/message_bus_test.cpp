/*
 * Exercises a local message bus that carries a message number, two integer parameters and a data
 * payload over Unix sockets in a per-user bus folder. A global environment creates the program's
 * one QCoreApplication and points XDG_RUNTIME_DIR at a fresh private folder before any test runs.
 * ServerThread runs a CMessageBusServer on its own thread and event loop, so the test thread can
 * act as client through PostBusMessage and SendBusMessage. RawClient speaks the wire format
 * directly, in the layout Frame builds, to send frames the library would never write.
 * HolderProcess spawns the holder program so a name can be held, and killed, in another process,
 * and Inbox gathers what handlers receive on any thread.
 */
#include "platform/message_bus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

// Passed to posix_spawn so the holder child inherits the XDG_RUNTIME_DIR set below and finds the
// same bus folder.
extern char** environ;

namespace {

using namespace Vireo::Platform;
using namespace std::chrono_literals;
using ListenResult = CMessageBusServer::ListenResult;

// Generous: the machine may be loaded; nothing here waits this long when the code is right.
constexpr auto kWait = 30s;

/// A QCoreApplication for the whole program, and a private bus folder so that test programs
/// running side by side never meet.
class BusEnvironment final : public ::testing::Environment {
public:
    // argc and argv are static because QCoreApplication requires them to stay valid for its whole
    // lifetime.
    void SetUp() override {
        static int argc = 1;
        static char name[] = "platform_message_bus_test";
        static char* argv[] = {name, nullptr};
        m_app = std::make_unique<QCoreApplication>(argc, argv);
        // mkdtemp replaces the X characters in place and creates the folder readable only by this
        // user.
        char pattern[] = "/tmp/vireo-bus-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_runtime = pattern;
        ::setenv("XDG_RUNTIME_DIR", m_runtime.c_str(), 1);
    }
    // Removes the private folder, ignoring errors, before the application object goes away.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(m_runtime, ignored);
        m_app.reset();
    }

private:
    std::unique_ptr<QCoreApplication> m_app;
    std::string m_runtime;
};

// Registering at static initialisation hands the environment to gtest, which runs SetUp before the
// first test.
[[maybe_unused]] auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new BusEnvironment);

/// Messages a handler received, from whichever thread it ran on.
class Inbox final {
public:
    // The notification is sent after the lock is released, so a woken waiter can take the mutex at
    // once.
    void Add(const BusMessage& message) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.push_back(message);
        }
        m_changed.notify_all();
    }
    /// Waits until at least `count` messages arrived and returns all of them.
    std::vector<BusMessage> WaitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Returns a copy; after kWait it returns however many arrived, so callers check the size
        // themselves.
        m_changed.wait_for(lock, kWait, [&] { return m_messages.size() >= count; });
        return m_messages;
    }

private:
    // Guards m_messages.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<BusMessage> m_messages;
};

/// A bus server on its own thread with its own event loop, so the test thread can be the
/// client. Stops and joins when destroyed.
class ServerThread final {
public:
    ServerThread(const std::string& name, CMessageBusServer::Handler handler) {
        std::promise<ListenResult> started;
        auto result = started.get_future();
        // started is captured by reference; the constructor stays in result.get() until the thread
        // has set it, and the thread uses it no more after that.
        m_thread = std::thread([this, name, &started, handler = std::move(handler)]() mutable {
            QEventLoop loop;
            // Declared after the loop, the server is destroyed first when the thread function
            // ends.
            CMessageBusServer server;
            const ListenResult listened = server.Listen(name, std::move(handler));
            // m_loop is stored before the promise is set, so the constructor sees it once get()
            // returns.
            m_loop = &loop;
            started.set_value(listened);
            // Only a listening server runs the loop; otherwise the thread ends at once and the
            // destructor just joins it.
            if (listened == ListenResult::kListening) loop.exec();
        });
        m_result = result.get();
    }
    ~ServerThread() {
        // The loop belongs to the server thread, so quit is queued into that thread instead of
        // being called from this one.
        if (m_result == ListenResult::kListening)
            QMetaObject::invokeMethod(
                m_loop, [loop = m_loop] { loop->quit(); }, Qt::QueuedConnection);
        m_thread.join();
    }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    ListenResult Result() const { return m_result; }

private:
    std::thread m_thread;
    QEventLoop* m_loop = nullptr;
    ListenResult m_result = ListenResult::kFailed;
};

// The request frame as the other side of the bus writes it (little-endian).
std::string Frame(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam,
                  std::uint8_t kind, const std::string& data,
                  std::uint32_t declaredLength = std::numeric_limits<std::uint32_t>::max()) {
    std::string out;
    // Writes the low byte first, the little-endian order the server reads.
    auto put = [&out](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    };
    // Header layout: 4-byte message, 8-byte wParam, 8-byte lParam, 1-byte kind and 4-byte data
    // length, 25 bytes in all, then the data.
    put(message, 4);
    put(wParam, 8);
    put(static_cast<std::uint64_t>(lParam), 8);
    put(kind, 1);
    // The maximum value is a sentinel for the real data size; any other value declares a length
    // that need not match the data, as the over-the-cap case uses.
    put(declaredLength == std::numeric_limits<std::uint32_t>::max() ? data.size() : declaredLength,
        4);
    return out + data;
}

/// A raw client connection, for writing frames the library's client functions would never
/// write.
class RawClient final {
public:
    // Connects straight to the socket file under BusDirectory(); a failed connect is recorded in
    // m_connected rather than thrown.
    explicit RawClient(const std::string& name) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = BusDirectory() + "/" + name;
        // snprintf truncates a path too long for sun_path instead of writing past it.
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        m_connected =
            ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawClient() { Close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return m_connected; }
    bool Write(const std::string& bytes) {
        // MSG_NOSIGNAL turns a write to a socket the server closed into an error instead of a
        // SIGPIPE that would end the test program; true only when one call sends every byte.
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    /// True when the server closed this connection (end of stream or reset) within kWait.
    bool WaitClosedByServer() {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd entry{m_fd, POLLIN, 0};
            if (::poll(&entry, 1, 1000) <= 0) continue;
            char byte;
            const ssize_t n = ::recv(m_fd, &byte, 1, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
            if (n > 0) return false;  // a reply nobody asked for
        }
        return false;
    }
    /// Reads one reply frame: result and data.
    std::optional<BusReply> ReadReply() {
        // Reply layout: 8-byte result and 4-byte data length, little-endian, then the data.
        std::string header = ReadExact(12);
        if (header.size() != 12) return std::nullopt;
        BusReply reply;
        std::uint64_t result = 0;
        std::uint32_t length = 0;
        for (int i = 0; i < 8; ++i)
            result |= static_cast<std::uint64_t>(static_cast<unsigned char>(header[i])) << 8 * i;
        for (int i = 0; i < 4; ++i)
            length |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[8 + i]))
                      << 8 * i;
        reply.result = static_cast<std::int64_t>(result);
        reply.data = ReadExact(length);
        if (reply.data.size() != length) return std::nullopt;
        return reply;
    }

private:
    // May return fewer bytes than asked for on time-out or end of stream; callers compare sizes.
    std::string ReadExact(std::size_t size) {
        std::string out;
        while (out.size() < size) {
            pollfd entry{m_fd, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(kWait / 1ms)) <= 0) break;
            char chunk[4096];
            // Never asks for more than is left, so bytes of a following frame stay in the socket.
            const ssize_t n = ::recv(m_fd, chunk, std::min(sizeof(chunk), size - out.size()), 0);
            if (n <= 0) break;
            out.append(chunk, static_cast<std::size_t>(n));
        }
        return out;
    }

    int m_fd = -1;
    bool m_connected = false;
};

// The result is the message number times ten and the data gets a "re:" prefix, so a reply shows
// which message it answers.
BusReply Record(Inbox& inbox, const BusMessage& message) {
    inbox.Add(message);
    return BusReply{static_cast<std::int64_t>(message.message) * 10, "re:" + message.data};
}

TEST(MessageBus, PostAndSendCarryNumbersAndDataAcrossTheOwnerOnlySocket) {
    // The socket file takes the name as given, spaces included.
    const std::string name = "Vireo Touch VNC Server";  // class names may hold spaces
    Inbox inbox;
    ServerThread server(name, [&](const BusMessage& m) { return Record(inbox, m); });
    ASSERT_EQ(server.Result(), ListenResult::kListening);
    ASSERT_TRUE(FindBusWindow(name));

    // The two-argument constructor keeps the embedded NUL, so the payload is truly binary.
    const std::string binary("a\0b\xff", 4);
    ASSERT_TRUE(
        PostBusMessage(name, {kWmCommand, std::numeric_limits<std::uint64_t>::max(), -5, binary}));
    const auto posted = inbox.WaitFor(1);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].message, kWmCommand);
    EXPECT_EQ(posted[0].wParam, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(posted[0].lParam, -5);
    EXPECT_EQ(posted[0].data, binary);

    // A payload at the size cap both ways ("re:" + big is the reply) crosses many partial reads
    // and writes.
    const std::string big((1u << 20) - 3, 'x');
    // big is 2^20 - 3 bytes, so the reply "re:" + big is exactly 2^20 bytes, the cap; the same cap
    // appears as the over-the-cap bad frame's limit.
    const auto reply = SendBusMessage(
        name, {kWmAppDescribe, 7, std::numeric_limits<std::int64_t>::min(), big}, 30000);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->result, static_cast<std::int64_t>(kWmAppDescribe) * 10);
    EXPECT_EQ(reply->data, "re:" + big);
    // The send is the second message this handler sees, after the post.
    const auto all = inbox.WaitFor(2);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].lParam, std::numeric_limits<std::int64_t>::min());

    // Security: nothing on the bus is open to other users.
    struct stat info {};
    ASSERT_EQ(::lstat(BusDirectory().c_str(), &info), 0);
    // The folder must be 0700 and the socket must have no group or other permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat((BusDirectory() + "/" + name).c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0077, 0u);
}

TEST(MessageBus, SeveralFramesOnOneConnectionInOddPiecesAreEachHandledOnceInOrder) {
    Inbox inbox;
    ServerThread server("pieces", [&](const BusMessage& m) { return Record(inbox, m); });
    ASSERT_EQ(server.Result(), ListenResult::kListening);
    RawClient client("pieces");
    ASSERT_TRUE(client.Connected());
    // The first two frames have kind 0 and get no reply; the third has kind 1 and is the one
    // answered. The pieces below cycle through sizes 1 to 7 bytes.
    const std::string stream = Frame(kWmUser + 1, 1, 1, 0, "") +
                               Frame(kWmUser + 2, 2, 2, 0, "two") +
                               Frame(kWmUser + 3, 3, 3, 1, "three");
    // Pieces that cut headers, lengths and payloads.
    for (std::size_t at = 0, piece = 1; at < stream.size(); at += piece, piece = piece % 7 + 1)
        ASSERT_TRUE(client.Write(stream.substr(at, piece)));
    const auto reply = client.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->result, static_cast<std::int64_t>(kWmUser + 3) * 10);
    EXPECT_EQ(reply->data, "re:three");
    const auto got = inbox.WaitFor(3);
    ASSERT_EQ(got.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].message, kWmUser + 1 + i) << i;
    EXPECT_EQ(got[1].data, "two");
}

TEST(MessageBus, UnknownOrInvalidNamesFindNoOne) {
    EXPECT_FALSE(FindBusWindow("nobody holds this"));
    EXPECT_FALSE(PostBusMessage("nobody holds this", {kWmUser, 0, 0, {}}));
    EXPECT_FALSE(SendBusMessage("nobody holds this", {kWmUser, 0, 0, {}}, 30000).has_value());

    const struct {
        const char* why;
        std::string name;
    } kBad[] = {
        {"empty", ""},
        {"slash", "a/b"},
        {"parent folder", ".."},
        {"too long for a socket address", std::string(200, 'n')},
        {"would be another name's lock file", "x.lock"},
    };
    for (const auto& bad : kBad) {
        CMessageBusServer server;
        // Each name is refused before any handler matters, so a null handler is enough here.
        EXPECT_EQ(server.Listen(bad.name, nullptr), ListenResult::kFailed) << bad.why;
        EXPECT_FALSE(server.IsListening()) << bad.why;
        EXPECT_FALSE(FindBusWindow(bad.name)) << bad.why;
    }
}

/// The holder program, started as a child that prints one line once it listens.
class HolderProcess final {
public:
    // The pipe is O_CLOEXEC, so only the copy dup2'd onto the child's stdout survives into the
    // child; the parent then closes its write end, so a child that dies before printing gives end
    // of file instead of a wait to the deadline.
    explicit HolderProcess(const std::string& name) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        std::string program = VIREO_BUS_HOLDER;
        std::string arg = name;
        // posix_spawn takes non-const char pointers, so the strings give writable storage for the
        // arguments.
        char* argv[] = {program.data(), arg.data(), nullptr};
        if (::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        // Readiness is the child's own word, never a pause.
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (m_pid > 0 && m_line.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd entry{pipeFds[0], POLLIN, 0};
            if (::poll(&entry, 1, 1000) <= 0) continue;
            char chunk[64];
            const ssize_t n = ::read(pipeFds[0], chunk, sizeof(chunk));
            if (n <= 0) break;
            m_line.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(pipeFds[0]);
    }
    ~HolderProcess() { Kill(); }
    HolderProcess(const HolderProcess&) = delete;
    HolderProcess& operator=(const HolderProcess&) = delete;

    const std::string& Line() const { return m_line; }
    pid_t Pid() const { return m_pid; }
    /// SIGKILL: no destructor, no clean-up; the socket file stays behind.
    void Kill() {
        // waitpid reaps the child so it is truly gone before the test continues; setting m_pid to
        // -1 makes a second call and the destructor do nothing.
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    std::string m_line;
};

// A live holder in another process makes Listen here report kTaken, and its reply carries its own
// pid. After SIGKILL the socket file stays, yet the name counts as free: FindBusWindow fails and
// Listen succeeds over the stale file. A second server or a late holder then sees the name taken,
// and Close frees it again.
TEST(MessageBus, OneHolderPerNameAndAKilledHolderLeavesTheNameFree) {
    const std::string name = "Vireo Touch";
    HolderProcess holder(name);
    ASSERT_EQ(holder.Line(), "listening\n");

    CMessageBusServer server;
    EXPECT_EQ(server.Listen(name, nullptr), ListenResult::kTaken);
    const auto answer = SendBusMessage(name, {kWmUser, 0, 0, {}}, 30000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result, holder.Pid());

    holder.Kill();
    const std::string socketPath = BusDirectory() + "/" + name;
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(socketPath)))
        << "the killed holder should leave its socket file behind";
    EXPECT_FALSE(FindBusWindow(name));

    ASSERT_EQ(server.Listen(name,
                            [](const BusMessage&) {
                                return BusReply{99, {}};
                            }),
              ListenResult::kListening);
    CMessageBusServer second;  // in the same process the name is held all the same
    EXPECT_EQ(second.Listen(name, nullptr), ListenResult::kTaken);
    HolderProcess late(name);
    EXPECT_EQ(late.Line(), "taken\n");

    server.Close();
    EXPECT_FALSE(FindBusWindow(name));
    // After Close, a server that was refused earlier can take the same name.
    EXPECT_EQ(second.Listen(name, nullptr), ListenResult::kListening);
}

// Only the first call blocks on the shared future; the 300 time-out must end that send well under
// 20 s, and the second send's result 2 echoes its own lParam.
TEST(MessageBus, SendGivesUpWhenTheHandlerBlocksAndTheServerServesOnAfterwards) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    ServerThread server("slow", [&](const BusMessage& m) {
        if (calls++ == 0) released.wait();
        return BusReply{m.lParam, {}};
    });
    ASSERT_EQ(server.Result(), ListenResult::kListening);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SendBusMessage("slow", {kWmUser, 0, 1, {}}, 300).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    release.set_value();

    // The late reply goes to a closed connection; the server must survive writing it.
    const auto reply = SendBusMessage("slow", {kWmUser, 0, 2, {}}, 30000);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->result, 2);
}

// A's send to B waits up to 60 s, so the 50 s bound below fails if B's post had to wait for A's
// handler to finish.
TEST(MessageBus, PostToAReceiverBlockedInASendToThePosterDoesNotDeadlock) {
    // A's handler sends to B and waits; B's handler posts back to A before answering. With a
    // post that waited for A's handler the two would wait for each other until the time-out.
    Inbox inboxA;
    ServerThread a("A", [&](const BusMessage& m) {
        inboxA.Add(m);
        if (m.message != kWmUser) return BusReply{};
        const auto fromB = SendBusMessage("B", {kWmUser + 1, 0, 0, {}}, 60000);
        return BusReply{fromB ? fromB->result : -1, {}};
    });
    ServerThread b("B", [](const BusMessage&) {
        return BusReply{PostBusMessage("A", {kWmUser + 2, 0, 0, {}}) ? 1 : 0, {}};
    });
    ASSERT_EQ(a.Result(), ListenResult::kListening);
    ASSERT_EQ(b.Result(), ListenResult::kListening);

    const auto start = std::chrono::steady_clock::now();
    const auto reply = SendBusMessage("A", {kWmUser, 0, 0, {}}, 120000);
    ASSERT_TRUE(reply.has_value());
    // B answers 1 only when its post to A succeeded.
    EXPECT_EQ(reply->result, 1) << "B's post to the blocked A failed or B's reply was lost";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50s) << "the post waited for A";
    const auto got = inboxA.WaitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].message, kWmUser + 2);
}

TEST(MessageBus, BadFrameDropsOnlyItsOwnConnection) {
    Inbox inbox;
    ServerThread server("strict", [&](const BusMessage& m) { return Record(inbox, m); });
    ASSERT_EQ(server.Result(), ListenResult::kListening);

    // A well-behaved client in the middle of a frame while others misbehave.
    RawClient patient("strict");
    ASSERT_TRUE(patient.Connected());
    const std::string good = Frame(kWmUser, 5, 6, 1, "fine");
    // Ten bytes stop inside the 25-byte header, so this connection sits mid-frame while the bad
    // clients are dropped.
    ASSERT_TRUE(patient.Write(good.substr(0, 10)));

    const struct {
        const char* why;
        std::string bytes;
    } kBad[] = {
        {"garbage", std::string(40, '\xff')},
        {"unknown kind", Frame(kWmUser, 0, 0, 2, "")},
        {"declared length over the cap", Frame(kWmUser, 0, 0, 0, "", (1u << 20) + 1)},
    };
    for (const auto& bad : kBad) {
        RawClient client("strict");
        ASSERT_TRUE(client.Connected()) << bad.why;
        ASSERT_TRUE(client.Write(bad.bytes)) << bad.why;
        EXPECT_TRUE(client.WaitClosedByServer()) << bad.why;
    }

    // The rest of the frame completes it; the server must have kept this connection and its
    // partial bytes.
    ASSERT_TRUE(patient.Write(good.substr(10)));
    const auto reply = patient.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->data, "re:fine");
    const auto got = inbox.WaitFor(1);
    ASSERT_EQ(got.size(), 1u) << "a bad frame reached the handler";
    EXPECT_EQ(got[0].wParam, 5u);
}

TEST(MessageBus, HandlerInANestedEventLoopDoesNotReenterItsConnection) {
    // The handler of the first post runs a nested event loop (a modal dialog would) while the
    // rest of the connection's frames and its end arrive.
    Inbox inbox;
    std::atomic<bool> restSent{false};
    // depth counts handler calls in progress, so a call starting while another is open marks a
    // reentry.
    std::atomic<int> depth{0};
    std::atomic<bool> reentered{false};
    ServerThread server("modal", [&](const BusMessage& m) {
        if (depth++ != 0) reentered = true;
        inbox.Add(m);
        if (m.message == kWmUser + 1) {
            QEventLoop nested;
            int spinsAfter = 0;
            QTimer tick;
            // The timer fires every 5 ms; after restSent it lets about 20 ticks, roughly 100 ms,
            // pass before quitting, so the later frames and the connection's end arrive while the
            // nested loop runs.
            QObject::connect(&tick, &QTimer::timeout, [&] {
                // Keep spinning a while after the client is gone so its end is seen in here.
                if (restSent && ++spinsAfter > 20) nested.quit();
            });
            tick.start(5);
            nested.exec();
        }
        --depth;
        return BusReply{};
    });
    ASSERT_EQ(server.Result(), ListenResult::kListening);

    {
        // The client is closed when this block ends, before restSent is set.
        RawClient client("modal");
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(client.Write(Frame(kWmUser + 1, 0, 0, 0, "first")));
        ASSERT_EQ(inbox.WaitFor(1).size(), 1u);
        ASSERT_TRUE(client.Write(Frame(kWmUser + 2, 0, 0, 0, "second") +
                                 Frame(kWmUser + 3, 0, 0, 0, "third")));
    }
    restSent = true;

    const auto got = inbox.WaitFor(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].data, "second");
    EXPECT_EQ(got[2].data, "third");
    EXPECT_FALSE(reentered);
    // And the server is still whole.
    EXPECT_TRUE(SendBusMessage("modal", {kWmUser + 4, 0, 0, {}}, 30000).has_value());
    EXPECT_EQ(inbox.WaitFor(4).size(), 4u);
}

// The handler destroys its own server and queues the loop's quit for after it returns; the send
// gets no reply, the owner thread's loop must still end, and the name must be free for a new
// server.
TEST(MessageBus, HandlerThatClosesTheServerEndsItsSendAndFreesTheName) {
    // The program quitting from inside a message: the server goes away under its own handler.
    std::promise<void> closed;
    auto closedFuture = closed.get_future();
    std::promise<ListenResult> started;
    auto startedFuture = started.get_future();
    std::thread owner([&] {
        QEventLoop loop;
        auto server = std::make_unique<CMessageBusServer>();
        started.set_value(server->Listen("quitting", [&](const BusMessage&) {
            // server is the unique_ptr captured by reference from the owner thread, so this
            // destroys the server that is running this handler.
            server.reset();
            QTimer::singleShot(0, &loop, &QEventLoop::quit);
            return BusReply{1, {}};
        }));
        loop.exec();
        closed.set_value();
    });
    ASSERT_EQ(startedFuture.get(), ListenResult::kListening);
    EXPECT_FALSE(SendBusMessage("quitting", {kWmUser, 0, 0, {}}, 30000).has_value());
    EXPECT_EQ(closedFuture.wait_for(kWait), std::future_status::ready);
    owner.join();
    CMessageBusServer next;
    EXPECT_EQ(next.Listen("quitting", nullptr), ListenResult::kListening);
}

/// mkdir with exactly `mode`, whatever the umask.
void MakeFolder(const std::string& path, mode_t mode) {
    ::mkdir(path.c_str(), 0700);
    ::chmod(path.c_str(), mode);
}

TEST(MessageBus, BusFolderRefusedUnlessItIsThisUsersAndPrivate) {
    // XDG_RUNTIME_DIR is the folder the environment set, restored at the end.
    const std::string saved = std::getenv("XDG_RUNTIME_DIR");
    struct Case {
        const char* why;
        void (*make)(const std::string& folder);
    };
    const Case kCases[] = {
        {"group may read", [](const std::string& f) { MakeFolder(f, 0750); }},
        {"others may enter", [](const std::string& f) { MakeFolder(f, 0701); }},
        {"symlink to a private folder",
         [](const std::string& f) {
             // The link target is private and owned by this user, so refusing it rests on the path
             // being a symlink.
             MakeFolder(f + "-real", 0700);
             ::symlink((f + "-real").c_str(), f.c_str());
         }},
        {"a file, not a folder", [](const std::string& f) { std::ofstream(f) << "x"; }},
    };
    int index = 0;
    for (const Case& c : kCases) {
        // Each case gets its own runtime folder, so one case's bus folder never affects the next.
        const std::string runtime = saved + "/refuse" + std::to_string(index++);
        ::mkdir(runtime.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        c.make(runtime + "/vireo-bus");
        // An empty BusDirectory() result marks the folder as refused, and Listen and Post then
        // fail.
        EXPECT_EQ(BusDirectory(), "") << c.why;
        CMessageBusServer server;
        EXPECT_EQ(server.Listen("refused", nullptr), ListenResult::kFailed) << c.why;
        EXPECT_FALSE(PostBusMessage("refused", {kWmUser, 0, 0, {}})) << c.why;
    }

    // A missing folder is made, owner-only even under a permissive umask.
    const std::string runtime = saved + "/fresh";
    ::mkdir(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // A umask of 0 would leave a folder made with looser bits open, so the 0700 seen below shows
    // the mode is set explicitly.
    const mode_t oldMask = ::umask(0);
    const std::string made = BusDirectory();
    ::umask(oldMask);
    EXPECT_EQ(made, runtime + "/vireo-bus");
    struct stat info {};
    ASSERT_EQ(::lstat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

}  // namespace
