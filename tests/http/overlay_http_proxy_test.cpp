// An HTTP proxy listening on the overlay (listenLocal false) in the customer's library, reached
// from a real operator node: curl -> vireo-operator's local forward -> qxbroker -> the
// customer's overlay proxy -> a server on the customer's side. The operator's console forwards
// to the customer's overlay port 5900, so the proxy listens there.
// clang-format off
#include "corvane_proxy.h"
// clang-format on

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <string>

#include "broker_process.h"
#include "console_process.h"
#include "loopback_io.h"
#include "loopback_server.h"
#include "test_pki.h"

namespace {

using namespace std::chrono_literals;
using Tqmr::QX::Proxy::CorvaneProxy;
using Vireo::Test::BrokerProcess;

constexpr unsigned short kCustomerOverlayPort = 5900;

TEST(OverlayHttpProxy, OperatorFetchesAPageFromTheCustomersSide) {
    Vireo::Test::TestPki pki;
    BrokerProcess broker(pki, Vireo::Test::BrokerOptions{});
    const std::string dir = RelayTest::MakeTempDir();
    const std::string passwordFile = dir + "/alice.pw";
    std::ofstream(passwordFile) << BrokerProcess::kAlicePassword << "\n";
    const unsigned short operatorPort = RelayTest::FreeLoopbackPort();
    ConsoleProcess console(
        {VIREO_OPERATOR_PATH, "--broker", broker.Uri(), "--user", "alice", "--password-file",
         passwordFile, "--ca", pki.CaCert(), "--listen-port", std::to_string(operatorPort)},
        dir + "/operator.log");
    std::string line;
    ASSERT_TRUE(console.WaitForLine("Read it out digit by digit:", 30s, &line)) << console.Output();
    std::string code;
    for (char c : line.substr(line.find(':'))) {
        if (std::isdigit(static_cast<unsigned char>(c))) code += c;
    }
    ASSERT_EQ(code.size(), 7u) << line;

    // The customer's side: a web server only the customer's machine is meant to reach.
    RelayTest::CLoopbackServer web([](int fd) {
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            got.append(buf, static_cast<std::size_t>(n));
        }
        const std::string body =
            got.compare(0, 14, "GET /page.html") == 0 &&
                    got.find("\r\nVia: 1.1 CorvaneProxy\r\n") != std::string::npos
                ? "customer page"
                : "unexpected request";
        RelayTest::SendAllFd(fd, "HTTP/1.1 200 OK\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
    });

    // An empty overlay list under a key: every destination of the customer's proxy is direct.
    const std::string routesDir = RelayTest::MakeTempDir();
    std::ofstream(routesDir + "/Virtual.list").flush();
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(routesDir.c_str()), 0);

    auto customer = std::make_unique<CorvaneProxy>();
    customer->SetQXDNSRefer(false);
    ASSERT_TRUE(customer->SetRouteListKey("31415926535"));
    ASSERT_TRUE(customer->SetUserID(code.c_str()));
    ASSERT_TRUE(customer->SetPassword(BrokerProcess::kCustomerPassword));
    ASSERT_TRUE(customer->SetBrokerUri(broker.Uri().c_str()));
    ASSERT_TRUE(customer->SetBrokerServerRootCA(pki.CaCert().c_str()));
    ASSERT_TRUE(customer->Connect()) << "code " << customer->GetLastError();
    ASSERT_EQ(customer->AddHTTPProxy(kCustomerOverlayPort, 60, false), 0);
    const bool started = customer->Start();
    ASSERT_EQ(::chdir(previous), 0);
    ASSERT_TRUE(started);
    ASSERT_TRUE(console.WaitForLine("The customer has joined", 30s)) << console.Output();

    const int fd = RelayTest::ConnectLoopback(operatorPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(RelayTest::SendAllFd(
        fd,
        "GET http://127.0.0.1:" + std::to_string(web.Port()) +
            "/page.html HTTP/1.1\r\nHost: customer.test\r\nProxy-Connection: keep-alive\r\n\r\n"));
    const std::string expected =
        "HTTP/1.1 200 OK\r\nContent-Length: 13\r\nVia: 1.1 CorvaneProxy\r\n\r\ncustomer page";
    EXPECT_EQ(RelayTest::RecvExact(fd, expected.size(), 60s), expected);
    ::close(fd);

    customer->Stop();
    customer->DisConnect();
    customer.reset();
    EXPECT_EQ(console.Stop(SIGINT, 20s), 0) << console.Output();
    ::unlink((routesDir + "/Virtual.list").c_str());
    ::rmdir(routesDir.c_str());
    ::unlink(passwordFile.c_str());
    ::unlink((dir + "/operator.log").c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
