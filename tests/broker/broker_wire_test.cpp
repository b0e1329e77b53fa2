/*
 * Drives a real broker over its wire protocol through raw WireClient nodes. Operators log in and
 * issue seven-digit codes, and customers log in with a code plus the shared customer password.
 * Names resolve and streams open only between an operator and its own customer, with DATA, CREDIT,
 * FIN and RESET relayed under per-stream windows. BrokerStreams adds MakePair, which opens one
 * accepted stream so the relay tests start from known windows on each side. The last test stops
 * the broker and searches its log and accounts file for secrets.
 */
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "broker_process.h"
#include "broker_wire_fixture.h"

namespace Vireo {
namespace Test {
namespace {

namespace Wire = Tqmr::QX::Wire;
using Frame = WireClient::Frame;
using Role = Wire::Role;

// Reads a big-endian 32-bit field at a byte offset; at() throws std::out_of_range on a short
// payload instead of reading past it. Bytes 00 00 00 0d give 13.
std::uint32_t U32At(const Frame& f, std::size_t at) {
    const auto& p = f.payload;
    return (std::uint32_t(p.at(at)) << 24) | (std::uint32_t(p.at(at + 1)) << 16) |
           (std::uint32_t(p.at(at + 2)) << 8) | std::uint32_t(p.at(at + 3));
}

std::vector<std::uint8_t> U32Frame(Wire::FrameType type, std::uint32_t stream, std::uint32_t v) {
    return Wire::FrameBuilder(type, stream).U32(v).Finish();
}

std::vector<std::uint8_t> Data(std::uint32_t stream, const std::string& bytes) {
    return Wire::FrameBuilder(Wire::FrameType::Data, stream)
        .Bytes(bytes.data(), bytes.size())
        .Finish();
}

// The OPEN payload is 12 bytes: destination address, destination port, a fixed source port 40000
// and the opener's initial window.
std::vector<std::uint8_t> Open(std::uint32_t stream, std::uint32_t dst, std::uint16_t dstPort,
                               std::uint32_t window) {
    return Wire::FrameBuilder(Wire::FrameType::Open, stream)
        .U32(dst)
        .U16(dstPort)
        .U16(40000)
        .U32(window)
        .Finish();
}

/// Reads the next non-ping frame and checks its type and stream.
Frame Expect(WireClient& c, Wire::FrameType type, std::uint32_t stream) {
    Frame f;
    EXPECT_TRUE(c.ReadNonPing(f)) << "no frame of type " << int(type);
    EXPECT_EQ(int(f.type), int(type));
    EXPECT_EQ(f.stream, stream);
    return f;
}

/// The payload bytes of DATA frames read until `want` bytes have arrived.
std::string ReadData(WireClient& c, std::uint32_t stream, std::size_t want) {
    std::string got;
    // Stops early on any other frame, another stream or a failed read, so a short result makes the
    // caller's comparison fail; a frame carrying more than the remaining bytes is appended whole.
    while (got.size() < want) {
        Frame f;
        if (!c.ReadNonPing(f) || f.type != Wire::FrameType::Data || f.stream != stream) break;
        got.append(f.payload.begin(), f.payload.end());
    }
    return got;
}

std::uint32_t Resolve(WireClient& c, std::uint32_t id, const std::string& name,
                      std::uint32_t* address = nullptr) {
    EXPECT_TRUE(c.Send(Wire::FrameBuilder(Wire::FrameType::Resolve, id).Str(name).Finish()));
    const Frame f = Expect(c, Wire::FrameType::ResolveReply, id);
    // A reply holds a 32-bit status and then a 32-bit address; 999 marks a reply of any other
    // size, a value no test expects.
    if (f.payload.size() != 8) return 999;
    if (address) *address = U32At(f, 4);
    return U32At(f, 0);
}

using BrokerWire = BrokerWireTest;

TEST_F(BrokerWire, OperatorGetsCodesAndCustomerJoinsWithOne) {
    BrokerOptions options;
    options.codeTtlSeconds = 123;
    StartBroker(options);
    WireClient::Login aliceLogin;
    auto alice = Operator("alice", &aliceLogin);
    EXPECT_EQ(aliceLogin.name, "alice");
    EXPECT_EQ(aliceLogin.prefix, 10);
    EXPECT_EQ(aliceLogin.address & 0xffc00000u, 0x64400000u);

    std::uint32_t status = 99, ttl = 0;
    std::string code, second;
    ASSERT_TRUE(alice->RequestCode(5, status, code, ttl));
    EXPECT_EQ(status, 0u);
    // The TTL in the reply echoes codeTtlSeconds.
    EXPECT_EQ(ttl, 123u);
    ASSERT_EQ(code.size(), 7u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
    second = Code(*alice);
    EXPECT_NE(code, second);

    WireClient::Login customerLogin;
    auto customer = Customer(code, &customerLogin);
    // A customer's login name is the code it used.
    EXPECT_EQ(customerLogin.name, code);
    EXPECT_EQ(customerLogin.prefix, 10);
    EXPECT_EQ(customerLogin.address & 0xffc00000u, 0x64400000u);
    EXPECT_NE(customerLogin.address, aliceLogin.address);

    // A customer may not ask for codes.
    std::string none;
    ASSERT_TRUE(customer->RequestCode(6, status, none, ttl));
    // A customer asking for a code gets status 8 and no code.
    EXPECT_EQ(status, 8u);
    EXPECT_TRUE(none.empty());
}

TEST_F(BrokerWire, OperatorLoginRefusals) {
    StartBroker();
    const struct {
        const char* user;
        const char* password;
    } cases[] = {
        {"alice", BrokerProcess::kBobPassword},
        {"alice", ""},
        {"carol", BrokerProcess::kAlicePassword},
        {"1234567", BrokerProcess::kCustomerPassword},  // digits only: never an operator
    };
    for (const auto& c : cases) {
        auto node = Node();
        // Every bad operator login gets refusal 5, and the broker closes the node.
        EXPECT_EQ(LogIn(*node, Role::Operator, c.user, c.password).refused, 5) << c.user;
        EXPECT_TRUE(node->WaitClosed()) << c.user;
    }
}

TEST_F(BrokerWire, CustomerLoginRefusalsLeaveGoodCodesUsable) {
    BrokerOptions options;
    options.codeTtlSeconds = 3;
    StartBroker(options);
    auto alice = Operator("alice");
    // Both codes are drawn first; used is consumed at once, and expired is left to outlive its
    // 3-second lifetime.
    const std::string expired = Code(*alice);
    const std::string used = Code(*alice);
    auto first = Customer(used);
    // Past the lifetime of `expired` (time semantics, not a readiness wait).
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    const std::string fresh = Code(*alice);
    // Picks a seven-digit code certain to differ from fresh.
    const std::string unknown = fresh == "0000001" ? "0000002" : "0000001";

    // Every problem with the code itself (expired, used, unknown or not digits) gives 14, while a
    // wrong or empty customer password with a live code gives 5.
    const struct {
        const char* name;
        std::string user;
        std::string password;
        int refused;
    } cases[] = {
        {"expired code", expired, BrokerProcess::kCustomerPassword, 14},
        {"used code", used, BrokerProcess::kCustomerPassword, 14},
        {"unknown code", unknown, BrokerProcess::kCustomerPassword, 14},
        {"not a code", "abcdefg", BrokerProcess::kCustomerPassword, 14},
        {"wrong broker password", fresh, "Cu5t0mer-Br0ker-Pa55w0rd-32charX", 5},
        {"empty broker password", fresh, "", 5},
    };
    for (const auto& c : cases) {
        auto node = Node();
        EXPECT_EQ(LogIn(*node, Role::Customer, c.user, c.password).refused, c.refused) << c.name;
    }
    // Failed logins did not use up the fresh code.
    auto second = Customer(fresh);
    // The code died with its first use.
    auto third = Node();
    // fresh was consumed by second, so a third use is refused like any dead code.
    EXPECT_EQ(LogIn(*third, Role::Customer, fresh, BrokerProcess::kCustomerPassword).refused, 14);
}

TEST_F(BrokerWire, SourceIsLockedOutAfterFailuresThenServedAgain) {
    BrokerOptions options;
    // Three failed logins from one source lock it out for three seconds.
    options.loginFailures = 3;
    options.lockoutSeconds = 3;
    StartBroker(options);
    auto alice = Operator("alice");
    const std::string code = Code(*alice);
    const std::string wrong = code == "0000001" ? "0000002" : "0000001";
    for (int i = 0; i < 3; ++i) {
        auto node = Node();
        EXPECT_EQ(LogIn(*node, Role::Customer, wrong, BrokerProcess::kCustomerPassword).refused, 14)
            << i;
    }
    EXPECT_TRUE(LogShows("locked out"));
    {
        auto node = Node();
        // During the lock-out even a live code gets the same 14 as a wrong one.
        EXPECT_EQ(LogIn(*node, Role::Customer, code, BrokerProcess::kCustomerPassword).refused, 14)
            << "the right code is refused while locked out";
    }
    // Once the lock-out has passed the same code works: it was never used up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int refused = 14;
    // Polls every 500 ms until the broker accepts (refused becomes -1) or 30 seconds pass; any
    // refusal other than 14 also ends the loop and then fails the check.
    while (refused == 14 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto node = Node();
        refused = LogIn(*node, Role::Customer, code, BrokerProcess::kCustomerPassword).refused;
    }
    EXPECT_EQ(refused, -1);
}

TEST_F(BrokerWire, OperatorSeesAndReachesOnlyItsOwnCustomer) {
    StartBroker();
    WireClient::Login aliceLogin, bobLogin, customerLogin;
    auto alice = Operator("alice", &aliceLogin);
    auto bob = Operator("bob", &bobLogin);
    const std::string code = Code(*alice);
    auto customer = Customer(code, &customerLogin);

    std::uint32_t address = 0;
    // Only alice, who issued the code, resolves it, to the customer's address. Every name the
    // asker may not see gets 11: another operator's customer, its own code, an operator or an
    // unknown code.
    EXPECT_EQ(Resolve(*alice, 1, code, &address), 0u);
    EXPECT_EQ(address, customerLogin.address);
    EXPECT_EQ(Resolve(*bob, 2, code), 11u);
    EXPECT_EQ(Resolve(*customer, 3, code), 11u);
    EXPECT_EQ(Resolve(*customer, 4, "alice"), 11u);
    EXPECT_EQ(Resolve(*alice, 5, "bob"), 11u);
    EXPECT_EQ(Resolve(*alice, 6, "9999999"), 11u);

    const struct {
        const char* name;
        WireClient* from;
        std::uint32_t dst;
    } refused[] = {
        {"operator to another operator's customer", bob.get(), customerLogin.address},
        {"customer to its operator", customer.get(), aliceLogin.address},
        {"operator to an operator", alice.get(), bobLogin.address},
        {"operator to an unknown address", alice.get(), 0x64400fffu},
    };
    // Each refused OPEN answers OPEN_FAIL 8 on stream 10; reusing id 10 for every case relies on a
    // failed OPEN leaving nothing behind.
    for (const auto& c : refused) {
        ASSERT_TRUE(c.from->Send(Open(10, c.dst, 5900, 65536))) << c.name;
        const Frame f = Expect(*c.from, Wire::FrameType::OpenFail, 10);
        EXPECT_EQ(U32At(f, 0), 8u) << c.name;
    }

    // Delivered: the acceptor learns the opener's address and ports; its refusal goes back.
    ASSERT_TRUE(alice->Send(Open(11, customerLogin.address, 5900, 65536)));
    Frame open;
    ASSERT_TRUE(customer->ReadNonPing(open));
    ASSERT_EQ(open.type, Wire::FrameType::Open);
    // The acceptor sees a broker-assigned id with kBrokerStreamBit set, not the opener's 11.
    EXPECT_NE(open.stream & Wire::kBrokerStreamBit, 0u);
    ASSERT_EQ(open.payload.size(), 12u);
    EXPECT_EQ(U32At(open, 0), aliceLogin.address);
    // Compared with what alice sent, the delivered payload has the ports swapped: 40000 first,
    // 5900 second.
    EXPECT_EQ((open.payload[4] << 8) | open.payload[5], 40000);
    EXPECT_EQ((open.payload[6] << 8) | open.payload[7], 5900);
    EXPECT_EQ(U32At(open, 8), 65536u);
    ASSERT_TRUE(customer->Send(U32Frame(Wire::FrameType::OpenFail, open.stream, 10)));
    // The customer's refusal 10 reaches alice on her own stream id 11.
    EXPECT_EQ(U32At(Expect(*alice, Wire::FrameType::OpenFail, 11), 0), 10u);
}

/// An operator and its customer with one accepted stream between them.
struct Pair {
    std::unique_ptr<WireClient> op, customer;
    std::uint32_t opStream = 0, customerStream = 0;
};

class BrokerStreams : public BrokerWireTest {
protected:
    /// operator opens stream 1 to its customer; both windows as given.
    Pair MakePair(const std::string& name, std::uint32_t opWindow, std::uint32_t customerWindow) {
        Pair p;
        p.op = Operator(name);
        WireClient::Login login;
        p.customer = Customer(Code(*p.op), &login);
        p.opStream = 1;
        EXPECT_TRUE(p.op->Send(Open(p.opStream, login.address, 5900, opWindow)));
        Frame open;
        EXPECT_TRUE(p.customer->ReadNonPing(open));
        EXPECT_EQ(open.type, Wire::FrameType::Open);
        p.customerStream = open.stream;
        EXPECT_TRUE(
            p.customer->Send(U32Frame(Wire::FrameType::OpenOk, p.customerStream, customerWindow)));
        // The operator's OPEN_OK carries the customer's window unchanged.
        EXPECT_EQ(U32At(Expect(*p.op, Wire::FrameType::OpenOk, p.opStream), 0), customerWindow);
        return p;
    }
};

TEST_F(BrokerStreams, RelaysDataCreditAndFinBothWays) {
    StartBroker();
    Pair p = MakePair("alice", 3000, 1000);
    // Exactly the window, in two frames; the receiver's credit reopens it.
    const std::string first(600, 'a'), second(400, 'b');
    // 600 + 400 = 1000 bytes exactly fills the customer's window.
    ASSERT_TRUE(p.op->Send(Data(p.opStream, first)));
    ASSERT_TRUE(p.op->Send(Data(p.opStream, second)));
    EXPECT_EQ(ReadData(*p.customer, p.customerStream, 1000), first + second);
    // Crediting 1000 on the customer's id arrives as CREDIT 1000 on the operator's stream 1,
    // allowing another 1000 bytes.
    ASSERT_TRUE(p.customer->Send(U32Frame(Wire::FrameType::Credit, p.customerStream, 1000)));
    EXPECT_EQ(U32At(Expect(*p.op, Wire::FrameType::Credit, p.opStream), 0), 1000u);
    const std::string third(1000, 'c');
    ASSERT_TRUE(p.op->Send(Data(p.opStream, third)));
    EXPECT_EQ(ReadData(*p.customer, p.customerStream, 1000), third);

    const std::string back(2500, 'z');
    // 2500 bytes fit within the 3000-byte window the operator granted.
    ASSERT_TRUE(p.customer->Send(Data(p.customerStream, back)));
    EXPECT_EQ(ReadData(*p.op, p.opStream, 2500), back);

    ASSERT_TRUE(p.op->Send(Wire::FrameBuilder(Wire::FrameType::Fin, p.opStream).Finish()));
    Expect(*p.customer, Wire::FrameType::Fin, p.customerStream);
    ASSERT_TRUE(
        p.customer->Send(Wire::FrameBuilder(Wire::FrameType::Fin, p.customerStream).Finish()));
    Expect(*p.op, Wire::FrameType::Fin, p.opStream);
    // Out counts the operator's 600 + 400 + 1000 = 2000 bytes, and back counts the customer's
    // 2500.
    EXPECT_TRUE(LogShows("closed, bytes 2000 out, 2500 back"));

    // The id is free again, and DATA on a stream nobody knows is answered with RESET.
    ASSERT_TRUE(p.op->Send(Data(p.opStream, "late")));
    // After FIN both ways the stream is gone, so late DATA on id 1 draws RESET 13.
    EXPECT_EQ(U32At(Expect(*p.op, Wire::FrameType::Reset, p.opStream), 0), 13u);
}

TEST_F(BrokerStreams, WindowOverrunDropsOnlyTheSender) {
    StartBroker();
    Pair a = MakePair("alice", 1000, 1000);
    Pair b = MakePair("bob", 1000, 1000);
    // The customer of alice sends one byte more than alice's window.
    ASSERT_TRUE(a.customer->Send(Data(a.customerStream, std::string(1000, 'x'))));
    EXPECT_EQ(ReadData(*a.op, a.opStream, 1000).size(), 1000u);
    // 1000 + 1 = 1001 bytes against a 1000-byte window is one byte over, and only that customer is
    // dropped.
    ASSERT_TRUE(a.customer->Send(Data(a.customerStream, "y")));
    EXPECT_TRUE(a.customer->WaitClosed());
    EXPECT_TRUE(LogShows("beyond the granted window"));
    // Its peer hears RESET 13 on that stream and stays logged in.
    EXPECT_EQ(U32At(Expect(*a.op, Wire::FrameType::Reset, a.opStream), 0), 13u);
    // Alice herself stays logged in and can still get a code.
    EXPECT_FALSE(Code(*a.op).empty());
    // The other pair's stream lives on.
    ASSERT_TRUE(b.op->Send(Data(b.opStream, "still here")));
    EXPECT_EQ(ReadData(*b.customer, b.customerStream, 10), "still here");
}

TEST_F(BrokerStreams, StalledReaderStallsOnlyItsOwnStream) {
    StartBroker();
    Pair p = MakePair("alice", 4096, 4096);
    // Filling stream 1's window (never credited) leaves other traffic flowing both ways.
    ASSERT_TRUE(p.op->Send(Data(p.opStream, std::string(4096, 'f'))));
    // 4096 bytes fill the customer's never-credited window, yet control requests and the reverse
    // direction, which has its own 4096-byte window, still flow.
    EXPECT_EQ(ReadData(*p.customer, p.customerStream, 4096).size(), 4096u);
    EXPECT_FALSE(Code(*p.op).empty());
    ASSERT_TRUE(p.customer->Send(Data(p.customerStream, "reply")));
    EXPECT_EQ(ReadData(*p.op, p.opStream, 5), "reply");
}

TEST_F(BrokerStreams, NodeLeavingResetsItsStreamsAndSigtermExitsZero) {
    StartBroker();
    Pair p = MakePair("alice", 4096, 4096);
    // Dropping the operator's connection resets the stream it had, so its peer hears RESET 13.
    p.op.reset();
    EXPECT_EQ(U32At(Expect(*p.customer, Wire::FrameType::Reset, p.customerStream), 0), 13u);
    EXPECT_TRUE(LogShows("ended: node left"));

    auto bob = Operator("bob");
    // Terminate returns the broker's exit status, here 0, and both remaining nodes then see their
    // connections closed.
    EXPECT_EQ(Broker().Terminate(), 0);
    EXPECT_TRUE(bob->WaitClosed());
    EXPECT_TRUE(p.customer->WaitClosed());
}

TEST_F(BrokerWire, NoSecretInTheLogOrTheAccountsFile) {
    StartBroker();
    auto alice = Operator("alice");
    const std::string code = Code(*alice);
    const std::string unusedCode = Code(*alice);
    auto customer = Customer(code);
    const std::string wrongPassword = "wrong-but-secret-password";
    for (Role role : {Role::Operator, Role::Customer}) {
        auto node = Node();
        // A wrong password for both roles, so each refusal has a chance to log what was sent.
        LogIn(*node, role, role == Role::Operator ? "alice" : unusedCode, wrongPassword);
    }
    alice.reset();
    customer.reset();
    ASSERT_EQ(Broker().Terminate(), 0);

    const std::string log = Broker().Log();
    // The log shows a code only as code ... plus its last two digits; for 1234567 that is code
    // ...67.
    EXPECT_NE(log.find("code ..." + code.substr(5)), std::string::npos) << log;
    // No password, code or hash scheme name appears anywhere in the log.
    for (const std::string& secret :
         {std::string(BrokerProcess::kAlicePassword), std::string(BrokerProcess::kBobPassword),
          std::string(BrokerProcess::kCustomerPassword), wrongPassword, code, unusedCode,
          std::string("pbkdf2")})
        EXPECT_EQ(log.find(secret), std::string::npos) << "log shows " << secret;

    std::ifstream in(Broker().AccountsPath());
    std::stringstream text;
    text << in.rdbuf();
    for (const char* secret : {BrokerProcess::kAlicePassword, BrokerProcess::kBobPassword,
                               BrokerProcess::kCustomerPassword})
        EXPECT_EQ(text.str().find(secret), std::string::npos) << secret;
    struct stat st {};
    ASSERT_EQ(::stat(Broker().AccountsPath().c_str(), &st), 0);
    // The accounts file written by the broker has the same owner-only mode the unit test checks.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace Test
}  // namespace Vireo
