#pragma once

#include <cstdint>
#include <string>

namespace Tqmr::Util {

/// One address (IPv4, IPv6 or MAC) with a prefix length that counts its significant leading
/// bits, exposed byte by byte in network order.
class CAddr {
public:
    static constexpr int kKindIPv4 = 4;
    static constexpr int kKindMac = 5;
    static constexpr int kKindIPv6 = 6;

    explicit CAddr(int prefixLength) : m_prefixLength(prefixLength) {}
    virtual ~CAddr() = default;
    CAddr(const CAddr&) = delete;
    CAddr& operator=(const CAddr&) = delete;

    /// Byte i of the address, 0 being the first in network order; i from 0 to GetLength() - 1.
    virtual int GetByte(int i) const = 0;
    /// Same class, same bytes (and for IP addresses the same prefix length); an object of
    /// another class throws std::bad_cast.
    virtual bool Equals(const CAddr& other) const = 0;
    /// kKindIPv4, kKindIPv6 or kKindMac.
    virtual int GetKind() const = 0;
    /// The numeric text of the address, without the prefix length; empty when it cannot be made.
    virtual std::string ToString() const = 0;
    virtual const std::uint8_t* GetBytes() const = 0;
    /// Number of address bytes: 4, 16 or 6.
    virtual int GetLength() const = 0;
    /// Keeps the first prefix-length bits and clears the others (a length of 0 or less clears
    /// everything, one of the full width or more changes nothing).
    virtual void ApplyMask() = 0;

    int GetPrefixLength() const { return m_prefixLength; }
    void SetPrefixLength(int length) { m_prefixLength = length; }

protected:
    /// Clears the bits of bytes[0, length) beyond prefixLength.
    static void MaskBytes(std::uint8_t* bytes, int length, int prefixLength);

private:
    int m_prefixLength;
};

}  // namespace Tqmr::Util
