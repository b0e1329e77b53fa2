#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// A file held as one byte buffer: read whole, or written whole behind the fixed Shift_JIS
/// declaration. Every operation that fails leaves its code in GetError; none throws.
///
/// Threads: one thread at a time uses an object. The object owns its open file, so it is not
/// copied.
class CConfigFile {
public:
    static constexpr std::uint32_t kErrorNoData = 0x87020000;    ///< empty file, or a hook failed
    static constexpr std::uint32_t kErrorNoPath = 0x87020001;    ///< `path` is empty
    static constexpr std::uint32_t kErrorNotOpen = 0x87020002;   ///< no file is open
    static constexpr std::uint32_t kErrorNothing = 0x87020003;   ///< no data to write
    static constexpr std::uint32_t kErrorNoMemory = 0x8007000E;  ///< out of memory
    /// A file system error n is reported as kErrorSystemBase + (n & 0xFFFF).
    static constexpr std::uint32_t kErrorSystemBase = 0x80070000;

    static constexpr int kModeRead = 1;
    static constexpr int kModeWrite = 2;

    /// The 43 bytes written before the data, without a line break of their own.
    static constexpr std::string_view kDeclaration =
        "<?xml version=\"1.0\" encoding=\"Shift_JIS\" ?>";

    CConfigFile();
    virtual ~CConfigFile();
    CConfigFile(const CConfigFile&) = delete;
    CConfigFile& operator=(const CConfigFile&) = delete;

    void SetPath(const std::string& path) { m_path = path; }
    const std::string& GetPath() const { return m_path; }

    /// kModeRead opens `path` for reading; any other mode creates or truncates it for writing.
    bool Open(int mode);
    /// Reads the whole open file into the buffer, which stays zero-terminated.
    bool ReadAll();
    /// Writes the declaration and the buffer in one write.
    bool WriteAll();
    bool SetData(const char* bytes, std::size_t length);
    /// The buffer, without the terminating zero that ReadAll adds.
    std::string_view GetData() const { return std::string_view(m_data.data(), m_dataLength); }
    /// Closes the file if one is open; the buffer is kept.
    void Close();
    std::uint32_t GetError() const { return m_error; }

protected:
    /// The code for the system error number `err`.
    static std::uint32_t SystemError(int err);

    std::uint32_t m_error = 0;

private:
    /// Holds m_dataLength bytes and a terminating zero.
    std::string m_data;
    std::size_t m_dataLength = 0;
    std::string m_path;
    int m_fd = -1;
};
