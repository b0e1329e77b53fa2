#pragma once

#include <array>

#include "util/addr.h"

namespace Tqmr::Util {

/// An IPv4 address (network byte order) with a prefix length, 32 unless given.
class CIpAddrV4 final : public CAddr {
public:
    static constexpr int kLength = 4;

    explicit CIpAddrV4(const std::uint8_t* bytes, int prefixLength = 32);

    int GetByte(int i) const override;
    bool Equals(const CAddr& other) const override;
    int GetKind() const override { return kKindIPv4; }
    std::string ToString() const override;
    const std::uint8_t* GetBytes() const override { return m_bytes.data(); }
    int GetLength() const override { return kLength; }
    void ApplyMask() override;

private:
    std::array<std::uint8_t, kLength> m_bytes;
};

}  // namespace Tqmr::Util
