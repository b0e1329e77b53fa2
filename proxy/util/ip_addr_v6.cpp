/*
 * Stores sixteen address bytes with a prefix length and turns them back into numeric text through
 * getnameinfo.
 */
#include "util/ip_addr_v6.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <typeinfo>

namespace Tqmr::Util {

CIpAddrV6::CIpAddrV6(const std::uint8_t* bytes, int prefixLength) : CAddr(prefixLength) {
    std::memcpy(m_bytes.data(), bytes, kLength);
}

// at() throws std::out_of_range for any i outside 0 to 15.
int CIpAddrV6::GetByte(int i) const { return m_bytes.at(static_cast<std::size_t>(i)); }

bool CIpAddrV6::Equals(const CAddr& other) const {
    // The reference dynamic_cast throws std::bad_cast when other is not an IPv6 address.
    const auto& o = dynamic_cast<const CIpAddrV6&>(other);
    return m_bytes == o.m_bytes && GetPrefixLength() == o.GetPrefixLength();
}

std::string CIpAddrV6::ToString() const {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    std::memcpy(&sa.sin6_addr, m_bytes.data(), kLength);
    char text[NI_MAXHOST];
    // NI_NUMERICHOST keeps getnameinfo from any lookup; any failure gives an empty string.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, text, sizeof text, nullptr,
                    0, NI_NUMERICHOST) != 0)
        return std::string();
    return text;
}

void CIpAddrV6::ApplyMask() { MaskBytes(m_bytes.data(), kLength, GetPrefixLength()); }

}  // namespace Tqmr::Util
