#pragma once

#include <string>

namespace AppTest {

/// Certificates made at test time with the openssl command line, in a folder of the caller's:
/// a certificate authority and a server certificate it signed for 127.0.0.1 and localhost.
///
/// Threads: used by the test's thread only.
class CTestPki final {
public:
    /// Makes the files under `folder` with names starting with `name`; Ok() tells whether it
    /// worked.
    CTestPki(const std::string& folder, const std::string& name);

    bool Ok() const { return m_ok; }
    /// The authority's certificate, the file a client trusts.
    const std::string& CaFile() const { return m_ca; }
    const std::string& CertFile() const { return m_cert; }
    const std::string& KeyFile() const { return m_key; }

private:
    std::string m_ca;
    std::string m_cert;
    std::string m_key;
    bool m_ok = false;
};

}  // namespace AppTest
