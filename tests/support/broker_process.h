#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Vireo {
namespace Test {

class TestPki;

/// Settings for one qxbroker run; 0 keeps the broker's own default.
struct BrokerOptions {
    enum class Cert { Trusted, Untrusted, Expired };
    Cert cert = Cert::Trusted;
    unsigned codeTtlSeconds = 0;
    unsigned handshakeTimeoutSeconds = 0;
    unsigned loginFailures = 0;
    unsigned failureWindowSeconds = 0;
    unsigned lockoutSeconds = 0;
    unsigned threads = 0;
};

/// A real qxbroker process on 127.0.0.1 with an ephemeral port, for tests of every area.
///
/// The accounts file holds the operators "alice" and "bob" and the customers' broker password
/// (the constants below). The constructor returns once the broker has printed its readiness
/// line (at most 20 s; throws std::runtime_error otherwise). Its standard error is kept in a
/// file: Log() reads it. The destructor stops the broker (SIGTERM, then SIGKILL after 20 s).
///
///   Vireo::Test::TestPki pki;
///   Vireo::Test::BrokerProcess broker(pki, {});            // or {BrokerOptions::Cert::Expired}
///   sdk->SetBrokerUri(broker.Uri().c_str());               // "qxs://127.0.0.1:PORT"
///   sdk->SetBrokerServerRootCA(pki.CaCert().c_str());
///   sdk->SetUserID("alice"); sdk->SetPassword(BrokerProcess::kAlicePassword);
class BrokerProcess final {
public:
    static constexpr const char* kAlicePassword = "alice-correct-horse-7";
    static constexpr const char* kBobPassword = "bob-battery-staple-9";
    /// 32 characters, as the provider hands it out.
    static constexpr const char* kCustomerPassword = "Cu5t0mer-Br0ker-Pa55w0rd-32chars";

    BrokerProcess(const TestPki& pki, const BrokerOptions& options);
    ~BrokerProcess();
    BrokerProcess(const BrokerProcess&) = delete;
    BrokerProcess& operator=(const BrokerProcess&) = delete;

    std::uint16_t Port() const { return m_port; }
    /// "qxs://127.0.0.1:PORT"
    std::string Uri() const;
    pid_t Pid() const { return m_pid; }
    const std::string& AccountsPath() const { return m_accounts; }

    /// SIGTERM and wait (20 s, then SIGKILL): the exit code, 128 + signal when killed by one, or
    /// -1 when it was not running.
    int Terminate();
    /// SIGKILL and wait; for tests of a broker that vanishes.
    void Kill();
    /// Everything the broker wrote to standard error so far.
    std::string Log() const;

    /// The qxbroker program this fixture runs.
    static const char* BinaryPath();

private:
    int Wait(int signal);

    std::string m_dir;
    std::string m_accounts;
    std::string m_logPath;
    pid_t m_pid = -1;
    int m_stdout = -1;
    std::uint16_t m_port = 0;
};

}  // namespace Test
}  // namespace Vireo
