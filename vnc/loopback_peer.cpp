/*
 * Finds which user owns a loopback client socket by scanning /proc/net/tcp text, for x11vnc's
 * accept hook. ClientBelongsTo takes the client address and port that x11vnc puts in the
 * environment, reads the live table and compares OwnerOf's uid with the one given.
 */
#include "loopback_peer.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace Vireo::Vnc {

namespace {

// 127.0.0.1 as /proc/net/tcp writes it: the address in the machine's byte order, in hex.
const char* const kLoopbackHex = "0100007F";

std::string Endpoint(std::uint16_t port) {
    char text[16];
    // Gives the form used in the table: 5900 becomes "0100007F:170C"; %04X pads to four uppercase
    // hex digits.
    std::snprintf(text, sizeof text, "%s:%04X", kLoopbackHex, port);
    return text;
}

bool ParsePort(const char* text, std::uint16_t& port) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    // Rejects trailing text, zero and values above 65535: "40000" passes, while "40000x" and
    // "70000" fail.
    if (*end != '\0' || value == 0 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

long CLoopbackPeer::OwnerOf(const std::string& table, std::uint16_t clientPort,
                            std::uint16_t serverPort) {
    const std::string local = Endpoint(clientPort);
    const std::string remote = Endpoint(serverPort);
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
        std::istringstream fields(line);
        std::string slot, from, to, state, queues, timer, retransmits;
        long uid = -1;
        // Rows too short to reach the uid column are skipped.
        if (!(fields >> slot >> from >> to >> state >> queues >> timer >> retransmits >> uid))
            continue;
        // Matching both ends in order picks the client's row; x11vnc's accepted end lists the same
        // endpoints reversed.
        if (from == local && to == remote) return uid;
    }
    return -1;
}

bool CLoopbackPeer::ClientBelongsTo(uid_t uid, std::uint16_t serverPort) {
    const char* ip = std::getenv("RFB_CLIENT_IP");
    std::uint16_t clientPort = 0;
    if (ip == nullptr || std::string(ip) != "127.0.0.1" ||
        !ParsePort(std::getenv("RFB_CLIENT_PORT"), clientPort))
        return false;
    std::ifstream file("/proc/net/tcp");
    const std::string table{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // An unreadable table gives -1, which no uid_t converted to long equals.
    return OwnerOf(table, clientPort, serverPort) == static_cast<long>(uid);
}

}  // namespace Vireo::Vnc
