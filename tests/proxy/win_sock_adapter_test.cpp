#include "win_sock_adapter.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Tqmr::QX::Proxy::CSocketTarget;
using Tqmr::QX::Proxy::CWinSockAdapter;
using Clock = std::chrono::steady_clock;

// Upper bound for waits on worker threads; it is only reached when a call hangs, so it is long
// enough that a slow machine does not fail the test.
constexpr auto kGenerous = std::chrono::seconds(20);

/// A port the kernel just handed out on 127.0.0.1 and that is free again.
unsigned short FreeLoopbackPort() {
    // The zeroed address has port 0, so bind lets the kernel choose an ephemeral port and
    // getsockname reads it back; closing frees it, and another process may take it before Listen,
    // which is why ListenOnFreePort retries.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        // 0 means no port was found; ListenOnFreePort treats it as a failed attempt.
        return 0;
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

/// Listen takes a fixed port, so take a fresh ephemeral one and retry should another process
/// grab it in between.
unsigned short ListenOnFreePort(CWinSockAdapter& listener) {
    // Up to 20 fresh ports; if all fail it returns 0, which every caller asserts against.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const unsigned short port = FreeLoopbackPort();
        if (port != 0 && listener.Listen(port)) return port;
    }
    return 0;
}

// sockaddr_storage is large enough for either family; length is what connect needs for the family
// actually parsed.
struct SAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

SAddress MakeAddress(const char* text, unsigned short port) {
    SAddress a;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    // IPv4 text is tried first, then IPv6; text that parses as neither leaves length 0 and the
    // family unset.
    if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        a.length = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        a.length = sizeof(sockaddr_in6);
    }
    return a;
}

/// 0 when a plain connect to text:port succeeds, else its errno.
int RawConnect(const char* text, unsigned short port) {
    const SAddress a = MakeAddress(text, port);
    // The socket's family comes from the parsed address, so "::1" gets an IPv6 socket.
    const int fd = ::socket(a.storage.ss_family, SOCK_STREAM, 0);
    if (fd < 0) return errno;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length);
    // errno is saved before close, which could overwrite it.
    const int error = rc == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// The count includes "." and ".." and the directory's own descriptor, so only the difference
// between two counts means anything; it is 0 when the directory cannot be opened.
size_t OpenDescriptors() {
    size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr) ++count;
        ::closedir(dir);
    }
    return count;
}

/// A connected pair over 127.0.0.1: client made by Connect, server by Accept.
struct SPair {
    // Members are destroyed in reverse order: server first, then client, then listener.
    CWinSockAdapter listener;
    CWinSockAdapter client;
    std::unique_ptr<CSocketTarget> server;
};

// ASSERT macros need a void return, which is why the pair is filled through a reference instead of
// being returned.
void MakePair(SPair& pair) {
    const unsigned short port = ListenOnFreePort(pair.listener);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(pair.client.Connect("127.0.0.1", port));
    // Connect has already queued the connection, so this Accept does not block.
    pair.server.reset(pair.listener.Accept(nullptr, nullptr));
    ASSERT_NE(pair.server, nullptr);
}

TEST(WinSockAdapterTest, ListenerIsReachableOnIPv4LoopbackOnly) {
    CWinSockAdapter listener;
    const unsigned short port = ListenOnFreePort(listener);
    ASSERT_NE(port, 0);

    struct Case {
        const char* host;
        bool reachable;
    };
    const Case cases[] = {{"127.0.0.1", true}, {"127.0.0.2", false}, {"::1", false}};
    for (const Case& c : cases) {
        // Unreachable hosts must be refused outright (ECONNREFUSED), not fail in some other way.
        EXPECT_EQ(RawConnect(c.host, port), c.reachable ? 0 : ECONNREFUSED) << c.host;
        CWinSockAdapter client;
        EXPECT_EQ(client.Connect(c.host, port), c.reachable) << c.host;
        if (!c.reachable) continue;
        // A reachable host leaves two connections in the backlog, the raw one (already closed by
        // RawConnect but still queued) and the adapter's, and both must be accepted.
        for (int i = 0; i < 2; ++i) {  // the raw connection and the adapter's
            sockaddr_storage peer{};
            // int rather than socklen_t, matching Accept's and GetPeerName's signatures.
            int peerLen = sizeof(peer);
            std::unique_ptr<CSocketTarget> accepted(
                listener.Accept(reinterpret_cast<sockaddr*>(&peer), &peerLen));
            ASSERT_NE(accepted, nullptr) << c.host;
            ASSERT_EQ(peer.ss_family, AF_INET);
            EXPECT_EQ(peerLen, static_cast<int>(sizeof(sockaddr_in)));
            EXPECT_EQ(ntohl(reinterpret_cast<sockaddr_in*>(&peer)->sin_addr.s_addr),
                      INADDR_LOOPBACK);
            sockaddr_storage again{};
            int againLen = sizeof(again);
            EXPECT_EQ(accepted->GetPeerName(reinterpret_cast<sockaddr*>(&again), &againLen), 0);
            // GetPeerName on the accepted socket must report exactly the address that Accept
            // filled in.
            EXPECT_EQ(std::memcmp(&again, &peer, static_cast<size_t>(againLen)), 0);
        }
    }
}

// ConnectAddrList must try the entries in ai_next order and move on past each refused one.
TEST(WinSockAdapterTest, ConnectPassesOverRefusedAddressesInOrder) {
    CWinSockAdapter listener;
    const unsigned short port = ListenOnFreePort(listener);
    ASSERT_NE(port, 0);

    // One name resolving to several addresses, as the resolver would hand them over: only the
    // last one has a listener.
    const char* const texts[] = {"::1", "127.0.0.2", "127.0.0.1"};
    std::vector<SAddress> addresses;
    for (const char* text : texts) addresses.push_back(MakeAddress(text, port));
    // The chain points into addresses and list, so neither vector may be resized while the chain
    // is in use.
    std::vector<addrinfo> list(addresses.size());
    for (size_t i = 0; i < list.size(); ++i) {
        list[i].ai_family = addresses[i].storage.ss_family;
        list[i].ai_socktype = SOCK_STREAM;
        list[i].ai_protocol = IPPROTO_TCP;
        list[i].ai_addr = reinterpret_cast<sockaddr*>(&addresses[i].storage);
        list[i].ai_addrlen = addresses[i].length;
        list[i].ai_next = i + 1 < list.size() ? &list[i + 1] : nullptr;
    }

    CWinSockAdapter client;
    ASSERT_TRUE(client.ConnectAddrList(list.data()));
    std::unique_ptr<CSocketTarget> server(listener.Accept(nullptr, nullptr));
    ASSERT_NE(server, nullptr);
    // A round trip shows the connection that succeeded is the usable one.
    ASSERT_EQ(client.SendAll("ping", 4), 4);
    char buf[8] = {};
    ASSERT_EQ(server->Recv(buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "ping");

    // Without the last entry every address refuses.
    list[1].ai_next = nullptr;
    CWinSockAdapter refused;
    EXPECT_FALSE(refused.ConnectAddrList(list.data()));
    // errno is left as the error of the last failed attempt.
    EXPECT_EQ(errno, ECONNREFUSED);
    // A failed ConnectAddrList leaves no socket, so GetPeerName fails even with null arguments.
    EXPECT_EQ(refused.GetPeerName(nullptr, nullptr), -1);

    // And through the resolver: "localhost" reaches the 127.0.0.1 listener whatever else it
    // resolves to on this machine.
    CWinSockAdapter byName;
    EXPECT_TRUE(byName.Connect("localhost", port));
    // Accepting here shows that the name-based connection landed on this listener.
    std::unique_ptr<CSocketTarget> viaName(listener.Accept(nullptr, nullptr));
    EXPECT_NE(viaName, nullptr);
}

// Names under the .invalid domain are reserved and never resolve.
TEST(WinSockAdapterTest, UnresolvableNameFailsWithoutMakingASocket) {
    // The descriptor counts before and after show that no socket was created or left open.
    const size_t before = OpenDescriptors();
    CWinSockAdapter client;
    EXPECT_FALSE(client.Connect("no-such-host.invalid", 80));
    EXPECT_NE(errno, 0);  // the resolver's code
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(WinSockAdapterTest, SendAllWithLengthZeroSendsNothing) {
    SPair pair;
    MakePair(pair);
    // After Shutdown(1) any send fails with EPIPE, so errno shows whether send was called.
    pair.client.Shutdown(1);
    errno = 0;
    // A zero length returns 0 without calling send, so errno stays 0.
    EXPECT_EQ(pair.client.SendAll("x", 0), 0);
    EXPECT_EQ(errno, 0);
    // SendAll also returns 0 on failure; only errno tells this case apart from the zero-length
    // one.
    EXPECT_EQ(pair.client.SendAll("x", 1), 0);
    EXPECT_EQ(errno, EPIPE);
    char buf[4];
    // The server sees the end of stream that Shutdown(1) sent, and no data.
    EXPECT_EQ(pair.server->Recv(buf, sizeof(buf)), 0);  // end of stream, no byte
}

TEST(WinSockAdapterTest, SendAllDeliversEveryByte) {
    SPair pair;
    MakePair(pair);
    // 8 MiB is far more than the socket buffers hold, so SendAll has to loop over partial sends
    // while the reader drains them concurrently.
    std::vector<char> data(8 << 20);
    // The value depends on both the position and the 4096-byte block, so a shifted or repeated
    // chunk changes the bytes; for example i = 4097 gives 28679 + 1, truncated to char.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    auto reader = std::async(std::launch::async, [&pair] {
        std::vector<char> got;
        char buf[65536];
        // The reader stops when Recv returns 0 at end of stream or a negative value on error.
        for (int n; (n = pair.server->Recv(buf, sizeof(buf))) > 0;)
            got.insert(got.end(), buf, buf + n);
        return got;
    });
    EXPECT_EQ(pair.client.SendAll(data.data(), static_cast<int>(data.size())),
              static_cast<int>(data.size()));
    // Without Shutdown the reader would never see end of stream and would block.
    pair.client.Shutdown(1);
    ASSERT_EQ(reader.wait_for(kGenerous), std::future_status::ready);
    EXPECT_TRUE(reader.get() == data);
}

TEST(WinSockAdapterTest, SendAllToAGonePeerFailsWithoutSignal) {
    SPair pair;
    MakePair(pair);
    pair.server->Close();
    // The first sends may still be taken by the kernel; the peer's reset makes a later one fail.
    // A SIGPIPE would end the test program here.
    const std::vector<char> chunk(65536, 'z');
    // Stays -1 until a SendAll returns short; 0 is a valid short count.
    int shortCount = -1;
    // At most 200 × 64 KiB, about 12.5 MiB, is offered before the test gives up.
    for (int i = 0; i < 200 && shortCount < 0; ++i) {
        const int sent = pair.client.SendAll(chunk.data(), static_cast<int>(chunk.size()));
        if (sent < static_cast<int>(chunk.size())) shortCount = sent;
    }
    EXPECT_GE(shortCount, 0);
}

// WaitRead returns 0 on timeout and 1 when the socket is readable.
TEST(WinSockAdapterTest, WaitsTimeOutOnASilentSocket) {
    SPair pair;
    MakePair(pair);
    struct Case {
        unsigned timeoutMs;
        long minimumMs;
    };
    // Both sides of the conversion: up to 1000 ms in microseconds, above in seconds and rest.
    const Case cases[] = {{1000, 900}, {1500, 1400}};
    for (const Case& c : cases) {
        const auto start = Clock::now();
        EXPECT_EQ(pair.client.WaitRead(c.timeoutMs), 0) << c.timeoutMs;
        const long elapsed = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        EXPECT_GE(elapsed, c.minimumMs) << c.timeoutMs;
        // The upper bound is loose so a busy machine passes, yet it still catches a wait that
        // ignores the timeout.
        EXPECT_LT(elapsed, c.minimumMs + 15000) << c.timeoutMs;
    }
    // MakePair already took the only pending connection, so WaitAccept times out and returns 0.
    EXPECT_EQ(pair.listener.WaitAccept(100), 0);
    // A fresh connection with an empty send buffer is writable at once.
    EXPECT_EQ(pair.client.WaitWrite(10000), 1);

    ASSERT_EQ(pair.server->SendAll("!", 1), 1);
    // The single byte from the server must wake the wait long before its timeout.
    EXPECT_EQ(pair.client.WaitRead(20000), 1);
}

TEST(WinSockAdapterTest, WaitAcceptSeesAPendingConnection) {
    CWinSockAdapter listener;
    const unsigned short port = ListenOnFreePort(listener);
    ASSERT_NE(port, 0);
    CWinSockAdapter client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port));
    // WaitAccept returns 1 once a connection is queued, so the following Accept does not block.
    EXPECT_EQ(listener.WaitAccept(20000), 1);
    std::unique_ptr<CSocketTarget> accepted(listener.Accept(nullptr, nullptr));
    EXPECT_NE(accepted, nullptr);
}

// A default-constructed adapter has no socket; each call must return its failure value, and
// Shutdown and Close must simply return.
TEST(WinSockAdapterTest, WithoutASocketEverythingFails) {
    CWinSockAdapter none;
    char buf[4];
    sockaddr_storage addr{};
    int len = sizeof(addr);
    EXPECT_EQ(none.Accept(nullptr, nullptr), nullptr);
    EXPECT_LT(none.Recv(buf, sizeof(buf)), 0);
    EXPECT_EQ(none.SendAll("abc", 3), 0);
    EXPECT_EQ(none.WaitRead(10), -1);
    EXPECT_EQ(none.WaitWrite(10), -1);
    EXPECT_EQ(none.WaitAccept(10), -1);
    EXPECT_EQ(none.GetPeerName(reinterpret_cast<sockaddr*>(&addr), &len), -1);
    none.Shutdown(1);
    none.Close();
}

TEST(WinSockAdapterTest, CloseFromAnotherThreadEndsBlockingCalls) {
    enum class Op { Accept, Recv, WaitRead };
    struct Case {
        const char* name;
        Op op;
    };
    const Case cases[] = {{"Accept", Op::Accept}, {"Recv", Op::Recv}, {"WaitRead", Op::WaitRead}};
    for (const Case& c : cases) {
        SPair pair;
        MakePair(pair);
        // Accept blocks on the listener because MakePair already took its only connection; Recv
        // and WaitRead block on the client, which has no incoming data.
        CSocketTarget& target = c.op == Op::Accept ? static_cast<CSocketTarget&>(pair.listener)
                                                   : static_cast<CSocketTarget&>(pair.client);
        auto blocked = std::async(std::launch::async, [&target, &c] {
            char buf[16];
            switch (c.op) {
                case Op::Accept: {
                    std::unique_ptr<CSocketTarget> s(target.Accept(nullptr, nullptr));
                    return s == nullptr ? -1 : 1;
                }
                case Op::Recv:
                    return target.Recv(buf, sizeof(buf)) > 0 ? 1 : -1;
                case Op::WaitRead:
                    // Any result other than a timeout maps to -1; the timeout of 600000 ms is far
                    // beyond kGenerous, so only Close can end the wait in time.
                    return target.WaitRead(600000) == 0 ? 0 : -1;
            }
            // Only reached if no case matches; 1 would fail the check below.
            return 1;
        });
        // Give the call time to block; the outcome is the same if Close comes first.
        EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
            << c.name;
        // Close runs on this thread while the worker thread is still blocked in the call on the
        // same target.
        target.Close();
        ASSERT_EQ(blocked.wait_for(kGenerous), std::future_status::ready) << c.name;
        // -1 shows the blocked call ended with a failure, not with a connection or data.
        EXPECT_EQ(blocked.get(), -1) << c.name;
        // After Close the target has no socket, so even Accept fails at once.
        EXPECT_EQ(target.Accept(nullptr, nullptr), nullptr) << c.name;
    }
}

}  // namespace
