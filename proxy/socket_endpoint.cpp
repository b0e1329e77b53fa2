/*
 * Wraps an owned socket target with a fixed receive buffer: ReadMore appends after the valid
 * bytes, callers pass on Data and Count, then Consume or Clear drops them. Every call that
 * forwards to the target returns a failure value when the target is null, so an endpoint whose
 * target was released stays usable but does nothing.
 */
#include "socket_endpoint.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "socket_target.h"

namespace Tqmr::QX::Proxy {

CSocketEndpoint::CSocketEndpoint(CSocketTarget* target)
    : m_pTarget(target), m_buffer{}, m_count(0) {}

CSocketEndpoint::~CSocketEndpoint() { delete m_pTarget; }

bool CSocketEndpoint::Connect(const std::string& host, unsigned short port) {
    return m_pTarget != nullptr && m_pTarget->Connect(host, port);
}

bool CSocketEndpoint::SendExact(const char* buf, int len) {
    return m_pTarget != nullptr && m_pTarget->SendAll(buf, len) == len;
}

int CSocketEndpoint::ReadMore() {
    if (m_pTarget == nullptr) {
        return -1;
    }
    // With kReadLimit 8064 and 8000 bytes held, Recv may add at most 64 more.
    const int room = kReadLimit - m_count;
    // Mended: a full buffer used to ask Recv for 0 bytes and take its 0 for end of stream.
    if (room <= 0) {
        return kNoRoom;
    }
    const int n = m_pTarget->Recv(m_buffer + m_count, room);
    if (n > 0) {
        m_count += n;
    }
    return n;
}

void CSocketEndpoint::Consume(int n) {
    if (n <= 0) {
        return;
    }
    if (n < m_count) {
        // Shifts everything from n to the buffer's end, not only the valid bytes; with Count 100,
        // Consume(30) leaves the 70 unread bytes first. The range stays inside the buffer because
        // n is below m_count, which never exceeds kReadLimit.
        std::memmove(m_buffer, m_buffer + n, static_cast<size_t>(kBufferSize - n));
        m_count -= n;
    } else {
        Clear();
    }
}

void CSocketEndpoint::Clear() {
    std::memset(m_buffer, 0, sizeof m_buffer);
    m_count = 0;
}

int CSocketEndpoint::WaitRead(unsigned timeoutMs) {
    return m_pTarget != nullptr ? m_pTarget->WaitRead(timeoutMs) : -1;
}

void CSocketEndpoint::Shutdown(int how) {
    if (m_pTarget != nullptr) {
        m_pTarget->Shutdown(how);
    }
}

void CSocketEndpoint::Close() {
    if (m_pTarget != nullptr) {
        m_pTarget->Close();
    }
}

void CSocketEndpoint::ReleaseTarget() {
    // Null afterwards, so the destructor's delete has nothing more to do.
    delete m_pTarget;
    m_pTarget = nullptr;
}

std::string CSocketEndpoint::PeerName() {
    if (!m_name.empty() || m_pTarget == nullptr) {
        return m_name;
    }
    sockaddr_storage addr{};
    int addrLen = 128;
    // Failures are not cached, so a later call asks again.
    if (m_pTarget->GetPeerName(reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0) {
        return std::string();
    }
    char host[64];
    char service[16];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), static_cast<socklen_t>(addrLen), host,
                    sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return std::string();
    }
    m_name = std::string(host) + ":" + service;
    return m_name;
}

}  // namespace Tqmr::QX::Proxy
