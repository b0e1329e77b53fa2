/*
 * Keeps six MAC bytes with a fixed prefix of 48, compares them only with another MAC address and
 * prints them as lower-case hex.
 */
#include "util/mac_addr.h"

#include <cstdio>
#include <cstring>
#include <typeinfo>

namespace Tqmr::Util {

CMacAddr::CMacAddr(const std::uint8_t* bytes) : CAddr(48) {
    std::memcpy(m_bytes.data(), bytes, kLength);
}

int CMacAddr::GetByte(int i) const { return m_bytes.at(static_cast<std::size_t>(i)); }

bool CMacAddr::Equals(const CAddr& other) const {
    return m_bytes == dynamic_cast<const CMacAddr&>(other).m_bytes;
}

std::string CMacAddr::ToString() const {
    // Seventeen characters plus the terminator fit exactly, so snprintf never truncates.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m_bytes[0], m_bytes[1],
                  m_bytes[2], m_bytes[3], m_bytes[4], m_bytes[5]);
    return text;
}

}  // namespace Tqmr::Util
