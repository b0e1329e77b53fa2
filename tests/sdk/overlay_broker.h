#pragma once

#include <cstdint>
#include <memory>
#include <string>

class BrokerProcess;
class TestPki;

/// The SDK tests' view of a real qxbroker on 127.0.0.1:0: its accounts (operators alice and
/// bob, the customers' password), its certificate kind and its trust anchor. Started by Start,
/// stopped by the destructor or killed with SIGKILL by Kill.
class COverlayBroker final {
public:
    enum class Certificate { Good, Expired, OtherCa };

    static constexpr const char* kAlicePassword = "alice-pass-1";
    static constexpr const char* kBobPassword = "bob-pass-2";
    static constexpr const char* kCustomerPassword = "customers-pass-3";

    COverlayBroker();
    ~COverlayBroker();
    COverlayBroker(const COverlayBroker&) = delete;
    COverlayBroker& operator=(const COverlayBroker&) = delete;

    /// codeTtlSeconds 0 keeps the broker's default.
    bool Start(int codeTtlSeconds = 0, Certificate certificate = Certificate::Good);
    void Kill();

    std::uint16_t Port() const;
    std::string Uri() const;
    /// The CA that signed the good certificate.
    std::string CaPath() const;

private:
    std::unique_ptr<TestPki> m_pki;
    std::unique_ptr<BrokerProcess> m_broker;
};
