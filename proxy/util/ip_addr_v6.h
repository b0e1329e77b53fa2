#pragma once

#include <array>

#include "util/addr.h"

namespace Tqmr::Util {

/// An IPv6 address (network byte order) with a prefix length, 128 unless given.
class CIpAddrV6 final : public CAddr {
public:
    static constexpr int kLength = 16;

    explicit CIpAddrV6(const std::uint8_t* bytes, int prefixLength = 128);

    int GetByte(int i) const override;
    bool Equals(const CAddr& other) const override;
    int GetKind() const override { return kKindIPv6; }
    std::string ToString() const override;
    const std::uint8_t* GetBytes() const override { return m_bytes.data(); }
    int GetLength() const override { return kLength; }
    void ApplyMask() override;

private:
    std::array<std::uint8_t, kLength> m_bytes;
};

}  // namespace Tqmr::Util
