#pragma once

#include <string>
#include <vector>

namespace Vireo {
namespace Test {

/// Throw-away certificates, made with the openssl command line in a temporary folder that is
/// removed with the object. Nothing here is ever committed.
///
///   CaCert()                       the trusted test CA (give it to the SDK as root CA)
///   BrokerCert() / BrokerKey()     signed by that CA for 127.0.0.1, ::1 and localhost
///   UntrustedCaCert()              a second, unrelated CA
///   UntrustedBrokerCert() / Key    a broker certificate (same names) signed by the unrelated CA
///   ExpiredBrokerCert() / Key      signed by the trusted CA, valid only in 2020
///
/// Throws std::runtime_error when openssl fails (its output is in Dir()/openssl.log).
class TestPki final {
public:
    TestPki();
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    const std::string& Dir() const { return m_dir; }
    std::string CaCert() const { return m_dir + "/ca.pem"; }
    std::string BrokerCert() const { return m_dir + "/broker.pem"; }
    std::string BrokerKey() const { return m_dir + "/broker.key"; }
    std::string UntrustedCaCert() const { return m_dir + "/other-ca.pem"; }
    std::string UntrustedBrokerCert() const { return m_dir + "/other-broker.pem"; }
    std::string UntrustedBrokerKey() const { return m_dir + "/other-broker.key"; }
    std::string ExpiredBrokerCert() const { return m_dir + "/expired-broker.pem"; }
    std::string ExpiredBrokerKey() const { return m_dir + "/broker.key"; }

private:
    void Openssl(const std::vector<std::string>& args) const;
    void MakeCa(const std::string& name, const std::string& subject) const;
    void MakeServer(const std::string& ca, const std::string& name) const;
    void MakeExpired() const;

    std::string m_dir;
};

}  // namespace Test
}  // namespace Vireo
