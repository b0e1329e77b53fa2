// The reference paths: a direct TLS connection to the bench server, or the same through a
// TLS-terminating relay (the relay simply sits at another address).
#pragma once

#include <cstdint>
#include <string>

#include "stream_bench.h"

namespace bench {

/// Dials host:port with TLS, verifying the server against caFile.
std::unique_ptr<StreamDialer> MakeTlsDialer(const std::string& host, std::uint16_t port,
                                            const std::string& caFile);

/// Serves TLS on 127.0.0.1:port (0 picks one) with a thread per connection; prints
/// "ready PORT" on stdout once listening and never returns.
[[noreturn]] void RunTlsServer(std::uint16_t port, const std::string& certFile,
                               const std::string& keyFile);

}  // namespace bench
