#pragma once

#include <sys/types.h>

#include <QJsonObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker_process.h"

class ConsoleProcess;
class CXvfbServer;

namespace AppTest {
class CTempDir;
class CNginxServer;
}  // namespace AppTest

/// Everything one whole wizard run needs on this machine, owned by one test: a private
/// XDG_RUNTIME_DIR (so the bus never meets another test or a real session), an Xvfb screen, a
/// real qxbroker with test certificates, nginx serving the version file, the customer's working
/// folder, the operator's console and the wizard itself, driven from outside over the bus and the
/// X keyboard the way a test tool drives a program it does not own.
///
/// The test process's environment is pointed at this session (the bus client reads
/// XDG_RUNTIME_DIR, and every program started here inherits it), so at most one session lives at
/// a time. The destructor ends whatever is still running, ours only (matched by that private
/// folder), and removes the folders.
///
/// Threads: used by the test's thread only.
class WizardSession final {
public:
    using Clock = std::chrono::steady_clock;
    using Predicate = std::function<bool(const QJsonObject&)>;

    static constexpr const char* kLocalVersion = "1.0.0.0";

    WizardSession();
    ~WizardSession();
    WizardSession(const WizardSession&) = delete;
    WizardSession& operator=(const WizardSession&) = delete;

    /// Brings up the screen, the broker, the HTTP server and the working folder (with a version
    /// file equal to the local one); the reason when something did not come up.
    std::string Prepare();

    /// The version file on the update server; an empty brokerUri names the live broker.
    void WriteVersionFile(const std::string& version, const std::string& brokerUri = {});
    void RemoveVersionFile();

    /// Starts vireo-operator as alice and reads the access code it prints; false on failure.
    bool StartOperator();
    const std::string& Code() const { return m_code; }
    ConsoleProcess& Operator() { return *m_operator; }
    std::uint16_t OperatorPort() const { return m_operatorPort; }

    /// Starts a wizard in the working folder with `arguments` after the program; its pid, or -1.
    /// The first one started is the session's wizard (WizardPid); every one is ended at teardown.
    pid_t StartWizard(const std::vector<std::string>& arguments = {});
    /// From now on starts a copy of the wizard that sits alone in a folder of its own, without
    /// the screen-sharing server beside it; false when the copy could not be made.
    bool IsolateWizard();
    pid_t WizardPid() const { return m_wizard; }
    /// The wizard's exit status, or -1 on a signal or when it did not end within the limit.
    static int WaitExit(pid_t pid, std::chrono::seconds limit);
    int WaitExit(std::chrono::seconds limit);

    /// The wizard's own description of its window, empty when it did not answer. Every answer
    /// is checked against the rule that ties a title to its step counter.
    QJsonObject Describe();
    /// Polls Describe every 200 ms until `ready` holds; on time-out records a failure that
    /// names `what` and shows the last description and the wizard's output.
    bool WaitFor(const Predicate& ready, const std::string& what,
                 std::chrono::seconds limit = std::chrono::seconds(60));
    /// Every description seen since the last ClearHistory.
    const std::vector<QJsonObject>& History() const { return m_history; }
    void ClearHistory() { m_history.clear(); }

    /// Presses a button of the frame, or answers the open message box (1 OK, 2 Cancel).
    bool Click(unsigned id);
    /// Posts `message` to the wizard over the bus, as another program would.
    bool Post(std::uint32_t message, std::uint64_t wParam = 0);
    /// Drags with the left mouse button from screen point (x, y) by (dx, dy).
    bool Drag(int x, int y, int dx, int dy);
    /// Whether a top-level window is mapped on the session's screen at this place and size
    /// (give or take a frame's width).
    bool WindowOnScreen(int x, int y, int width, int height) const;
    /// Types text on the X keyboard into whatever has the focus in the wizard's window.
    bool TypeCode(const std::string& text);
    /// Saves the whole X screen as a PNG named `name` under the screenshot folder, after a
    /// moment for the windows to be painted.
    void Screenshot(const std::string& name);

    /// Starts vireo-rfb-viewer on the operator's port, saving frames to ViewerImage().
    bool StartViewer();
    void StopViewer();
    /// The viewer started by StartViewer has not ended.
    bool ViewerRunning();
    std::string ViewerImage() const;

    /// Live processes whose program is `name` (VireoTouch, VireoTouchVNC, x11vnc, ...) and that
    /// belong to this session.
    std::vector<pid_t> OurProcesses(const std::string& name) const;

    const std::string& DisplayName() const { return m_display; }
    std::string File(const std::string& name) const;
    std::string ReadText(const std::string& name) const;
    /// The addresses the stand-in browser was asked to open, one a line.
    std::string BrowserLog() const;
    Vireo::Test::BrokerProcess& Broker() { return *m_broker; }
    std::string HttpBase() const;
    std::string WizardOutput() const;

private:
    void CheckTitleCounter(const QJsonObject& description);
    void EndEverything();

    std::unique_ptr<AppTest::CTempDir> m_root;
    std::string m_runDir;
    std::string m_workDir;
    std::string m_display;
    std::unique_ptr<CXvfbServer> m_xvfb;
    std::unique_ptr<Vireo::Test::TestPki> m_pki;
    std::unique_ptr<Vireo::Test::BrokerProcess> m_broker;
    std::unique_ptr<AppTest::CNginxServer> m_http;
    std::unique_ptr<ConsoleProcess> m_operator;
    std::unique_ptr<ConsoleProcess> m_viewer;
    std::uint16_t m_operatorPort = 0;
    std::string m_code;
    std::string m_wizardProgram;
    pid_t m_wizard = -1;
    std::vector<pid_t> m_started;
    std::vector<QJsonObject> m_history;
};
