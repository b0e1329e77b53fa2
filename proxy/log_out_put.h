#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CMessageTable;

/// The log sink a host may hand to the relay library. Each record is appended to a text file
/// that is opened and closed per record, and the file is moved to a backup path once it has
/// grown past a size limit.
///
/// Threads: the host configures the sink (paths, limit, ranges, message table) before handing it
/// over; after that any thread may call Write and WriteMessage. m_lock serialises rotation and
/// file appends and guards the paths, the size limit and the range table; it is the innermost
/// lock of the library (callers may hold their own locks while they log), and it is the one lock
/// under which file I/O happens, because serialising the appends is its whole purpose. The level
/// test and the time stamp are taken outside it.
class CLogOutPut final {
public:
    CLogOutPut();
    ~CLogOutPut();
    CLogOutPut(const CLogOutPut&) = delete;
    CLogOutPut& operator=(const CLogOutPut&) = delete;

    /// The log file; at most 255 characters are kept.
    void SetPath(const char* path);
    /// Where a full log file is moved; at most 255 characters are kept.
    void SetBackupPath(const char* path);
    /// In units of 1000 bytes: a file of at least this size is moved aside before the next record.
    void SetSizeLimit(uint32_t kiloBytes);
    /// Highest level number written ("N" 0, "E" 1, "W" 2, "I" 3, "D" 4); 0 turns the sink off.
    void SetLevel(uint32_t threshold);
    /// Numbered messages from lowest to highest get the level letter; ranges are searched in the
    /// order they were added.
    void AddRange(const char* letter, unsigned lowest, unsigned highest);
    /// The table of numbered message formats; null disables WriteMessage. Not owned.
    void SetModule(const CMessageTable* module);

    /// Writes one free-text record at the level letter; always true.
    bool Write(const char* text, const char* level);
    /// Writes numbered message id, formatted from the message table with the arguments, under the
    /// category naming the writer. False when there is no message table, else true.
    bool WriteMessage(const char* category, unsigned id, ...);

    /// The number of a level letter; any other text gives the largest value, which is never
    /// written.
    static uint32_t LevelNumber(const char* letter);

private:
    struct SRange {
        std::string letter;
        unsigned lowest;
        unsigned highest;
    };

    bool Enabled(uint32_t levelNumber) const;
    /// Rotates if needed and appends one line. Called with m_lock held.
    void AppendLocked(const std::string& line);
    void RotateLocked();

    char m_path[256];
    char m_backupPath[256];
    uint32_t m_sizeLimit;
    std::atomic<uint32_t> m_level;
    // Guards m_path, m_backupPath, m_sizeLimit and m_ranges, and serialises rotation and appends.
    std::mutex m_lock;
    std::vector<SRange> m_ranges;
    std::atomic<const CMessageTable*> m_module;
};
