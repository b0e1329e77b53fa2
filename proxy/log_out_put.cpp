/*
 * Appends timestamped lines to a log file and renames the file to a backup path once it reaches a
 * size limit. The paths, the size limit and the range table are guarded by one mutex, which also
 * serialises file appends; the level threshold and the message table are atomics read without it.
 * Write logs free text at a given level letter. WriteMessage loads a format by id from the message
 * table, takes the level letter from the first range holding the id, and formats its variadic
 * arguments. Both drop a record silently when its level is disabled.
 */
#include "log_out_put.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "message_table.h"

namespace {

/// Local time now, "%Y/%m/%d %H:%M:%S".
std::string TimeStamp() {
    // localtime_r writes into a local struct, so concurrent writers do not share the static buffer
    // that localtime uses.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    // strftime returns 0 when the text does not fit, and the line then starts with an empty stamp.
    if (std::strftime(text, sizeof(text), "%Y/%m/%d %H:%M:%S", &local) == 0) {
        return std::string();
    }
    return text;
}

void CopyPath(char (&target)[256], const char* source) {
    // Paths longer than 255 characters are cut, and the copy is always terminated. A null source
    // stores an empty path.
    std::snprintf(target, sizeof(target), "%s", source != nullptr ? source : "");
}

}  // namespace

CLogOutPut::CLogOutPut()
    : m_path{}, m_backupPath{}, m_sizeLimit(0), m_level(0), m_module(nullptr) {}

CLogOutPut::~CLogOutPut() = default;

void CLogOutPut::SetPath(const char* path) {
    // AppendLocked reads the paths under the same lock, so a write never sees a half-copied path.
    std::lock_guard<std::mutex> guard(m_lock);
    CopyPath(m_path, path);
}

void CLogOutPut::SetBackupPath(const char* path) {
    std::lock_guard<std::mutex> guard(m_lock);
    CopyPath(m_backupPath, path);
}

void CLogOutPut::SetSizeLimit(uint32_t kiloBytes) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_sizeLimit = kiloBytes;
}

void CLogOutPut::SetLevel(uint32_t threshold) { m_level.store(threshold); }

void CLogOutPut::AddRange(const char* letter, unsigned lowest, unsigned highest) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Ranges are searched in the order they were added, so an id in overlapping ranges gets the
    // letter of the first one added.
    m_ranges.push_back(SRange{letter != nullptr ? letter : "", lowest, highest});
}

void CLogOutPut::SetModule(const CMessageTable* module) { m_module.store(module); }

// A letter's position in the list is its level: N is 0 and D is 4. An unknown or null letter gives
// the largest uint32_t, which passes only a threshold of that same value.
uint32_t CLogOutPut::LevelNumber(const char* letter) {
    static const char* const kLetters[] = {"N", "E", "W", "I", "D"};
    if (letter != nullptr) {
        for (uint32_t i = 0; i < sizeof(kLetters) / sizeof(kLetters[0]); ++i) {
            if (std::strcmp(letter, kLetters[i]) == 0) return i;
        }
    }
    return std::numeric_limits<uint32_t>::max();
}

bool CLogOutPut::Enabled(uint32_t levelNumber) const {
    const uint32_t threshold = m_level.load();
    return threshold != 0 && levelNumber <= threshold;
}

bool CLogOutPut::Write(const char* text, const char* level) {
    if (!Enabled(LevelNumber(level))) return true;
    const std::string line = TimeStamp() + " " + (text != nullptr ? text : "") + "\n";
    std::lock_guard<std::mutex> guard(m_lock);
    AppendLocked(line);
    return true;
}

bool CLogOutPut::WriteMessage(const char* category, unsigned id, ...) {
    // Without a message table there is no format. This is the only case that returns false.
    const CMessageTable* module = m_module.load();
    if (module == nullptr) return false;

    // The format is held in a 256-byte buffer like every other message text.
    char format[256];
    std::snprintf(format, sizeof(format), "%s", module->Load(id).c_str());

    // Ids outside every range are logged at level N.
    std::string letter = "N";
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const SRange& range : m_ranges) {
            if (range.lowest <= id && id <= range.highest) {
                letter = range.letter;
                break;
            }
        }
    }
    // The level is checked before formatting, so a disabled message costs no vsnprintf.
    if (!Enabled(LevelNumber(letter.c_str()))) return true;

    // vsnprintf cuts longer output at 255 characters and always terminates it.
    char message[256];
    va_list args;
    va_start(args, id);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format comes from the table, so the compiler cannot check it against the arguments. A
    // formatting error leaves an empty message.
    if (std::vsnprintf(message, sizeof(message), format, args) < 0) message[0] = '\0';
#pragma GCC diagnostic pop
    va_end(args);

    char head[64];
    std::snprintf(head, sizeof(head), " %u ", id);
    // For example, category "PROXY", id 305 and letter E give "<stamp> PROXY 305 E <message>".
    const std::string line = TimeStamp() + " " + (category != nullptr ? category : "") + head +
                             letter + " " + message + "\n";
    std::lock_guard<std::mutex> guard(m_lock);
    AppendLocked(line);
    return true;
}

void CLogOutPut::AppendLocked(const std::string& line) {
    // Rotation is checked before every append. The record that pushes the file past the limit
    // still lands in it, and the next record starts a new file.
    RotateLocked();
    // The file is opened and closed for each record, so after a rotation the next write creates a
    // new file at m_path.
    std::FILE* file = std::fopen(m_path, "a");
    if (file == nullptr) return;  // the record is dropped: logging never fails its caller
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
    std::fclose(file);
}

void CLogOutPut::RotateLocked() {
    struct stat log {};
    if (::stat(m_path, &log) != 0) return;
    // Sizes are counted in thousands of bytes. With a limit of 100, a 99,999-byte file stays and a
    // 100,000-byte file is rotated.
    if (static_cast<uint64_t>(log.st_size) / 1000 < m_sizeLimit) return;

    // A backup without write permission counts as read-only: make it writable before replacing
    // it, as the host may have protected it.
    struct stat backup {};
    // chmod keeps the other permission bits and only adds write permission for the owner.
    if (::stat(m_backupPath, &backup) == 0 &&
        (backup.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        ::chmod(m_backupPath, (backup.st_mode & 07777) | S_IWUSR);
    }
    // rename replaces any existing backup, so only one backup is kept.
    std::rename(m_path, m_backupPath);
}
