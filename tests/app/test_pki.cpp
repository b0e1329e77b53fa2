/*
 * Builds a small PKI with three openssl runs. The first makes a self-signed CA with an EC P-256
 * key, the second a signing request for a new server key, and the third has the CA sign that
 * request with the extensions file's subject alternative names. The keys are written unencrypted
 * (-nodes), so they load without a passphrase, and every certificate is valid for two days.
 */
#include "test_pki.h"

#include <fstream>

#include "server_process.h"

namespace AppTest {

CTestPki::CTestPki(const std::string& folder, const std::string& name)
    : m_ca(folder + "/" + name + "-ca.pem"),
      m_cert(folder + "/" + name + "-server.pem"),
      m_key(folder + "/" + name + "-server.key") {
    const std::string caKey = folder + "/" + name + "-ca.key";
    const std::string request = folder + "/" + name + "-server.csr";
    const std::string extensions = folder + "/" + name + "-server.ext";
    {
        std::ofstream ext(extensions);
        ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
               "basicConstraints=CA:FALSE\n"
               "extendedKeyUsage=serverAuth\n";
    }
    const std::string ec = "ec";
    const std::string curve = "ec_paramgen_curve:prime256v1";
    // Joined with &&, so each step runs only after the previous one exited with 0, and m_ok is
    // true only when all three did.
    m_ok =
        CServerProcess::Run({"openssl", "req",
                             "-x509",   "-newkey",
                             ec,        "-pkeyopt",
                             curve,     "-nodes",
                             "-days",   "2",
                             "-subj",   "/CN=Vireo test CA " + name,
                             "-addext", "basicConstraints=critical,CA:TRUE",
                             "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                             "-keyout", caKey,
                             "-out",    m_ca}) == 0 &&
        CServerProcess::Run({"openssl", "req", "-new", "-newkey", ec, "-pkeyopt", curve, "-nodes",
                             "-subj", "/CN=127.0.0.1", "-keyout", m_key, "-out", request}) == 0 &&
        CServerProcess::Run({"openssl", "x509", "-req", "-in", request, "-CA", m_ca, "-CAkey",
                             caKey, "-CAcreateserial", "-days", "2", "-extfile", extensions, "-out",
                             m_cert}) == 0;
}

}  // namespace AppTest
