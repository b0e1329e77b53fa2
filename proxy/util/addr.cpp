/*
 * Holds the byte masking that the address subclasses' ApplyMask calls share.
 */
#include "util/addr.h"

namespace Tqmr::Util {

void CAddr::MaskBytes(std::uint8_t* bytes, int length, int prefixLength) {
    for (int i = 0; i < length; ++i) {
        const int kept = prefixLength - 8 * i;
        if (kept >= 8) continue;
        // For kept 3 the mask 0xFF00 >> 3 is 0x1FE0, whose low byte 0xE0 keeps the three high
        // bits.
        bytes[i] = kept <= 0 ? 0 : static_cast<std::uint8_t>(bytes[i] & (0xFF00u >> kept));
    }
}

}  // namespace Tqmr::Util
