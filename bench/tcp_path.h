// The plain-TCP paths: a client straight to the bench server, or the same through any chain of
// relays that ends in plain TCP (the relays simply sit at another address).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "stream_bench.h"

namespace bench {

/// Dials host:port over plain TCP with Nagle off, as a VNC viewer's small messages want.
std::unique_ptr<StreamDialer> MakeTcpDialer(const std::string& host, std::uint16_t port);

/// Serves plain TCP on 127.0.0.1:port (0 picks one) with a thread per connection; prints
/// "ready PORT" on stdout once listening and never returns.
[[noreturn]] void RunTcpServer(std::uint16_t port);

}  // namespace bench
