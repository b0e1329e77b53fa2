/*
 * Runs a real broker process and feeds it broken or stalling clients. Each bad connection must be
 * closed with a specific log line, while well-behaved operators keep logging in and being served.
 * The first test walks a table of cases, one bad client at a time, with one operator node kept
 * alive across all of them. The second sends malformed HELLO frames and expects a REFUSED frame
 * with code 7 before the close.
 */
#include <sys/socket.h>

#include <cstring>

#include "broker_wire_fixture.h"

namespace Vireo {
namespace Test {
namespace {

namespace Wire = Tqmr::QX::Wire;

// Builds a raw 12-byte frame header: the type byte, three zero bytes, then the stream id and
// payload length as big-endian 32-bit values. For example, type 0x10, stream 1, length 0 gives 10
// 00 00 00 00 00 00 01 00 00 00 00.
std::vector<std::uint8_t> Header(std::uint8_t type, std::uint32_t stream, std::uint32_t len) {
    return {type,
            0,
            0,
            0,
            std::uint8_t(stream >> 24),
            std::uint8_t(stream >> 16),
            std::uint8_t(stream >> 8),
            std::uint8_t(stream),
            std::uint8_t(len >> 24),
            std::uint8_t(len >> 16),
            std::uint8_t(len >> 8),
            std::uint8_t(len)};
}

class BadInput : public BrokerWireTest {};

TEST_F(BadInput, EachBadClientLosesOnlyItsOwnConnection) {
    BrokerOptions options;
    // A short handshake timeout makes the two stall cases end well within the 20-second wait
    // below.
    options.handshakeTimeoutSeconds = 2;
    StartBroker(options);
    // A node logged in before all the bad ones must survive them all.
    auto survivor = Operator("bob");

    struct Case {
        const char* name;
        bool tls;
        std::vector<std::uint8_t> bytes;  // sent after connecting (and TLS); empty: stall
        bool closeAfterSending;           // the client ends the connection itself
        const char* logged;
    };
    const std::string httpGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::uint8_t> truncated =
        WireClient::Hello(Wire::Role::Operator, "alice", BrokerProcess::kAlicePassword);
    // Dropping the last three bytes leaves a frame whose header promises more payload than
    // arrives.
    truncated.resize(truncated.size() - 3);
    // The plain cases speak raw TCP to a TLS listener. The oversized case asks for one byte more
    // than Wire::kMaxPayload, and type 0x7f is one the broker rejects in the header. The
    // frame-before-HELLO case is a well-formed header sent ahead of any login.
    const Case cases[] = {
        {"plain TCP garbage", false, {httpGet.begin(), httpGet.end()}, false, "TLS handshake"},
        {"TLS then garbage header", true, std::vector<std::uint8_t>(12, 0xff), false,
         "bad frame header"},
        {"TLS then oversized length", true, Header(0x01, 0, Wire::kMaxPayload + 1), false,
         "bad frame header"},
        {"TLS then unknown type", true, Header(0x7f, 0, 0), false, "bad frame header"},
        {"frame before HELLO", true, Header(0x10, 1, 0), false, "frame before HELLO"},
        {"truncated frame then close", true, truncated, true, "ended inside a frame"},
        {"stall in the TLS handshake", false, {}, false, "no login within"},
        {"stall after TLS without HELLO", true, {}, false, "no login within"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only log text written after this point counts, so a message left by an earlier case
        // cannot satisfy this one.
        const std::size_t logBefore = Broker().Log().size();
        auto bad = Node();
        ASSERT_TRUE(bad->Connected());
        if (c.tls) {
            ASSERT_TRUE(bad->StartTls(m_pki.CaCert()));
        }
        if (!c.bytes.empty()) {
            ASSERT_TRUE(bad->SendRaw(c.bytes.data(), c.bytes.size()));
        }

        // Meanwhile a good node logs in and is served.
        {
            auto good = Operator("alice");
            EXPECT_FALSE(Code(*good).empty());
        }
        if (c.closeAfterSending) {
            // Destroying the client ends the connection itself, so the broker sees end of stream
            // mid-frame and there is no close to wait for.
            bad.reset();
        } else {
            EXPECT_TRUE(bad->WaitClosed(std::chrono::seconds(20)));
        }
        EXPECT_TRUE(LogShows(c.logged, logBefore)) << Broker().Log().substr(logBefore);
    }
    // Afterwards: new logins work and the early node is still served.
    auto late = Operator("alice");
    EXPECT_FALSE(Code(*late).empty());
    // The survivor, logged in before every bad case, still gets a PONG echoing stream 77.
    ASSERT_TRUE(survivor->Send(Wire::FrameBuilder(Wire::FrameType::Ping, 77).Finish()));
    WireClient::Frame pong;
    ASSERT_TRUE(survivor->Read(pong));
    EXPECT_EQ(pong.type, Wire::FrameType::Pong);
    EXPECT_EQ(pong.stream, 77u);
}

TEST_F(BadInput, MalformedHelloIsRefusedAsProtocolError) {
    StartBroker();
    // Each HELLO carries version, role and keep-alive in that order before user and password.
    // Every case breaks one of these fields, cuts the payload after two bytes or appends one extra
    // byte.
    const struct {
        const char* name;
        std::vector<std::uint8_t> hello;
    } cases[] = {
        {"wrong version", Wire::FrameBuilder(Wire::FrameType::Hello, 0)
                              .U8(9)
                              .U8(1)
                              .U32(30)
                              .Str("alice")
                              .Str(BrokerProcess::kAlicePassword)
                              .Finish()},
        {"keep-alive 0", Wire::FrameBuilder(Wire::FrameType::Hello, 0)
                             .U8(1)
                             .U8(1)
                             .U32(0)
                             .Str("alice")
                             .Str(BrokerProcess::kAlicePassword)
                             .Finish()},
        {"unknown role", Wire::FrameBuilder(Wire::FrameType::Hello, 0)
                             .U8(1)
                             .U8(3)
                             .U32(30)
                             .Str("alice")
                             .Str(BrokerProcess::kAlicePassword)
                             .Finish()},
        {"short payload", Wire::FrameBuilder(Wire::FrameType::Hello, 0).U8(1).U8(1).Finish()},
        {"trailing bytes", Wire::FrameBuilder(Wire::FrameType::Hello, 0)
                               .U8(1)
                               .U8(1)
                               .U32(30)
                               .Str("alice")
                               .Str(BrokerProcess::kAlicePassword)
                               .U8(0)
                               .Finish()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto node = Node();
        ASSERT_TRUE(node->StartTls(m_pki.CaCert()));
        ASSERT_TRUE(node->Send(c.hello));
        WireClient::Frame f;
        ASSERT_TRUE(node->Read(f));
        ASSERT_EQ(f.type, Wire::FrameType::Refused);
        Wire::PayloadReader r(f.payload.data(), f.payload.size());
        std::uint32_t code = 0;
        // The refusal payload begins with a 32-bit code; every malformed HELLO gets 7, and the
        // broker then closes the connection.
        r.U32(code);
        EXPECT_EQ(code, 7u);
        EXPECT_TRUE(node->WaitClosed());
    }
}

}  // namespace
}  // namespace Test
}  // namespace Vireo
