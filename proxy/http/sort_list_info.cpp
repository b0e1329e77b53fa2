#include "http/sort_list_info.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "http/not_implemented_exception.h"
#include "http/route_list_cipher.h"
#include "proxy_globals.h"
#include "qxstack/corvane_sdk.h"
#include "util/addr.h"
#include "util/addr_text.h"
#include "util/ip_addr_v4.h"
#include "util/ip_addr_v6.h"

namespace Tqmr::QX::Proxy {

namespace {

/// Bit position (counted from 1 for the lowest bit) of the lowest set bit of y, and y without it.
int ClearLowestBit(int& y) {
    int d = 1;
    while ((y & (1 << (d - 1))) == 0) ++d;
    y &= y - 1;
    return d;
}

/// True when q's child y, for some y made from x by clearing its low set bits one by one, holds
/// a prefix wide enough to cover the slot x at a level ending at bit position `bits`.
bool CoveredBySibling(const CSortListInfo::PrefixNode& q, int x, int bits) {
    int y = x;
    while (y != 0) {
        const int d = ClearLowestBit(y);
        const auto& child = q.children[static_cast<std::size_t>(y)];
        if (child && child->entry && child->entry->GetPrefixLength() <= bits - d) return true;
    }
    return false;
}

void CollectPrefixes(const CSortListInfo::PrefixNode& node, std::vector<std::string>& out) {
    if (node.entry)
        out.push_back(node.entry->ToString() + "/" + std::to_string(node.entry->GetPrefixLength()));
    for (const auto& child : node.children)
        if (child) CollectPrefixes(*child, out);
}

std::unique_ptr<Util::CAddr> AddrFromSockaddr(const sockaddr* sa, int prefix) {
    std::unique_ptr<Util::CAddr> addr;
    if (sa->sa_family == AF_INET) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
        addr = std::make_unique<Util::CIpAddrV4>(
            reinterpret_cast<const std::uint8_t*>(&in4->sin_addr));
    } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        addr = std::make_unique<Util::CIpAddrV6>(in6->sin6_addr.s6_addr);
    } else {
        return nullptr;
    }
    if (prefix != -1) addr->SetPrefixLength(prefix);
    return addr;
}

/// The lines of a deciphered list: ends of line are "\r\n" or a bare "\n"; text after the last
/// one is a line too. Spaces and tabs around a line are dropped; empty lines are skipped.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace

CSortListInfo::PrefixNode::PrefixNode() = default;
CSortListInfo::PrefixNode::~PrefixNode() = default;

CSortListInfo::CSortListInfo() = default;
CSortListInfo::~CSortListInfo() = default;

CSortListInfo::PrefixNode& CSortListInfo::TreeRef(Tree which) {
    switch (which) {
        case Tree::VirtualV4:
            return m_virtualV4;
        case Tree::VirtualV6:
            return m_virtualV6;
        case Tree::RealityV4:
            return m_realityV4;
        case Tree::RealityV6:
            break;
    }
    return m_realityV6;
}

const CSortListInfo::PrefixNode& CSortListInfo::GetTree(Tree which) const {
    return const_cast<CSortListInfo*>(this)->TreeRef(which);
}

void CSortListInfo::LoadListFiles(const std::string& virtualFile, const std::string& realityFile,
                                  const std::string& key) {
    bool opened = false;
    // Without a key the lists cannot be read: fall back to the defaults, which send every
    // destination through the overlay, as when there is no overlay list at all.
    if (CRouteListCipher::IsValidKey(key))
        LoadOneFile(virtualFile, key, Tree::VirtualV4, Tree::VirtualV6, opened);
    if (!opened) {
        InsertDefaults();
        return;
    }
    LoadOneFile(realityFile, key, Tree::RealityV4, Tree::RealityV6, opened);
}

void CSortListInfo::InsertDefaults() {
    for (const char* text : {"0.0.0.0/1", "128.0.0.0/1"}) {
        std::string host = text;
        auto prefix = ResolveHostAddress(host);
        if (prefix) InsertPrefix(m_virtualV4, prefix);
    }
    for (const char* text : {"::/1", "8000::/1"}) {
        std::string host = text;
        auto prefix = ResolveHostAddress(host);
        if (prefix) InsertPrefix(m_virtualV6, prefix);
    }
}

void CSortListInfo::LoadOneFile(const std::string& file, const std::string& key, Tree v4, Tree v6,
                                bool& opened) {
    std::ifstream in(file, std::ios::binary);
    opened = in.is_open();
    if (!opened) return;
    const std::vector<std::uint8_t> cipherText{std::istreambuf_iterator<char>(in),
                                               std::istreambuf_iterator<char>()};
    std::vector<std::uint8_t> plain;
    // A file that cannot be deciphered counts as read and empty.
    if (!CRouteListCipher::Decipher(key, cipherText, plain)) return;
    const std::string text(plain.begin(), plain.end());
    for (std::string line : SplitLines(text)) {
        auto prefix = Util::ParseAddr(line);
        if (!prefix) continue;
        if (prefix->GetKind() == Util::CAddr::kKindIPv4)
            InsertPrefix(TreeRef(v4), prefix);
        else if (prefix->GetKind() == Util::CAddr::kKindIPv6)
            InsertPrefix(TreeRef(v6), prefix);
    }
}

bool CSortListInfo::InsertPrefix(PrefixNode& tree, std::unique_ptr<Util::CAddr>& prefix) {
    if (!prefix) return false;
    const int n = prefix->GetPrefixLength();
    const int width = 8 * prefix->GetLength();
    // A length of 0 or beyond the width has no place in the tree (the whole space is two
    // prefixes of length 1); taking it would read bytes beyond the address.
    if (n < 1 || n > width) return false;
    // Bits beyond the length would file the prefix under a byte it does not start at and make
    // it cover fewer addresses than its length says.
    prefix->ApplyMask();
    const int last = (n - 1) / 8;
    PrefixNode* q = &tree;
    for (int a = 0; a <= last; ++a) {
        const int x = prefix->GetByte(a);
        const int bits = 8 * (a + 1);
        auto& child = q->children[static_cast<std::size_t>(x)];
        if (child) {
            if (a == last) return false;
            q = child.get();
            continue;
        }
        if (q->entry) return false;
        if (CoveredBySibling(*q, x, bits)) return false;
        if (a == last && n % 8 != 0) {
            const int span = (1 << (8 - n % 8)) - 1;
            for (int s = x + 1; s <= x + span && s < 256; ++s)
                if (q->children[static_cast<std::size_t>(s)]) return false;
        }
        child = std::make_unique<PrefixNode>();
        if (a == last) {
            child->entry = std::move(prefix);
            return true;
        }
        q = child.get();
    }
    return false;
}

bool CSortListInfo::MatchPrefix(const PrefixNode& tree, const Util::CAddr& address) {
    const PrefixNode* q = &tree;
    const int length = address.GetLength();
    int a = 0;
    int x = 0;
    for (; a < length && !q->entry; ++a) {
        x = address.GetByte(a);
        const auto& child = q->children[static_cast<std::size_t>(x)];
        if (!child) break;
        q = child.get();
    }
    if (q->entry) return true;
    if (a == length) return false;
    return CoveredBySibling(*q, x, 8 * (a + 1));
}

CSortListInfo::Route CSortListInfo::ChooseRoute(const Util::CAddr& address) const {
    const PrefixNode* reality = nullptr;
    const PrefixNode* overlay = nullptr;
    if (address.GetKind() == Util::CAddr::kKindIPv4) {
        reality = &m_realityV4;
        overlay = &m_virtualV4;
    } else if (address.GetKind() == Util::CAddr::kKindIPv6) {
        reality = &m_realityV6;
        overlay = &m_virtualV6;
    } else {
        return Route::Direct;
    }
    if (MatchPrefix(*reality, address)) return Route::Direct;
    return MatchPrefix(*overlay, address) ? Route::Overlay : Route::Direct;
}

void CSortListInfo::DivideStrUint(const std::string& hostKey, std::string& host,
                                  std::uint16_t& port) {
    const auto colon = hostKey.rfind(':');
    if (colon == std::string::npos)
        throw std::runtime_error(
            "CSortListInfo::DivideStrUint : The Service or Port Num is NOT Found.");
    const std::string service = hostKey.substr(colon + 1);
    const auto unsupported = [&service] {
        return CNotImplementedException(
            "CSortListInfo::DivideStrUint : The Service or Port Num \"" + service +
            "\" is NOT Supported.");
    };
    unsigned long number = 0;
    bool numeric = !service.empty();
    for (unsigned char c : service) {
        if (!std::isdigit(c)) {
            numeric = false;
            break;
        }
        // The resolver would wrap a number beyond 65535 into another port.
        number = number * 10 + (c - '0');
        if (number > 65535) throw unsupported();
    }
    if (!numeric) {
        // Only service names go to the services database; anything that starts like a number
        // or a sign but is not one would be read by the resolver's own number conversion.
        if (service.empty() || !std::isalpha(static_cast<unsigned char>(service[0])))
            throw unsupported();
        addrinfo* result = nullptr;
        if (getaddrinfo(nullptr, service.c_str(), nullptr, &result) != 0 || result == nullptr)
            throw unsupported();
        const sockaddr* sa = result->ai_addr;
        number = sa->sa_family == AF_INET6
                     ? ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port)
                     : ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
        freeaddrinfo(result);
    }
    if (number == 0)
        throw std::runtime_error("CSortListInfo::DivideStrUint : The Port Num is \"0\".");
    host = hostKey.substr(0, colon);
    port = static_cast<std::uint16_t>(number);
}

std::unique_ptr<Util::CAddr> CSortListInfo::ResolveHostAddress(std::string& host) {
    const auto open = host.find('[');
    if (open != std::string::npos && host.find(']') != std::string::npos) {
        host.erase(open, 1);
        host.erase(host.find(']'), 1);
    }
    const int prefix = Util::CutPrefixLength(host);
    // Numeric addresses are read directly: the overlay's resolver knows no IPv6 literals, and a
    // literal needs no lookup on either side.
    if (Util::IsIPv4Text(host) || Util::IsIPv6Text(host)) {
        std::string literal = host;
        auto addr = Util::ParseAddr(literal);
        if (addr && prefix != -1) addr->SetPrefixLength(prefix);
        return addr;
    }
    if (host.empty()) return nullptr;
    addrinfo* result = nullptr;
    std::unique_ptr<Util::CAddr> addr;
    if (CProxyGlobals::GetQXDNSRefer()) {
        Sdk::ICorvaneSdk* sdk = CProxyGlobals::GetSdk();
        if (sdk->GetAddrInfo(host.c_str(), nullptr, nullptr, &result) == 0 && result != nullptr)
            addr = AddrFromSockaddr(result->ai_addr, prefix);
        if (result != nullptr) sdk->FreeAddrInfo(result);
    } else {
        if (getaddrinfo(host.c_str(), nullptr, nullptr, &result) == 0 && result != nullptr)
            addr = AddrFromSockaddr(result->ai_addr, prefix);
        if (result != nullptr) freeaddrinfo(result);
    }
    return addr;
}

std::vector<std::string> CSortListInfo::ListPrefixes(const PrefixNode& tree) {
    std::vector<std::string> out;
    CollectPrefixes(tree, out);
    return out;
}

}  // namespace Tqmr::QX::Proxy
