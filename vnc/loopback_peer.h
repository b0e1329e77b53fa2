#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace Vireo::Vnc {

/// Who is on the other end of a loopback TCP connection to this machine's screen-sharing port.
/// Every viewer reaches x11vnc from 127.0.0.1 (the operator's through this user's relay), so
/// the address says nothing; the owner of the connecting socket does: only this user's
/// processes may watch this user's screen.
class CLoopbackPeer final {
public:
    CLoopbackPeer() = delete;

    /// The user that owns the IPv4 socket 127.0.0.1:`clientPort` connected to
    /// 127.0.0.1:`serverPort`, read from `table` (the text of /proc/net/tcp); -1 when no such
    /// connection is listed.
    static long OwnerOf(const std::string& table, std::uint16_t clientPort,
                        std::uint16_t serverPort);

    /// x11vnc's -accept hook: true when the client that x11vnc names in RFB_CLIENT_IP and
    /// RFB_CLIENT_PORT is a loopback connection to `serverPort` owned by user `uid`.
    static bool ClientBelongsTo(uid_t uid, std::uint16_t serverPort);
};

}  // namespace Vireo::Vnc
