#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLocalServer;
class QLocalSocket;

namespace Vireo::Platform {

// Window messages that cross processes, with the numbers of the Windows design.
constexpr std::uint32_t kWmCommand = 0x0111;
constexpr std::uint32_t kWmChar = 0x0102;
constexpr std::uint32_t kWmUser = 0x0400;
/// Private to the wizard: a synchronous request for a description of its windows (JSON), the
/// way a Windows tool reads another program's controls.
constexpr std::uint32_t kWmAppDescribe = 0x8000 + 0x7F0;

/// One message on the bus: what PostMessage and SendMessage carried between windows.
struct BusMessage {
    std::uint32_t message = 0;
    std::uint64_t wParam = 0;
    std::int64_t lParam = 0;
    /// Optional bytes (a description's JSON, for example); empty for ordinary messages.
    std::string data;
};

/// The answer to a synchronous send.
struct BusReply {
    std::int64_t result = 0;
    std::string data;
};

/// The folder that holds the bus's socket files: "$XDG_RUNTIME_DIR/vireo-bus" when that is
/// set, else "/tmp/vireo-bus-<uid>"; created owner-only, and refused (empty result) when it is
/// not a folder of this user with no access for others.
std::string BusDirectory();

/// The receiving end of one window-class name: a local socket named after the class, readable
/// and writable by this user only. At most one process holds a name; a name left behind by a
/// process that crashed is taken over.
///
/// Threads: lives on the thread that created it (the user-interface thread) and calls the
/// handler there, from that thread's event loop, one message at a time. A send's reply goes
/// back when the handler returns.
class CMessageBusServer final : public QObject {
    Q_OBJECT
public:
    enum class ListenResult { kListening, kTaken, kFailed };
    using Handler = std::function<BusReply(const BusMessage&)>;

    explicit CMessageBusServer(QObject* parent = nullptr);
    ~CMessageBusServer() override;
    CMessageBusServer(const CMessageBusServer&) = delete;
    CMessageBusServer& operator=(const CMessageBusServer&) = delete;

    /// Takes `name` (a window-class name) and starts delivering to `handler`. kTaken when a
    /// live process holds the name.
    ListenResult Listen(const std::string& name, Handler handler);
    /// Gives the name up; later messages to it find no one.
    void Close();
    bool IsListening() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The sending side. Any thread; none of them needs an event loop.

/// FindWindow: true when a live process holds `name`.
bool FindBusWindow(const std::string& name);
/// PostMessage: hands the message over and returns without waiting for it to be handled; false
/// when no one holds `name`.
bool PostBusMessage(const std::string& name, const BusMessage& message);
/// SendMessage: waits up to `timeoutMs` for the handler's reply; nothing when no one holds
/// `name`, the holder did not answer in time or the connection broke.
std::optional<BusReply> SendBusMessage(const std::string& name, const BusMessage& message,
                                       int timeoutMs = 10000);

}  // namespace Vireo::Platform
