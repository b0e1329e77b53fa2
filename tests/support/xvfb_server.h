#pragma once

#include <QProcess>
#include <QString>

/// A private Xvfb server for the tests that need a real X display: it picks a free display
/// number itself (-displayfd) and is stopped when the object goes.
class CXvfbServer final {
public:
    CXvfbServer();
    ~CXvfbServer();
    CXvfbServer(const CXvfbServer&) = delete;
    CXvfbServer& operator=(const CXvfbServer&) = delete;

    /// Starts a server with one screen of `width` x `height` (24-bit) and waits (up to 30 s)
    /// until it reports its display. False on failure.
    bool Start(int width = 1024, int height = 768);
    /// ":N", or empty before a successful Start.
    const QString& Display() const { return m_display; }
    /// What the server wrote on its error output, for failure messages.
    QString Log();

private:
    QProcess m_process;
    QString m_display;
};
