/*
 * Runs the overlay benchmark path inside one process. An operator node logs in and obtains an
 * access code, then a customer node logs in with that code and listens on overlay port 7000.
 * Streams opened by the operator connect to the customer's overlay address, and an accept thread
 * hands each one to ServeStream on its own detached thread. The destructor tears down in a fixed
 * order so that no server thread outlives the SDK objects its sockets belong to.
 */
#include "overlay_path.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "qxstack/corvane_sdk.h"

namespace bench {

namespace {

using namespace Tqmr::QX::Sdk;

constexpr std::uint16_t kServePort = 7000;

class OverlayStream final : public Stream {
public:
    explicit OverlayStream(ICorvaneSocket* s) : m_socket(s) {}
    // Owns the socket and closes it on destruction, which is why copying is deleted.
    ~OverlayStream() override { m_socket->Close(); }
    OverlayStream(const OverlayStream&) = delete;
    OverlayStream& operator=(const OverlayStream&) = delete;
    int Send(const char* buf, int len) override { return m_socket->Send(buf, len, 0); }
    int Recv(char* buf, int len) override { return m_socket->Recv(buf, len, 0); }
    void ShutdownSend() override { m_socket->Shutdown(1); }

private:
    ICorvaneSocket* m_socket;
};

// Returns a connected node that the caller owns and must release with DestroySdk. Because of ||,
// the steps stop at the first failure; the node is then released here and the SDK's last error
// code goes into the exception text.
ICorvaneSdk* Login(const OverlaySettings& s, const std::string& user, const std::string& password) {
    ICorvaneSdk* node = CorvaneCreator::CreateSdk();
    if (!node->SetBrokerUri(s.brokerUri.c_str()) ||
        !node->SetBrokerServerRootCA(s.caFile.c_str()) || !node->SetUserID(user.c_str()) ||
        !node->SetPassword(password.c_str()) || !node->Connect()) {
        const int code = node->GetLastError();
        CorvaneCreator::DestroySdk(node);
        throw std::runtime_error("login of " + user + " failed with " + std::to_string(code));
    }
    return node;
}

/// The accept thread serves every stream on a thread of its own, detached like the TLS server's,
/// so a finished thread's stack is reused at once instead of piling up until the end. All of
/// them end when the customer node leaves the overlay; the destructor does that, joins the
/// accept thread and waits until the count of live server threads is back to zero.
class TwoNodePath final : public OverlayPath, public StreamDialer {
public:
    explicit TwoNodePath(const OverlaySettings& s) {
        m_operator = Login(s, s.operatorName, s.operatorPassword);
        // The buffer starts zeroed, so a code shorter than the buffer stays terminated.
        char code[8] = {};
        if (!m_operator->RequestAccessCode(code, sizeof code, nullptr))
            throw std::runtime_error("no access code");
        // The customer logs in with the access code as its user name, plus the broker password.
        m_customer = Login(s, code, s.brokerPassword);
        m_listener = m_customer->CreateSocket(0, kServePort);
        if (!m_listener || m_listener->Listen(1024) != 0) throw std::runtime_error("listen failed");
        m_target.sin_family = AF_INET;
        m_target.sin_port = htons(kServePort);
        // The target is the customer node's own overlay address and the listener's port, so Open
        // reaches m_listener.
        inet_pton(AF_INET, m_customer->GetIPAddrStr(), &m_target.sin_addr);
        // Started last, because the loop uses the listener created above.
        m_acceptThread = std::thread([this] { AcceptLoop(); });
    }

    ~TwoNodePath() override {
        // Idle streams are closed first, so their server threads see end of stream and can finish.
        m_idle.clear();
        // Leaving the overlay makes Accept return null, which ends AcceptLoop, and it also ends
        // the remaining server streams.
        m_customer->DisConnect();
        m_acceptThread.join();
        std::unique_lock<std::mutex> lock(m_serversMutex);
        // Waits for every detached server thread. Destroying the SDKs before this would pull their
        // sockets out from under them.
        m_serversDone.wait(lock, [this] { return m_liveServers == 0; });
        lock.unlock();
        CorvaneCreator::DestroySdk(m_customer);
        CorvaneCreator::DestroySdk(m_operator);
    }

    StreamDialer& Dialer() override { return *this; }

    std::unique_ptr<Stream> Open() override {
        // The socket is wrapped before Connect so that a failed connect still closes it while the
        // exception unwinds.
        ICorvaneSocket* s = m_operator->CreateSocket(0, 0);
        if (!s) throw std::runtime_error("no socket");
        auto stream = std::make_unique<OverlayStream>(s);
        if (s->Connect(reinterpret_cast<const sockaddr*>(&m_target), sizeof m_target) != 0)
            throw std::runtime_error("overlay connect failed with " +
                                     std::to_string(s->GetLastError()));
        return stream;
    }

    void HoldIdleStreams(int count) override {
        for (int i = 0; i < count; ++i) {
            auto s = Open();
            // The 'E' byte puts the server in echo mode, where it blocks reading. Nothing more is
            // sent, so the stream stays open and idle; Send's result is not checked.
            const char mode = 'E';
            s->Send(&mode, 1);
            m_idle.push_back(std::move(s));
        }
    }

private:
    void AcceptLoop() {
        for (;;) {
            ICorvaneSocket* s = m_listener->Accept(nullptr, nullptr);
            if (!s) break;
            {
                std::lock_guard<std::mutex> lock(m_serversMutex);
                // Counted under the lock before the thread starts, so the destructor's wait cannot
                // see zero while a server is still about to run.
                ++m_liveServers;
            }
            std::thread([this, s] {
                {
                    // The inner scope closes the stream before the count drops, so the last socket
                    // is closed before the destructor may destroy the SDKs.
                    OverlayStream stream(s);
                    ServeStream(stream);
                }
                std::lock_guard<std::mutex> lock(m_serversMutex);
                if (--m_liveServers == 0) m_serversDone.notify_all();
            }).detach();
        }
        // The listener is closed only after Accept has stopped returning sockets.
        m_listener->Close();
    }

    ICorvaneSdk* m_operator = nullptr;
    ICorvaneSdk* m_customer = nullptr;
    ICorvaneSocket* m_listener = nullptr;
    sockaddr_in m_target{};
    std::thread m_acceptThread;
    // guards m_liveServers
    std::mutex m_serversMutex;
    std::condition_variable m_serversDone;
    int m_liveServers = 0;
    std::vector<std::unique_ptr<Stream>> m_idle;
};

}  // namespace

// Exceptions from either login or from the listener reach the caller unchanged.
std::unique_ptr<OverlayPath> JoinOverlay(const OverlaySettings& settings) {
    return std::make_unique<TwoNodePath>(settings);
}

}  // namespace bench
