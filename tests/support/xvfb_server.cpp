/*
 * Runs Xvfb as a child process, learns its display from the number it prints on standard output,
 * and stops it when the object is destroyed.
 */
#include "xvfb_server.h"

#include <QDeadlineTimer>

CXvfbServer::CXvfbServer() = default;

// Asks the server to exit first, and kills it only if it has not ended within 10 s.
CXvfbServer::~CXvfbServer() {
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

bool CXvfbServer::Start(int width, int height) {
    m_process.setProgram(QStringLiteral("Xvfb"));
    // With -displayfd 1 the server picks a free display and writes its number to our standard
    // output; -nolisten tcp keeps it off the network.
    m_process.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"),
                            QStringLiteral("-screen"), QStringLiteral("0"),
                            QStringLiteral("%1x%2x24").arg(width).arg(height),
                            QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    m_process.start();
    if (!m_process.waitForStarted(30000)) return false;
    // The server writes its display number and a line break once it accepts clients.
    const QDeadlineTimer deadline(30000);
    while (!m_process.canReadLine()) {
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning) return false;
        // Blocks only for the time left, and the loop also ends early if the server exits.
        m_process.waitForReadyRead(static_cast<int>(deadline.remainingTime()));
    }
    const QString number = QString::fromLatin1(m_process.readLine()).trimmed();
    if (number.isEmpty()) return false;
    // For a printed "7" and a line break, trimming leaves "7" and Display() becomes ":7".
    m_display = QLatin1Char(':') + number;
    return true;
}

// Reading consumes the output, so a second call returns only what was written since the first.
QString CXvfbServer::Log() { return QString::fromLocal8Bit(m_process.readAllStandardError()); }
