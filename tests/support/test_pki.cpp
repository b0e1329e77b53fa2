/*
 * Builds a throw-away PKI in a fresh temporary directory by running the openssl command line: two
 * self-signed P-256 CAs, one server certificate signed by each, and a second certificate for the
 * first server key whose validity lies wholly in the past. The constructor runs every step in a
 * fixed order, because later steps read files that earlier ones wrote: server.ext before any
 * server certificate, and ca.pem, ca.key and broker.csr before the expired one. Each openssl run
 * goes through Openssl, which throws on a non-zero exit, so construction stops at the first
 * failing step.
 */
#include "test_pki.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "child_process.h"

namespace Vireo {
namespace Test {

namespace {

// Checks the stream after writing, so a file that cannot be written stops the setup with an
// exception.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Serves both as the -extfile of MakeServer and as the [server_ext] section of MakeExpired's
// config, so the trusted, unrelated-CA and expired broker certificates carry the same names and
// key usages and differ only in issuer and dates.
const char* kServerExtensions =
    "basicConstraints=critical,CA:FALSE\n"
    "keyUsage=critical,digitalSignature,keyEncipherment\n"
    "extendedKeyUsage=serverAuth\n"
    "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n";

}  // namespace

TestPki::TestPki() {
    char tmpl[] = "/tmp/vireo-pki-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place, so tmpl then holds the path of the created
    // directory.
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    m_dir = tmpl;
    WriteFile(m_dir + "/server.ext", kServerExtensions);
    MakeCa("ca", "/CN=Vireo Test CA");
    MakeCa("other-ca", "/CN=Unrelated Test CA");
    MakeServer("ca", "broker");
    MakeServer("other-ca", "other-broker");
    MakeExpired();
}

TestPki::~TestPki() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_dir, ec);
}

void TestPki::Openssl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Every run writes its output to openssl.log in the directory; the error message names only
    // the subcommand, so args must not be empty.
    if (ChildProcess::Run(argv, "", m_dir + "/openssl.log") != 0)
        throw std::runtime_error("openssl " + args.front() + " failed; see " + m_dir +
                                 "/openssl.log");
}

void TestPki::MakeCa(const std::string& name, const std::string& subject) const {
    Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-days", "30", "-subj", subject, "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout",
             m_dir + "/" + name + ".key", "-out", m_dir + "/" + name + ".pem"});
}

void TestPki::MakeServer(const std::string& ca, const std::string& name) const {
    const std::string base = m_dir + "/" + name;
    // The CSR is kept: MakeExpired signs broker.csr a second time, which is why the expired
    // certificate shares broker.key.
    Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
             "/CN=localhost", "-keyout", base + ".key", "-out", base + ".csr"});
    Openssl({"x509", "-req", "-in", base + ".csr", "-CA", m_dir + "/" + ca + ".pem", "-CAkey",
             m_dir + "/" + ca + ".key", "-CAcreateserial", "-days", "30", "-sha256", "-extfile",
             m_dir + "/server.ext", "-out", base + ".pem"});
}

void TestPki::MakeExpired() const {
    // OpenSSL 3.0's x509 command cannot set a start date; `openssl ca` can.
    const std::string db = m_dir + "/ca-db";
    std::filesystem::create_directories(db + "/new");
    // openssl ca records what it issues in index.txt, which starts empty, and takes the next
    // serial, in hex, from the serial file.
    WriteFile(db + "/index.txt", "");
    WriteFile(db + "/serial", "1000\n");
    WriteFile(db + "/ca.cnf",
              "[ca]\ndefault_ca=test_ca\n"
              "[test_ca]\n"
              "database=" +
                  db +
                  "/index.txt\n"
                  "new_certs_dir=" +
                  db +
                  "/new\n"
                  "serial=" +
                  db +
                  "/serial\n"
                  "certificate=" +
                  m_dir +
                  "/ca.pem\n"
                  "private_key=" +
                  m_dir +
                  "/ca.key\n"
                  "default_md=sha256\n"
                  "policy=policy_any\n"
                  "unique_subject=no\n"
                  "x509_extensions=server_ext\n"
                  "[policy_any]\ncommonName=supplied\n"
                  "[server_ext]\n" +
                  std::string(kServerExtensions));
    Openssl({"ca", "-batch", "-notext", "-config", db + "/ca.cnf", "-in", m_dir + "/broker.csr",
             "-startdate", "20200101000000Z", "-enddate", "20200201000000Z", "-out",
             ExpiredBrokerCert()});
}

}  // namespace Test
}  // namespace Vireo
