#pragma once

#include <cstdint>
#include <set>

namespace Tqmr {
namespace QX {
namespace Broker {

/// Overlay IPv4 addresses from 100.64.0.0/10, unique among holders, reused after release
/// (lowest released address first). Host parts ending in .0 or .255 are never handed out.
///
/// Threads: not thread-safe; CNodeRegistry calls it under its own mutex.
class CAddressPool final {
public:
    static constexpr std::uint32_t kBase = 0x64400000u;  // 100.64.0.0
    static constexpr std::uint8_t kPrefixLength = 10;
    static constexpr std::uint32_t kSize = 1u << (32 - kPrefixLength);

    /// An address in host byte order, or 0 when none is left.
    std::uint32_t Acquire();
    void Release(std::uint32_t address);
    static bool Contains(std::uint32_t address) { return (address & ~(kSize - 1)) == kBase; }

private:
    std::uint32_t m_next = kBase + 1;
    std::set<std::uint32_t> m_released;
};

}  // namespace Broker
}  // namespace QX
}  // namespace Tqmr
