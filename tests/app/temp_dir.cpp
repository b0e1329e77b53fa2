/*
 * Makes a uniquely named folder with mkdtemp and removes it with everything in it on destruction;
 * files are read and written by names relative to it.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace AppTest {

CTempDir::CTempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vireo-app-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, zero-terminated copy.
    // On failure m_path stays empty and the destructor removes nothing.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) != nullptr) m_path = buffer.data();
}

CTempDir::~CTempDir() {
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
}

std::string CTempDir::File(const std::string& name) const { return m_path + "/" + name; }

bool CTempDir::Write(const std::string& name, const std::string& content) const {
    const std::filesystem::path path = File(name);
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Errors from creating folders are ignored; a failure shows up when the stream cannot open or
    // flush.
    return static_cast<bool>(out.flush());
}

std::string CTempDir::Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace AppTest
