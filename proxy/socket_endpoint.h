#pragma once

#include <string>

namespace Tqmr::QX::Proxy {

class CSocketTarget;

/// One side of a relayed connection: a socket and the bytes read from it that are not yet passed
/// on.
///
/// Threads: one thread at a time reads into and consumes from the buffer; Close and Shutdown may
/// come from another thread (the adapter allows that). The target pointer changes only in
/// ReleaseTarget and the destructor, which the owning session calls once no other thread uses
/// the endpoint.
class CSocketEndpoint final {
public:
    static constexpr int kBufferSize = 8192;
    /// The last 128 bytes of the buffer are never filled by ReadMore.
    static constexpr int kReadLimit = 8064;
    /// ReadMore's result when the buffer has no room: nothing was read, nothing ended.
    static constexpr int kNoRoom = -2;

    /// Takes ownership of target (may be null).
    explicit CSocketEndpoint(CSocketTarget* target);
    ~CSocketEndpoint();
    CSocketEndpoint(const CSocketEndpoint&) = delete;
    CSocketEndpoint& operator=(const CSocketEndpoint&) = delete;

    bool Connect(const std::string& host, unsigned short port);
    /// True only when all len bytes went out.
    bool SendExact(const char* buf, int len);
    /// Reads once after the valid bytes: bytes added, 0 at end of stream, -1 on failure or
    /// without target, kNoRoom when the buffer is already full.
    int ReadMore();
    /// Drops the first n valid bytes.
    void Consume(int n);
    void Clear();
    int WaitRead(unsigned timeoutMs);
    void Shutdown(int how);
    void Close();
    /// Deletes the target, which closes it.
    void ReleaseTarget();
    /// The peer's numeric "host:port", cached after the first success; empty on failure.
    std::string PeerName();

    const char* Data() const { return m_buffer; }
    int Count() const { return m_count; }
    bool HasTarget() const { return m_pTarget != nullptr; }

private:
    CSocketTarget* m_pTarget;
    char m_buffer[kBufferSize];
    int m_count;
    std::string m_name;
};

}  // namespace Tqmr::QX::Proxy
