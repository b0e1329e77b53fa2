/*
 * Tests CSocketEndpoint, a buffered reader and writer around a CSocketTarget, against a loopback
 * server that sends a fixed payload and then waits for the end of stream. The fixture connects a
 * CWinSockAdapter to that server and hands it to the endpoint; ReadUntil repeats WaitRead and
 * ReadMore to fill the buffer. The tests pin down the read limit and the zeroed reserve behind it,
 * what Consume keeps, the peer name, the failure values with no target, and that ReleaseTarget
 * closes the connection.
 */
#include "socket_endpoint.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "loopback_io.h"
#include "loopback_server.h"
#include "win_sock_adapter.h"

namespace Tqmr::QX::Proxy {
namespace {

using std::chrono::milliseconds;
using namespace RelayTest;

// 'a' + i % 23 repeats every 23 bytes, so a slice taken from the wrong offset differs from the
// expected substring.
std::string Pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
    return data;
}

/// An endpoint connected to a loopback server that sends payload, then waits for the end.
class CEndpointFixture {
public:
    // The server handler reads m_payload through this; m_payload is declared before m_server, so
    // it is built before the server thread can run the handler.
    explicit CEndpointFixture(std::string payload)
        : m_payload(std::move(payload)), m_server([this](int fd) {
              if (SendAllFd(fd, m_payload)) WaitPeerEnd(fd, milliseconds(30000));
          }) {
        // The adapter goes to the endpoint whether or not Connect succeeded; m_connected keeps the
        // result for the tests to assert.
        auto* socket = new CWinSockAdapter();
        m_connected = socket->Connect("127.0.0.1", m_server.Port());
        m_endpoint.reset(new CSocketEndpoint(socket));
    }

    /// Reads until count reaches want or a read gives no bytes; the last ReadMore result.
    int ReadUntil(int want) {
        // -100 marks a wait that did not report readable data, so the caller sees it apart from
        // ReadMore results.
        int last = 1;
        while (m_endpoint->Count() < want) {
            if (m_endpoint->WaitRead(5000) != 1) return -100;
            last = m_endpoint->ReadMore();
            if (last <= 0) return last;
            // After every read the buffer must stay within kReadLimit.
            EXPECT_LE(m_endpoint->Count(), CSocketEndpoint::kReadLimit);
        }
        return last;
    }

    std::string m_payload;
    CLoopbackServer m_server;
    bool m_connected = false;
    std::unique_ptr<CSocketEndpoint> m_endpoint;
};

TEST(SocketEndpointTest, ReadMoreStopsAtTheLimitAndAFullBufferIsNotEndOfStream) {
    CEndpointFixture fixture(Pattern(10000));
    ASSERT_TRUE(fixture.m_connected);
    CSocketEndpoint& endpoint = *fixture.m_endpoint;

    // With a 10000-byte payload, reading stops once Count reaches kReadLimit; Consume(8000)
    // leaving 64 bytes below shows the limit is 8064.
    fixture.ReadUntil(CSocketEndpoint::kReadLimit);
    ASSERT_EQ(endpoint.Count(), CSocketEndpoint::kReadLimit);
    EXPECT_EQ(std::string(endpoint.Data(), 8064), fixture.m_payload.substr(0, 8064));
    // Bytes from kReadLimit up to kBufferSize are a reserve that reads never fill; they stay zero.
    for (int i = 8064; i < CSocketEndpoint::kBufferSize; ++i) {
        ASSERT_EQ(endpoint.Data()[i], '\0') << "byte " << i << " of the reserve was filled";
    }

    // Regression: a full buffer once asked Recv for 0 bytes and read its 0 as end of stream.
    ASSERT_EQ(endpoint.WaitRead(5000), 1) << "more data is pending";
    // With the buffer at its limit and data pending, ReadMore gives a value below -1, apart from
    // -1 for no target and 0 for end of stream, and reads nothing.
    EXPECT_LT(endpoint.ReadMore(), -1);
    EXPECT_EQ(endpoint.Count(), CSocketEndpoint::kReadLimit);

    // Consume(8000) moves the last 64 bytes to the front: 8064 - 8000 = 64.
    endpoint.Consume(8000);
    ASSERT_EQ(endpoint.Count(), 64);
    EXPECT_EQ(std::string(endpoint.Data(), 64), fixture.m_payload.substr(8000, 64));
    // ReadUntil(2000) reads the remaining 1936 bytes, so the buffer then holds the payload from
    // offset 8000 to its end.
    fixture.ReadUntil(10000 - 8000);
    EXPECT_EQ(std::string(endpoint.Data(), static_cast<size_t>(endpoint.Count())),
              fixture.m_payload.substr(8000));
}

TEST(SocketEndpointTest, ConsumeKeepsTheRestOrEmpties) {
    struct Case {
        int consume;
        std::string rest;
    };
    // Consuming more than Count, as 25 of 10 bytes, empties the buffer instead of failing.
    const Case cases[] = {
        {0, "0123456789"}, {4, "456789"}, {9, "9"}, {10, ""}, {25, ""},
    };
    for (const Case& c : cases) {
        CEndpointFixture fixture("0123456789");
        ASSERT_TRUE(fixture.m_connected);
        ASSERT_GT(fixture.ReadUntil(10), 0);
        CSocketEndpoint& endpoint = *fixture.m_endpoint;
        endpoint.Consume(c.consume);
        EXPECT_EQ(std::string(endpoint.Data(), static_cast<size_t>(endpoint.Count())), c.rest)
            << "Consume(" << c.consume << ")";
        // Consume must also zero the bytes it frees, up to kBufferSize.
        for (int i = endpoint.Count(); i < CSocketEndpoint::kBufferSize; ++i) {
            ASSERT_EQ(endpoint.Data()[i], '\0') << "Consume(" << c.consume << ") left byte " << i;
        }
    }
}

TEST(SocketEndpointTest, PeerNameIsNumericHostAndPort) {
    CEndpointFixture fixture("x");
    ASSERT_TRUE(fixture.m_connected);
    const std::string expected = "127.0.0.1:" + std::to_string(fixture.m_server.Port());
    EXPECT_EQ(fixture.m_endpoint->PeerName(), expected);
    fixture.m_endpoint->Close();
    EXPECT_EQ(fixture.m_endpoint->PeerName(), expected) << "the name is cached";
}

TEST(SocketEndpointTest, WithoutTargetEveryOperationFailsQuietly) {
    // A null target: each call must give its failure value, and Shutdown, Close and ReleaseTarget
    // must return without touching a socket.
    CSocketEndpoint endpoint(nullptr);
    EXPECT_EQ(endpoint.ReadMore(), -1);
    EXPECT_EQ(endpoint.WaitRead(10), -1);
    EXPECT_FALSE(endpoint.SendExact("a", 1));
    EXPECT_FALSE(endpoint.Connect("127.0.0.1", 1));
    EXPECT_EQ(endpoint.PeerName(), "");
    endpoint.Shutdown(1);
    endpoint.Close();
    endpoint.ReleaseTarget();
}

TEST(SocketEndpointTest, ReleaseTargetClosesTheConnection) {
    std::atomic<bool> peerEnded{false};
    // The handler records whether its side saw end of stream or a reset within 10 s.
    CLoopbackServer server([&](int fd) { peerEnded = WaitPeerEnd(fd, milliseconds(10000)); });
    auto* socket = new CWinSockAdapter();
    ASSERT_TRUE(socket->Connect("127.0.0.1", server.Port()));
    CSocketEndpoint endpoint(socket);
    endpoint.ReleaseTarget();
    EXPECT_FALSE(endpoint.HasTarget());
    // The server seeing its connection end shows ReleaseTarget closed the socket rather than only
    // dropping it.
    EXPECT_TRUE(WaitUntil([&] { return peerEnded.load(); }, milliseconds(10000)));
}

}  // namespace
}  // namespace Tqmr::QX::Proxy
