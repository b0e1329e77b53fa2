#include "qx_sock_adapter.h"

#include <netdb.h>
#include <qxstack/corvane_sdk.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>
#include <thread>

#include "log_out_put.h"
#include "proxy_globals.h"

namespace Tqmr::QX::Proxy {

using Sdk::CorvaneCreator;
using Sdk::ICorvaneSdk;
using Sdk::ICorvaneSelector;
using Sdk::ICorvaneSocket;

namespace {

constexpr int kMaxBacklog = INT_MAX;
constexpr int kEventRead = 1;
constexpr int kEventWrite = 2;
constexpr int kSelectTimedOut = Sdk::QX_ERR_TIMEOUT;

/// The SDK's Close and Shutdown may throw; nothing of that may leave an adapter.
void CloseQuietly(ICorvaneSocket* socket) {
    if (socket == nullptr) return;
    try {
        socket->Close();
    } catch (...) {
    }
}

}  // namespace

CQXSockAdapter::CQXSockAdapter() : m_socket(nullptr) {}

CQXSockAdapter::CQXSockAdapter(ICorvaneSocket* socket) : m_socket(socket) {}

CQXSockAdapter::~CQXSockAdapter() {
    Close();
    m_readSelector.reset();
    m_writeSelector.reset();
    m_acceptSelector.reset();
}

void CQXSockAdapter::Adopt(ICorvaneSocket* socket) { CloseQuietly(m_socket.exchange(socket)); }

bool CQXSockAdapter::Listen(unsigned short port) {
    ICorvaneSocket* socket = CProxyGlobals::GetSdk()->CreateSocket(0, port);
    if (socket == nullptr) return false;
    // The socket stays with the adapter even when it cannot listen; Close releases it.
    Adopt(socket);
    return socket->Listen(kMaxBacklog) == 0;
}

CSocketTarget* CQXSockAdapter::Accept(sockaddr* addr, int* addrLen) {
    ICorvaneSocket* listener = m_socket.load();
    if (listener == nullptr) return nullptr;
    ICorvaneSocket* socket = listener->Accept(addr, addrLen);
    if (socket == nullptr) return nullptr;
    CQXSockAdapter* accepted = new (std::nothrow) CQXSockAdapter(socket);
    if (accepted == nullptr) CloseQuietly(socket);
    return accepted;
}

bool CQXSockAdapter::Connect(const std::string& host, unsigned short port) {
    char service[16];
    std::snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;

    ICorvaneSdk* sdk = CProxyGlobals::GetSdk();
    // The list is freed by the resolver that made it, even if the flag changes meanwhile:
    // freeing the SDK's list with freeaddrinfo (or the reverse) would corrupt the heap.
    const bool overlayResolver = CProxyGlobals::GetQXDNSRefer();
    addrinfo* list = nullptr;
    if (overlayResolver) {
        sdk->GetAddrInfo(host.c_str(), service, &hints, &list);
    } else {
        errno = ::getaddrinfo(host.c_str(), service, &hints, &list);
    }
    if (list == nullptr) return false;

    bool connected = false;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        ICorvaneSocket* socket = sdk->CreateSocket(0, 0);
        if (socket == nullptr) continue;
        // Stored before the blocking connect, so that Close from another thread can end it.
        Adopt(socket);
        if (socket->Connect(entry->ai_addr, static_cast<int>(entry->ai_addrlen)) == 0) {
            connected = true;
            break;
        }
        if (CLogOutPut* sink = CProxyGlobals::GetLogSink()) {
            char text[128];
            std::snprintf(text, sizeof(text), "QXStack connect error %d", socket->GetLastError());
            sink->Write(text, "D");
        }
        // Close it only while it is still ours: a Close from another thread has released it and
        // wants the adapter closed, so the walk ends there.
        ICorvaneSocket* expected = socket;
        if (!m_socket.compare_exchange_strong(expected, nullptr)) break;
        CloseQuietly(socket);
        std::this_thread::yield();
    }

    if (overlayResolver) {
        sdk->FreeAddrInfo(list);
    } else {
        ::freeaddrinfo(list);
    }
    return connected;
}

int CQXSockAdapter::Recv(char* buf, int len) {
    ICorvaneSocket* socket = m_socket.load();
    return socket != nullptr ? socket->Recv(buf, len, 0) : -1;
}

int CQXSockAdapter::SendAll(const char* buf, int len) {
    ICorvaneSocket* socket = m_socket.load();
    if (socket == nullptr) return -1;
    int sent = 0;
    while (sent < len) {
        const int n = socket->Send(buf + sent, len - sent, 0);
        if (n <= 0) break;
        sent += n;
    }
    return sent;
}

void CQXSockAdapter::Close() { CloseQuietly(m_socket.exchange(nullptr)); }

void CQXSockAdapter::Shutdown(int how) {
    ICorvaneSocket* socket = m_socket.load();
    if (socket == nullptr) return;
    try {
        socket->Shutdown(how);
    } catch (...) {
    }
}

int CQXSockAdapter::WaitRead(unsigned timeoutMs) {
    return Wait(m_readSelector, kEventRead, timeoutMs);
}

int CQXSockAdapter::WaitWrite(unsigned timeoutMs) {
    return Wait(m_writeSelector, kEventWrite, timeoutMs);
}

int CQXSockAdapter::WaitAccept(unsigned timeoutMs) {
    return Wait(m_acceptSelector, kEventRead, timeoutMs);
}

int CQXSockAdapter::Wait(std::unique_ptr<ICorvaneSelector>& selector, int bit, unsigned timeoutMs) {
    ICorvaneSocket* socket = m_socket.load();
    if (!selector) {
        selector.reset(CorvaneCreator::CreateSelector());
        if (!selector) return -1;
        if (!selector->Add(socket, bit)) {
            // Dropped, so that a later wait makes a new selector and tries again.
            selector.reset();
            return -1;
        }
    }
    int events = 0;
    ICorvaneSocket* ready = selector->Select(&events, timeoutMs);
    const int error = selector->GetLastError();
    if (ready != nullptr && ready == socket) return (events & bit) != 0 ? 1 : -1;
    return error == kSelectTimedOut ? 0 : -1;
}

int CQXSockAdapter::GetPeerName(sockaddr* addr, int* addrLen) {
    ICorvaneSocket* socket = m_socket.load();
    return socket != nullptr ? socket->GetPeerName(addr, addrLen) : -1;
}

}  // namespace Tqmr::QX::Proxy
