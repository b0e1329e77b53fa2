// The overlay path: an operator node and a customer node in this process, joined through a
// running qxbroker; the customer node serves the bench streams on an overlay port.
#pragma once

#include <memory>
#include <string>

#include "stream_bench.h"

namespace bench {

struct OverlaySettings {
    std::string brokerUri;
    std::string caFile;
    std::string operatorName;
    std::string operatorPassword;
    std::string brokerPassword;
};

class OverlayPath {
public:
    virtual ~OverlayPath() = default;
    virtual StreamDialer& Dialer() = 0;
    /// Opens count streams and keeps them idle until the path is destroyed.
    virtual void HoldIdleStreams(int count) = 0;
};

/// Logs both nodes in; throws std::runtime_error when that fails.
std::unique_ptr<OverlayPath> JoinOverlay(const OverlaySettings& settings);

}  // namespace bench
