#include "sdk_log.h"

#include <cstdio>

namespace Tqmr {
namespace QX {
namespace Sdk {

bool CSdkLog::Enabled(qx_log_level level) const {
    return level != QX_LOG_NONE && static_cast<int>(level) <= m_level->load();
}

void CSdkLog::Write(qx_log_level level, const std::string& text) const {
    if (!Enabled(level)) return;
    static const char* const kNames[] = {"", "error", "warning", "info", "debug"};
    const std::string line = std::string("qxstack ") + kNames[level] + ": " + text + "\n";
    // One write per line keeps lines from several threads whole.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace Sdk
}  // namespace QX
}  // namespace Tqmr
