#include "broker_log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace Tqmr {
namespace QX {
namespace Broker {

void CBrokerLog::Line(const std::string& text) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(millis));
    std::string line = stamp;
    line += text;
    line += '\n';
    // One write per line keeps concurrent lines whole; a failed log write is not worth a crash.
    const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

std::string CBrokerLog::MaskCode(const std::string& code) {
    if (code.size() < 2) return "code ...";
    return "code ..." + code.substr(code.size() - 2);
}

}  // namespace Broker
}  // namespace QX
}  // namespace Tqmr
