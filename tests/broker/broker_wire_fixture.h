#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "broker_process.h"
#include "test_pki.h"
#include "wire_client.h"

namespace Vireo {
namespace Test {

/// A fresh PKI and a broker per test, and shortcuts for raw nodes that log in.
class BrokerWireTest : public ::testing::Test {
protected:
    using Role = Tqmr::QX::Wire::Role;

    void StartBroker(const BrokerOptions& options = {}) {
        m_broker = std::make_unique<BrokerProcess>(m_pki, options);
    }
    BrokerProcess& Broker() { return *m_broker; }

    std::unique_ptr<WireClient> Node() { return std::make_unique<WireClient>(m_broker->Port()); }
    WireClient::Login LogIn(WireClient& c, Role role, const std::string& user,
                            const std::string& password) {
        return c.LogIn(m_pki.CaCert(), role, user, password);
    }
    /// A logged-in operator (alice or bob); fails the test otherwise.
    std::unique_ptr<WireClient> Operator(const std::string& name,
                                         WireClient::Login* login = nullptr) {
        auto c = Node();
        const auto l =
            LogIn(*c, Role::Operator, name,
                  name == "alice" ? BrokerProcess::kAlicePassword : BrokerProcess::kBobPassword);
        EXPECT_EQ(l.refused, -1) << name;
        if (login) *login = l;
        return c;
    }
    /// A fresh code from an operator node.
    std::string Code(WireClient& op) {
        std::uint32_t status = 99, ttl = 0;
        std::string code;
        EXPECT_TRUE(op.RequestCode(++m_requestId, status, code, ttl));
        EXPECT_EQ(status, 0u);
        return code;
    }
    std::unique_ptr<WireClient> Customer(const std::string& code,
                                         WireClient::Login* login = nullptr) {
        auto c = Node();
        const auto l = LogIn(*c, Role::Customer, code, BrokerProcess::kCustomerPassword);
        EXPECT_EQ(l.refused, -1) << "code login";
        if (login) *login = l;
        return c;
    }
    /// Waits (bounded) until the broker's log holds text at or after offset from.
    bool LogShows(const std::string& text, std::size_t from = 0,
                  std::chrono::seconds limit = std::chrono::seconds(15)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (m_broker->Log().find(text, from) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    TestPki m_pki;
    std::unique_ptr<BrokerProcess> m_broker;
    std::uint32_t m_requestId = 0;
};

}  // namespace Test
}  // namespace Vireo
