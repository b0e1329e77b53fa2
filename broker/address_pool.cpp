/*
 * Hands out overlay addresses in order from kBase + 1, skipping .0 and .255 host parts, but first
 * reuses the lowest released address from an ordered set.
 */
#include "address_pool.h"

namespace Tqmr {
namespace QX {
namespace Broker {

std::uint32_t CAddressPool::Acquire() {
    if (!m_released.empty()) {
        const std::uint32_t address = *m_released.begin();
        m_released.erase(m_released.begin());
        return address;
    }
    while (m_next < kBase + kSize) {
        const std::uint32_t address = m_next++;
        const std::uint8_t last = std::uint8_t(address & 0xff);
        if (last != 0 && last != 255) return address;
    }
    return 0;
}

void CAddressPool::Release(std::uint32_t address) {
    // Only addresses already handed out are taken back; the set absorbs a repeated release.
    if (Contains(address) && address < m_next) m_released.insert(address);
}

}  // namespace Broker
}  // namespace QX
}  // namespace Tqmr
