#pragma once

#include <atomic>
#include <cstdint>

/// What the environment probes report to the environment check page, which owns the record and
/// hands it to each probe in turn.
///
/// Threads: the page's worker thread runs the probes and writes the record; the page reads it
/// after the worker has reported. m_bConnectorFailed is atomic because the remote check's
/// connector thread writes it.
struct EnvCheckResult {
    /// Result codes of the probes; the controller maps each one to its message.
    enum Code : std::uint32_t {
        ENVCHK_OK = 0,
        ENVCHK_OS_UNSUPPORTED = 1,  ///< here: no X11 display can be opened
        ENVCHK_DNS_ERROR = 2,
        ENVCHK_TCP_ERROR = 3,
        ENVCHK_SSL_ERROR = 4,
        ENVCHK_PORT_IN_USE = 5,
        ENVCHK_PORT_BLOCKED = 6,
        ENVCHK_NO_RESOURCE = 7,
    };

    EnvCheckResult();
    EnvCheckResult(const EnvCheckResult&) = delete;
    EnvCheckResult& operator=(const EnvCheckResult&) = delete;

    /// Code of the last probe run.
    std::uint32_t m_nCode = ENVCHK_OK;
    /// The remote check's loopback connection failed; true until a remote check starts.
    std::atomic<bool> m_bConnectorFailed{true};
    /// Always false here: there is no user account control to report.
    bool m_bUacEnabled = false;
};
