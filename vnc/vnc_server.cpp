#include "vnc_server.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "loopback_peer.h"

namespace Vireo::Vnc {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 30s;
constexpr int kTermWaitMs = 10000;
constexpr int kKillWaitMs = 5000;
constexpr int kStderrTailBytes = 16 * 1024;
/// x11vnc numbers its clients ("0x1", "0x2", ...); anything else is not passed on.
constexpr std::size_t kMaxClientIdLength = 32;

bool IsClientId(const std::string& id) {
    if (id.empty() || id.size() > kMaxClientIdLength) return false;
    for (char c : id) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!ok) return false;
    }
    return true;
}

/// x11vnc runs hook commands through the shell: single quotes keep our path one word whatever
/// folder the program was installed in.
QString ShellQuote(const QString& text) {
    QString quoted = text;
    quoted.replace(QLatin1String("'"), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

}  // namespace

CVncServer::CVncServer(QObject* parent)
    : QObject(parent),
      m_bus(new Platform::CMessageBusServer(this)),
      m_x11vnc(new QProcess(this)),
      m_startTimer(new QTimer(this)) {
    m_startTimer->setSingleShot(true);
    connect(m_startTimer, &QTimer::timeout, this,
            [this] { Fail(QStringLiteral("x11vnc did not report its port within 30 s")); });
    connect(m_x11vnc, &QProcess::readyReadStandardOutput, this, &CVncServer::OnStdout);
    connect(m_x11vnc, &QProcess::readyReadStandardError, this, &CVncServer::OnStderr);
    connect(m_x11vnc, &QProcess::finished, this, &CVncServer::OnX11vncFinished);
    connect(m_x11vnc, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart && m_state != State::kStopping) {
            Fail(QStringLiteral("x11vnc could not be started: ") + m_x11vnc->errorString());
        }
    });
}

CVncServer::~CVncServer() {
    m_state = State::kStopping;
    StopX11vnc();
}

int CVncServer::Start() {
    switch (m_bus->Listen(kBusName,
                          [this](const Platform::BusMessage& m) { return OnBusMessage(m); })) {
        case Platform::CMessageBusServer::ListenResult::kListening:
            break;
        case Platform::CMessageBusServer::ListenResult::kTaken:
            // Another server is running and owns the port: leave it and the wizard alone.
            std::fprintf(stderr, "VireoTouchVNC: another screen-sharing server is running\n");
            return 1;
        case Platform::CMessageBusServer::ListenResult::kFailed:
            std::fprintf(stderr, "VireoTouchVNC: cannot open the message bus\n");
            PostToWizard(kUmSharingFailed);
            return 1;
    }

    const QString program = QStandardPaths::findExecutable(QStringLiteral("x11vnc"));
    if (program.isEmpty()) {
        Fail(QStringLiteral("x11vnc is not installed"));
        return 1;
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        Fail(QStringLiteral("there is no X display to share (DISPLAY is not set)"));
        return 1;
    }
    // x11vnc takes the display from DISPLAY. The -accept hook lets in only connections
    // owned by this user (the relay the operator comes through is ours; another local user's
    // program is not), and -afteraccept runs only for a client an -accept command let in.
    const QStringList args = {
        QStringLiteral("-localhost"), QStringLiteral("-noipv6"),
        QStringLiteral("-rfbport"),   QString::number(kPort),
        QStringLiteral("-nopw"),      QStringLiteral("-forever"),
        QStringLiteral("-shared"),    QStringLiteral("-accept"),
        HookCommand("accept"),        QStringLiteral("-afteraccept"),
        HookCommand("connected"),     QStringLiteral("-gone"),
        HookCommand("gone"),
    };
    // x11vnc must not outlive us even if we are killed outright.
    m_x11vnc->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    m_x11vnc->setStandardInputFile(QProcess::nullDevice());
    m_startTimer->start(kStartLimit);
    m_x11vnc->start(program, args);
    return m_state == State::kStarting ? -1 : 1;
}

void CVncServer::Shutdown() {
    m_state = State::kStopping;
    StopX11vnc();
    Exit(0);
}

int CVncServer::RunViewerHook(const std::string& event) {
    if (event == "accept") return CLoopbackPeer::ClientBelongsTo(::getuid(), kPort) ? 0 : 1;
    std::uint32_t message = 0;
    if (event == "connected") {
        message = kViewerConnected;
    } else if (event == "gone") {
        message = kViewerGone;
    } else {
        return 0;
    }
    const char* id = std::getenv("RFB_CLIENT_ID");
    if (id == nullptr || !IsClientId(id)) return 0;
    Platform::BusMessage post;
    post.message = message;
    post.data = id;
    Platform::PostBusMessage(kBusName, post);
    return 0;
}

Platform::BusReply CVncServer::OnBusMessage(const Platform::BusMessage& message) {
    if (message.message == Platform::kWmCommand && message.wParam == kCommandClose) {
        // The wizard's send returns only once x11vnc has ended; no UM_SHARING_ENDED, it asked.
        m_state = State::kStopping;
        StopX11vnc();
        Exit(0);
    } else if (message.message == kViewerConnected && IsClientId(message.data)) {
        OnViewerConnected(message.data);
    } else if (message.message == kViewerGone && IsClientId(message.data)) {
        OnViewerGone(message.data);
    }
    return {};
}

void CVncServer::OnViewerConnected(const std::string& id) {
    // Still kStarting is fine: a viewer may get in before we have read x11vnc's port line.
    if (m_state == State::kStopping) return;
    const bool first = m_viewers.empty();
    if (m_viewers.insert(id).second && first) PostToWizard(kUmSharingStarted);
}

void CVncServer::OnViewerGone(const std::string& id) {
    if (m_state == State::kStopping) return;
    // A client that left before it was fully connected (a one-shot snapshot) was never
    // counted, so it ends nothing.
    if (m_viewers.erase(id) == 1 && m_viewers.empty()) PostToWizard(kUmSharingEnded);
}

void CVncServer::OnStdout() {
    m_stdout += m_x11vnc->readAllStandardOutput();
    for (int end = m_stdout.indexOf('\n'); end >= 0; end = m_stdout.indexOf('\n')) {
        const QByteArray line = m_stdout.left(end).trimmed();
        m_stdout.remove(0, end + 1);
        if (m_state != State::kStarting || !line.startsWith("PORT=")) continue;
        bool ok = false;
        const int port = line.mid(5).toInt(&ok);
        if (ok && port == kPort) {
            m_startTimer->stop();
            m_state = State::kListening;
        } else {
            // x11vnc picks another port when it cannot have its own; the relay only knows 5900.
            Fail(QStringLiteral("x11vnc listens on port %1 instead of %2")
                     .arg(QString::fromLatin1(line.mid(5)))
                     .arg(kPort));
            return;
        }
    }
    // A line that never ends is not ours to keep.
    if (m_stdout.size() > kStderrTailBytes) m_stdout.clear();
}

void CVncServer::OnStderr() {
    m_stderrTail += m_x11vnc->readAllStandardError();
    if (m_stderrTail.size() > kStderrTailBytes) {
        m_stderrTail.remove(0, m_stderrTail.size() - kStderrTailBytes);
    }
}

void CVncServer::OnX11vncFinished() {
    switch (m_state) {
        case State::kStopping:
            return;
        case State::kStarting:
            Fail(QStringLiteral("x11vnc ended before it listened"));
            return;
        case State::kListening:
            if (m_viewers.empty()) {
                Fail(QStringLiteral("x11vnc ended"));
                return;
            }
            m_state = State::kStopping;
            m_viewers.clear();
            std::fprintf(stderr, "VireoTouchVNC: x11vnc ended while sharing\n");
            PostToWizard(kUmSharingEnded);
            Exit(1);
            return;
    }
}

void CVncServer::Fail(const QString& why) {
    if (m_state == State::kStopping) return;
    m_state = State::kStopping;
    m_startTimer->stop();
    StopX11vnc();
    OnStderr();
    std::fprintf(stderr, "VireoTouchVNC: %s\n", why.toLocal8Bit().constData());
    if (!m_stderrTail.isEmpty()) {
        std::fprintf(stderr, "--- x11vnc's last output ---\n%s\n", m_stderrTail.constData());
    }
    PostToWizard(kUmSharingFailed);
    Exit(1);
}

void CVncServer::StopX11vnc() {
    if (m_x11vnc->state() == QProcess::NotRunning) return;
    m_x11vnc->terminate();
    if (!m_x11vnc->waitForFinished(kTermWaitMs)) {
        m_x11vnc->kill();
        m_x11vnc->waitForFinished(kKillWaitMs);
    }
}

void CVncServer::Exit(int code) {
    // Later, from the event loop: a send's reply is written after its handler returns, and
    // exit() before exec() has started would be lost.
    QTimer::singleShot(0, qApp, [code] { QCoreApplication::exit(code); });
}

void CVncServer::PostToWizard(std::uint32_t message) const {
    Platform::BusMessage post;
    post.message = message;
    // No wizard to tell is not an error: it may have closed already.
    Platform::PostBusMessage(kWizardBusName, post);
}

QString CVncServer::HookCommand(const char* event) const {
    return ShellQuote(QCoreApplication::applicationFilePath()) +
           QStringLiteral(" --viewer-event ") + QLatin1String(event);
}

}  // namespace Vireo::Vnc
