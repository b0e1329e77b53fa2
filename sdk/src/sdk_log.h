#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "qxstack/corvane_sdk.h"

namespace Tqmr {
namespace QX {
namespace Sdk {

/// The SDK's diagnostics on standard error, filtered by the node's level. Callers pass only
/// text that holds no secret: never a password, hash or full access code.
///
/// Threads: any thread; the level is shared with the node, which may change it at any time.
class CSdkLog final {
public:
    explicit CSdkLog(std::shared_ptr<std::atomic<int>> level) : m_level(std::move(level)) {}

    bool Enabled(qx_log_level level) const;
    void Write(qx_log_level level, const std::string& text) const;

private:
    std::shared_ptr<std::atomic<int>> m_level;
};

}  // namespace Sdk
}  // namespace QX
}  // namespace Tqmr
