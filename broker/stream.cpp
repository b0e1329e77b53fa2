/*
 * Holds both ends' identities and, for each direction, a window, an in-flight byte count, a byte
 * total and a FIN mark. Each of these is indexed by the receiving end. Establish opens the
 * direction towards end 1. DATA towards an end adds to its in-flight count, and that end's
 * returned credit takes it away again. MarkFin and TryClose decide which caller finishes the
 * stream.
 */
#include "stream.h"

#include <frame.h>

#include <algorithm>

namespace Tqmr {
namespace QX {
namespace Broker {

namespace {
std::string AddressText(std::uint32_t a, std::uint16_t port) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255) + ":" +
           std::to_string(port);
}
}  // namespace

CStream::CStream(End opener, End acceptor, std::uint32_t openerWindow)
    : m_ends{std::move(opener), std::move(acceptor)} {
    // Announced windows are capped at Wire::kMaxWindow.
    m_window[0].store(std::min(openerWindow, Wire::kMaxWindow));
    // No window has been announced towards the acceptor yet, so any DATA towards it fails
    // AddInFlight until Establish runs.
    m_window[1].store(0);
    for (int i = 0; i < 2; ++i) {
        m_inFlight[i].store(0);
        m_bytesTo[i].store(0);
        m_fin[i].store(false);
    }
}

int CStream::EndOf(std::uint64_t connId) const {
    if (m_ends[0].connId == connId) return 0;
    if (m_ends[1].connId == connId) return 1;
    return -1;
}

void CStream::Establish(std::uint32_t acceptorWindow) {
    m_window[1].store(std::min(acceptorWindow, Wire::kMaxWindow), std::memory_order_relaxed);
    // The release store comes after the window store, so a thread that sees Established() true
    // also sees the acceptor's window.
    m_established.store(true, std::memory_order_release);
}

bool CStream::AddInFlight(int to, std::uint32_t len) {
    const std::int64_t now = m_inFlight[to].fetch_add(len, std::memory_order_acq_rel) + len;
    m_bytesTo[to].fetch_add(len, std::memory_order_relaxed);
    // With a window of 65536, 60000 bytes in flight and 8000 more arriving, the count becomes
    // 68000 and the result is false; the bytes stay counted.
    return now <= std::int64_t(m_window[to].load(std::memory_order_relaxed));
}

void CStream::ReturnCredit(int from, std::uint32_t n) {
    std::int64_t cur = m_inFlight[from].load(std::memory_order_acquire);
    // Subtracts min(cur, n) in a retry loop: with 100 bytes in flight and a credit of 150, the
    // count ends at 0.
    while (!m_inFlight[from].compare_exchange_weak(cur, cur - std::min<std::int64_t>(cur, n),
                                                   std::memory_order_acq_rel)) {
    }
}

bool CStream::MarkFin(int end) {
    m_fin[end].store(true, std::memory_order_release);
    return m_fin[1 - end].load(std::memory_order_acquire);
}

std::string CStream::Describe(const char* how) const {
    // "out" is the total towards end 1, the acceptor, and "back" is the total towards end 0, the
    // opener.
    return "stream " + AddressText(m_ends[0].address, m_ends[0].port) + " -> " +
           AddressText(m_ends[1].address, m_ends[1].port) + " " + how + ", bytes " +
           std::to_string(m_bytesTo[1].load()) + " out, " + std::to_string(m_bytesTo[0].load()) +
           " back";
}

}  // namespace Broker
}  // namespace QX
}  // namespace Tqmr
