#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "platform/message_bus.h"

class QProcess;
class QTimer;

namespace Vireo::Vnc {

/// The screen-sharing server: runs x11vnc on the X display, for 127.0.0.1 port 5900 only, and
/// tells the wizard over the bus when the operator's viewer comes and goes.
///
/// x11vnc reports viewers by running this program again as its hook command (RunViewerHook),
/// which posts a private message back to our bus name; the set of fully connected viewers
/// decides when sharing has started (first one in) and ended (last one out).
///
/// Threads and ownership: one thread, the Qt event loop's. The object owns the x11vnc child
/// (QProcess) and the bus server; the bus handler, the process signals and the timers all run
/// on that thread, so nothing is shared and nothing is locked. The process ends through
/// QCoreApplication::exit with the code this object decides.
class CVncServer final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kBusName = "Vireo Touch VNC Server";
    static constexpr const char* kWizardBusName = "Norvale_TeskSupport_GUIApplication";
    static constexpr std::uint32_t kUmSharingStarted = Platform::kWmUser + 3;
    static constexpr std::uint32_t kUmSharingFailed = Platform::kWmUser + 4;
    static constexpr std::uint32_t kUmSharingEnded = Platform::kWmUser + 6;
    /// wParam of WM_COMMAND that closes the server.
    static constexpr std::uint64_t kCommandClose = 40002;
    /// Private to this program: a viewer became fully connected / went away; data = its id.
    static constexpr std::uint32_t kViewerConnected = Platform::kWmUser + 0x300;
    static constexpr std::uint32_t kViewerGone = Platform::kWmUser + 0x301;
    static constexpr int kPort = 5900;

    explicit CVncServer(QObject* parent = nullptr);
    ~CVncServer() override;
    CVncServer(const CVncServer&) = delete;
    CVncServer& operator=(const CVncServer&) = delete;

    /// Takes the bus name and starts x11vnc. Returns the exit code when the program must end
    /// at once (the name is taken, x11vnc cannot start), or -1 when the event loop should run.
    int Start();
    /// Stops x11vnc and ends the event loop with code 0 (a signal asked us to stop).
    void Shutdown();

    /// The hooks x11vnc runs. "accept": 0 (let in) only for a connection owned by this user.
    /// "connected" or "gone": posts the viewer's RFB_CLIENT_ID to the running server and
    /// returns 0 (x11vnc does not look at their result).
    static int RunViewerHook(const std::string& event);

private:
    enum class State { kStarting, kListening, kStopping };

    Platform::BusReply OnBusMessage(const Platform::BusMessage& message);
    void OnViewerConnected(const std::string& id);
    void OnViewerGone(const std::string& id);
    void OnStdout();
    void OnStderr();
    void OnX11vncFinished();
    /// The one place a failure becomes what the wizard sees: UM_SHARING_FAILED, exit 1.
    void Fail(const QString& why);
    /// Ends x11vnc (SIGTERM, then SIGKILL) and waits for it, bounded.
    void StopX11vnc();
    void Exit(int code);
    void PostToWizard(std::uint32_t message) const;
    QString HookCommand(const char* event) const;

    State m_state = State::kStarting;
    Platform::CMessageBusServer* m_bus = nullptr;
    QProcess* m_x11vnc = nullptr;
    QTimer* m_startTimer = nullptr;
    QByteArray m_stdout;
    /// The end of x11vnc's log, shown only when something fails.
    QByteArray m_stderrTail;
    std::set<std::string> m_viewers;
};

}  // namespace Vireo::Vnc
