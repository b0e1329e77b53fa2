/*
 * Fills the typed configuration fields from the root's child elements and splits VersionInfo into
 * four numbers. ReadValues copies only non-empty child texts, so a field keeps its earlier
 * contents when its child is missing or empty. The base class's Load calls it after parsing.
 * GetBrokerHost derives the host from the stored broker address on each call.
 */
#include "config/version_file.h"

#include <cstdint>
#include <limits>
#include <memory>

#include "config/xml_element.h"

namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/// Decimal value as the C library's atoi reads it: leading white space and a sign, digits up to
/// the first other character, 0 without digits. Out-of-range values are clamped instead of
/// overflowing.
std::int32_t DecimalValue(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Digits are summed in 64 bits and the loop stops once past INT32_MAX + 1, so a long digit run
    // cannot overflow. For example, "-2147483648" ends at exactly the minimum and "99999999999" is
    // clamped to the maximum.
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) break;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (value < std::numeric_limits<std::int32_t>::min()) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(value);
}

std::string Trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsSpace(text[begin])) ++begin;
    while (end > begin && IsSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

CVersionFile::CVersionFile() = default;

CVersionFile::~CVersionFile() = default;

bool CVersionFile::ReadValues() {
    CXMLElement* root = GetRoot();
    if (!root) return false;
    auto text = [root](const char* name) {
        std::unique_ptr<CXMLElement> element = root->GetChild(name);
        return element ? element->GetText() : std::string();
    };
    auto read = [&text](const char* name, std::string& value) {
        std::string t = text(name);
        if (!t.empty()) value = t;
    };
    read("VersionFileURI", m_versionFileUri);
    read("UpdateWebServerURL", m_updateWebServerUrl);
    read("BrokerURI", m_brokerUri);
    read("FirewallFaqURL", m_firewallFaqUrl);
    read("VersionInfo", m_versionInfo);
    read("SupportTEL", m_supportTel);
    read("SupportMobileTEL", m_supportMobileTel);
    std::string install = text("IsInstall");
    // Only the exact word "true" after trimming sets the flag, so "True" or "1" clears it; an
    // empty or missing element leaves it as it was.
    if (!install.empty()) m_isInstall = Trim(install) == "true";
    read("BrokerPassword", m_brokerPassword);

    std::size_t position = 0;
    for (int part = 0; part < 3; ++part) {
        std::size_t dot =
            position > m_versionInfo.size() ? std::string::npos : m_versionInfo.find('.', position);
        // With fewer than three dots, as in "1.2", the parts parsed so far stay and only the first
        // becomes -1; the fields read above are kept.
        if (dot == std::string::npos) {
            m_version[0] = -1;
            return false;
        }
        m_version[part] = DecimalValue(m_versionInfo.substr(position, dot - position));
        position = dot + 1;
    }
    m_version[3] = DecimalValue(m_versionInfo.substr(position));
    return true;
}

bool CVersionFile::WriteValues() { return true; }

std::string CVersionFile::GetRootName() const { return "Config"; }

std::string CVersionFile::GetBrokerHost() const {
    std::size_t slashes = m_brokerUri.find("//");
    if (slashes == std::string::npos) return std::string();
    std::size_t begin = slashes + 2;
    std::size_t end = m_brokerUri.find('/', begin);
    return m_brokerUri.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}
