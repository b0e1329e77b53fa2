#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Tqmr::Util {
class CAddr;
}

namespace Tqmr::QX::Proxy {

/// The route lists of the HTTP proxy: which destinations are reached through the overlay
/// ("Virtual.list") and which directly ("Reality.list"; a direct entry wins). Also turns a host
/// key into a port and a host text into an address for that decision.
///
/// Threads: LoadListFiles runs once, on the thread that calls CorvaneProxy::Start, before any
/// listener thread starts. Afterwards the trees are only read, by any number of session threads
/// at once, without a lock. The static operations may be called from any thread.
class CSortListInfo final {
public:
    enum class Route { Direct, Overlay };

    /// One node of a prefix tree: a link per value of the next address byte, and at most one
    /// prefix. Nodes that hold a prefix have no children; the root never holds one.
    struct PrefixNode {
        PrefixNode();
        ~PrefixNode();
        PrefixNode(const PrefixNode&) = delete;
        PrefixNode& operator=(const PrefixNode&) = delete;

        std::array<std::unique_ptr<PrefixNode>, 256> children;
        std::unique_ptr<Util::CAddr> entry;
    };

    enum class Tree { VirtualV4, VirtualV6, RealityV4, RealityV6 };

    CSortListInfo();
    ~CSortListInfo();
    CSortListInfo(const CSortListInfo&) = delete;
    CSortListInfo& operator=(const CSortListInfo&) = delete;

    /// Fills the trees from the overlay list file and then the direct list file, both
    /// deciphered with key (the list key, 11 decimal digits). An overlay list that cannot be
    /// read, or an empty key, gives the defaults (everything through the overlay) and the direct
    /// list is then not read. Nothing is reported.
    void LoadListFiles(const std::string& virtualFile, const std::string& realityFile,
                       const std::string& key);

    /// Adds prefix to tree unless it overlaps a prefix already there. On success the tree takes
    /// prefix (left null); a refused prefix stays with the caller. Bits beyond the prefix
    /// length are cleared first; a length of 0 or beyond the address width is refused.
    static bool InsertPrefix(PrefixNode& tree, std::unique_ptr<Util::CAddr>& prefix);
    /// True when a prefix of tree contains address.
    static bool MatchPrefix(const PrefixNode& tree, const Util::CAddr& address);

    /// Direct when the direct list matches or the overlay list does not; anything but an IPv4
    /// or IPv6 address is direct.
    Route ChooseRoute(const Util::CAddr& address) const;

    /// Splits a host key ("host:port" or "host:scheme") at its last colon into host text and
    /// port. Throws std::runtime_error without a colon or for port 0, and
    /// CNotImplementedException for a service that is not known.
    static void DivideStrUint(const std::string& hostKey, std::string& host, std::uint16_t& port);

    /// The address of host (brackets of an IPv6 literal removed, a "/length" suffix cut off and
    /// used as prefix length; host keeps these changes), or null when it does not resolve.
    /// Names are resolved on the overlay while CProxyGlobals::GetQXDNSRefer() is true.
    static std::unique_ptr<Util::CAddr> ResolveHostAddress(std::string& host);

    const PrefixNode& GetTree(Tree which) const;
    /// The prefixes of a tree as "address/length" texts, in tree order (for tests and checks).
    static std::vector<std::string> ListPrefixes(const PrefixNode& tree);

private:
    PrefixNode& TreeRef(Tree which);
    void InsertDefaults();
    void LoadOneFile(const std::string& file, const std::string& key, Tree v4, Tree v6,
                     bool& opened);

    PrefixNode m_virtualV4;
    PrefixNode m_virtualV6;
    PrefixNode m_realityV4;
    PrefixNode m_realityV6;
};

}  // namespace Tqmr::QX::Proxy
