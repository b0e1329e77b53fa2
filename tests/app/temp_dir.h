#pragma once

#include <string>

namespace AppTest {

/// A fresh folder under the system's temporary folder, removed with everything in it when the
/// object goes.
class CTempDir final {
public:
    CTempDir();
    ~CTempDir();
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    const std::string& Path() const { return m_path; }
    /// Path() + "/" + name.
    std::string File(const std::string& name) const;
    /// Writes `content` to File(name), creating missing folders; false on failure.
    bool Write(const std::string& name, const std::string& content) const;
    /// The content of File(name), empty when it cannot be read.
    std::string Read(const std::string& name) const;

private:
    std::string m_path;
};

}  // namespace AppTest
