#pragma once

#include <string>

namespace Tqmr {
namespace QX {
namespace Broker {

/// The broker's log: one time-stamped line per event on standard error.
///
/// Threads: any thread may call Line; each line goes out in one write(2), so lines from several
/// threads never interleave and no lock is held while writing.
class CBrokerLog final {
public:
    CBrokerLog() = delete;
    static void Line(const std::string& text);
    /// An access code as it may appear in the log: only its last two digits ("code ...42").
    static std::string MaskCode(const std::string& code);
};

}  // namespace Broker
}  // namespace QX
}  // namespace Tqmr
