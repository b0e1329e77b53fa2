#pragma once

#include <cstdint>
#include <string>

struct EnvCheckResult;

// The three environment probes behind the rows of the environment check page. Each one blocks,
// sets m_nCode to 0 first, leaves a failure code in the record, and returns true for pass.
// They run on the page's worker thread.

/// How the connection check's handshake treats the server's certificate. It is verified by
/// default, against the system's authorities or `caFile`, and must name the host that was
/// checked.
struct TlsCheckOptions {
    /// PEM file of the authorities to trust instead of the system's; empty for the system's.
    std::string caFile;
    /// False skips the certificate check, for deployments whose setting says so.
    bool verifyPeer = true;
};

/// The PC can share its screen: an X11 display can be opened (DISPLAY). Code 1 otherwise.
/// Takes at least 300 ms.
bool CheckPcEnvironment(EnvCheckResult& result);

/// Resolves `host` (a name or dotted IPv4 address, optionally followed by ":port", which then
/// replaces `defaultPort`), connects over TCP and completes a TLS handshake. Codes 2 (no
/// resolution), 7 (no address), 3 (no TCP connection), 4 (handshake failed).
bool CheckConnection(EnvCheckResult& result, const std::string& host,
                     std::uint16_t defaultPort = 443,
                     const TlsCheckOptions& tls = TlsCheckOptions());

/// Runs a TLS client handshake on the connected `socket` and sends no data; always closes the
/// socket. `host` is the name the certificate must hold (empty: not checked).
bool CheckTlsHandshake(EnvCheckResult& result, int socket,
                       const TlsCheckOptions& tls = TlsCheckOptions(),
                       const std::string& host = std::string());

/// 127.0.0.1:`port` can be taken and reached from this machine. Code 5 when the port is taken,
/// 6 when the loopback connection fails or does not arrive within 30 waits of one second.
bool CheckRemoteEnvironment(EnvCheckResult& result, std::uint16_t port = 5900);
