#pragma once

#include <map>
#include <string>

/// The host's table of numbered message formats (printf syntax) for CLogOutPut. The host fills
/// it before handing it to a log sink and keeps it unchanged while the sink may use it, so
/// lookups need no lock.
class CMessageTable final {
public:
    CMessageTable() = default;

    /// Sets (or replaces) the format of message number id.
    void Set(unsigned id, std::string format);
    /// The format of message number id, or an empty string when there is none.
    std::string Load(unsigned id) const;

private:
    std::map<unsigned, std::string> m_formats;
};
