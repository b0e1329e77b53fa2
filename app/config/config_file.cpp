/*
 * Reads a file whole into a zero-terminated buffer, or writes a buffer back behind the fixed
 * declaration, through a raw descriptor. Open must succeed before ReadAll or WriteAll. SetData or
 * ReadAll fills the buffer, and Close, which the destructor also runs, releases the descriptor but
 * keeps the data. Each operation sets m_error, to 0 on success.
 */
#include "config/config_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

CConfigFile::CConfigFile() = default;

CConfigFile::~CConfigFile() { Close(); }

std::uint32_t CConfigFile::SystemError(int err) {
    // Zero and negative numbers pass through unchanged; a positive one keeps its low 16 bits, so
    // ENOENT (2) gives 0x80070002.
    if (err <= 0) return static_cast<std::uint32_t>(err);
    return kErrorSystemBase + (static_cast<std::uint32_t>(err) & 0xFFFFu);
}

bool CConfigFile::Open(int mode) {
    if (m_path.empty()) {
        m_error = kErrorNoPath;
        return false;
    }
    // Any earlier descriptor is closed first, so reopening never leaks one, and a failed open
    // leaves none open.
    Close();
    // The file may hold the broker password, so a file this program creates is readable by its
    // owner only.
    int fd = mode == kModeRead
                 ? ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC)
                 : ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        m_error = SystemError(errno);
        return false;
    }
    m_fd = fd;
    m_error = 0;
    return true;
}

bool CConfigFile::ReadAll() {
    if (m_fd < 0) {
        m_error = kErrorNotOpen;
        return false;
    }
    struct stat st {};
    if (fstat(m_fd, &st) != 0) {
        m_error = SystemError(errno);
        return false;
    }
    // An empty file is reported as no data instead of being read as an empty buffer.
    if (st.st_size <= 0) {
        m_error = kErrorNoData;
        return false;
    }
    std::string buffer;
    try {
        // One extra byte holds the terminating zero; after a short read the buffer is cut back to
        // the bytes got plus that zero.
        buffer.assign(static_cast<std::size_t>(st.st_size) + 1, '\0');
    } catch (const std::bad_alloc&) {
        m_error = kErrorNoMemory;
        return false;
    }
    std::size_t got = 0;
    const std::size_t want = static_cast<std::size_t>(st.st_size);
    while (got < want) {
        ssize_t n = ::read(m_fd, &buffer[got], want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            m_error = SystemError(errno);
            return false;
        }
        if (n == 0) break;  // the file shrank while it was read
        got += static_cast<std::size_t>(n);
    }
    buffer.resize(got + 1);
    m_data = std::move(buffer);
    m_dataLength = got;
    m_error = 0;
    return true;
}

bool CConfigFile::WriteAll() {
    if (m_fd < 0) {
        m_error = kErrorNotOpen;
        return false;
    }
    // An empty buffer is refused, so the declaration is never written alone into a file that Open
    // has already truncated.
    if (m_dataLength == 0) {
        m_error = kErrorNothing;
        return false;
    }
    std::string out;
    try {
        out.reserve(kDeclaration.size() + m_dataLength);
        out.append(kDeclaration);
        out.append(m_data.data(), m_dataLength);
    } catch (const std::bad_alloc&) {
        m_error = kErrorNoMemory;
        return false;
    }
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::write(m_fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            m_error = SystemError(errno);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    m_error = 0;
    return true;
}

bool CConfigFile::SetData(const char* bytes, std::size_t length) {
    try {
        std::string copy(bytes, length);
        copy.push_back('\0');
        m_data = std::move(copy);
    } catch (const std::bad_alloc&) {
        m_error = kErrorNoMemory;
        return false;
    }
    // The length leaves out the appended zero, so GetData returns exactly the bytes given.
    m_dataLength = length;
    m_error = 0;
    return true;
}

void CConfigFile::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}
