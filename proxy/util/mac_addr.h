#pragma once

#include <array>

#include "util/addr.h"

namespace Tqmr::Util {

/// A MAC address; its prefix length is always 48 and masking leaves it alone. The route lists
/// read such lines but never store them.
class CMacAddr final : public CAddr {
public:
    static constexpr int kLength = 6;

    explicit CMacAddr(const std::uint8_t* bytes);

    int GetByte(int i) const override;
    bool Equals(const CAddr& other) const override;
    int GetKind() const override { return kKindMac; }
    /// Six two-digit lower-case hexadecimal fields joined by ":".
    std::string ToString() const override;
    const std::uint8_t* GetBytes() const override { return m_bytes.data(); }
    int GetLength() const override { return kLength; }
    void ApplyMask() override {}

private:
    std::array<std::uint8_t, kLength> m_bytes;
};

}  // namespace Tqmr::Util
