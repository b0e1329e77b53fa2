#pragma once

#include <string>

#include "server_process.h"

namespace AppTest {

class CTempDir;

/// An nginx of its own for one test: configuration, logs and the served folder ("www") live in
/// a temporary folder; it runs in the foreground as a single process on 127.0.0.1, plain or with
/// TLS, never as the system's service.
///
/// Threads: used by the test's thread only.
class CNginxServer final {
public:
    /// `locations`: the server block's directives besides listen, root and TLS. With `certFile`
    /// and `keyFile` set, the server speaks TLS.
    CNginxServer(const CTempDir& folder, std::string locations, std::string certFile = {},
                 std::string keyFile = {});

    /// Starts nginx; false with the reason in Failure.
    bool Start();
    unsigned short Port() const { return m_process.Port(); }
    const std::string& Failure() const { return m_process.Failure(); }
    /// "http://127.0.0.1:port" or "https://...", without a trailing slash.
    std::string Base() const;

private:
    const CTempDir& m_folder;
    std::string m_locations;
    std::string m_cert;
    std::string m_key;
    CServerProcess m_process;
};

}  // namespace AppTest
