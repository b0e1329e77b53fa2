/*
 * Checks CLogDlg's text handling and window behaviour. NormalizeLineEnds and FilterListeners are
 * tested on fixed data. FilterListeners is also tested on real netstat output taken beside a live
 * listener and a connected pair; SelectedLines pulls out the lines the filter kept after its
 * heading. ShowDiagnostics is tested for its heading, the log it gathers, a PATH where the tools
 * cannot be found, and closing the dialog, which must leave the wizard enabled.
 */
#include "pages/log_dlg.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <string>

#include "checks/exec_command.h"
#include "controls/my_text_ctrl.h"
#include "test_wizard.h"

namespace {

/// The lines after the heading "Result of netstat -an" of a filtered text.
QStringList SelectedLines(const std::string& filtered) {
    // The heading is preceded by CRLF, so a match starts at the line break before it.
    const std::string heading = "\r\nResult of netstat -an";
    const std::size_t at = filtered.find(heading);
    // A one-line sentinel that no expected list contains makes a missing heading fail the compare
    // instead of looking like an empty selection.
    if (at == std::string::npos) return {QStringLiteral("<no heading>")};
    QStringList lines =
        QString::fromStdString(filtered.substr(at + heading.size())).split(QStringLiteral("\r\n"));
    // The text after the heading starts with a line break when anything was selected.
    if (!lines.isEmpty() && lines.front().isEmpty()) lines.removeFirst();
    return lines;
}

}  // namespace

class LogDlgTest final : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void normalizeLineEnds_data();
    void normalizeLineEnds();
    void filterOnFixture_data();
    void filterOnFixture();
    void filterOnRealNetstat();
    void showDiagnostics();
    void commandThatCannotStart();
    void closingEnablesTheWizard_data();
    void closingEnablesTheWizard();

private:
    std::unique_ptr<CTestWizard> m_wizard;
    CLogDlg* m_dialog = nullptr;
};

void LogDlgTest::init() {
    m_wizard = std::make_unique<CTestWizard>();
    // The dialog is a child of the wizard, so cleanup deletes both by resetting the wizard.
    m_dialog = new CLogDlg(m_wizard.get());
    m_dialog->Create();
}

void LogDlgTest::cleanup() {
    m_wizard.reset();
    m_dialog = nullptr;
    QVERIFY2(QApplication::topLevelWidgets().isEmpty(), "a window was leaked");
}

void LogDlgTest::normalizeLineEnds_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("crlf stays") << QByteArray("a\r\nb\r\n") << QByteArray("a\r\nb\r\n");
    QTest::newRow("bare lf") << QByteArray("a\nb\n") << QByteArray("a\r\nb\r\n");
    QTest::newRow("bare cr is deleted") << QByteArray("a\rb") << QByteArray("ab");
    QTest::newRow("cr cr lf") << QByteArray("a\r\r\nb") << QByteArray("a\r\nb");
    QTest::newRow("lf cr") << QByteArray("a\n\rb") << QByteArray("a\r\nb");
    // Traced: "1\n" gains a CR, "2\r\n" stays, the bare CR between 3 and 4 is dropped, and the two
    // final LFs each gain a CR.
    QTest::newRow("mixed") << QByteArray("1\n2\r\n3\r4\n\n") << QByteArray("1\r\n2\r\n34\r\n\r\n");
}

void LogDlgTest::normalizeLineEnds() {
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    QCOMPARE(QByteArray::fromStdString(CLogDlg::NormalizeLineEnds(input.toStdString())), expected);
}

void LogDlgTest::filterOnFixture_data() {
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QStringList>("selected");

    // Only listeners on port 5900 are kept. 59000 shares the digits but is a different port, and
    // both ESTABLISHED lines of the local pair are dropped.
    const QByteArray linuxTable =
        "Active Internet connections (servers and established)\n"
        "Proto Recv-Q Send-Q Local Address           Foreign Address         State\n"
        "tcp        0      0 127.0.0.1:5900          0.0.0.0:*               LISTEN\n"
        "tcp        0      0 0.0.0.0:59000           0.0.0.0:*               LISTEN\n"
        "tcp        0      0 127.0.0.1:5900          127.0.0.1:41234         ESTABLISHED\n"
        "tcp        0      0 127.0.0.1:41234         127.0.0.1:5900          ESTABLISHED\n"
        "tcp        0      0 0.0.0.0:5900            0.0.0.0:*               LISTEN\n"
        "tcp6       0      0 :::5900                 :::*                    LISTEN\n";
    QTest::newRow("linux netstat, lf")
        << linuxTable
        << QStringList{
               "tcp        0      0 127.0.0.1:5900          0.0.0.0:*               LISTEN",
               "tcp        0      0 0.0.0.0:5900            0.0.0.0:*               LISTEN",
               "tcp6       0      0 :::5900                 :::*                    LISTEN"};
    // Lines here end in LF, in a bare CR, in CRLF, and the last in nothing, yet each still counts
    // as a line; Windows spells the state LISTENING.
    QTest::newRow("windows netstat, mixed line ends")
        << QByteArray(
               "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign "
               "Address        State\r\n"
               "  TCP    0.0.0.0:59000          0.0.0.0:0              LISTENING\n"
               "  TCP    127.0.0.1:5900         0.0.0.0:0              LISTENING\r"
               "  TCP    127.0.0.1:5900         127.0.0.1:50000        ESTABLISHED\r\n"
               "  TCP    0.0.0.0:5900           0.0.0.0:0              LISTENING")
        << QStringList{"  TCP    127.0.0.1:5900         0.0.0.0:0              LISTENING",
                       "  TCP    0.0.0.0:5900           0.0.0.0:0              LISTENING"};
    QTest::newRow("no listener") << QByteArray("tcp 0 0 0.0.0.0:22 0.0.0.0:* LISTEN\n")
                                 << QStringList{};
    QTest::newRow("listener on the first line")
        << QByteArray("tcp 0 0 0.0.0.0:5900 0.0.0.0:* LISTEN")
        << QStringList{"tcp 0 0 0.0.0.0:5900 0.0.0.0:* LISTEN"};
    // ss puts the state before the address, and the line is still kept.
    QTest::newRow("ss") << QByteArray(
                               "Netid State  Recv-Q Send-Q Local Address:Port Peer "
                               "Address:Port\n"
                               "tcp   LISTEN 0      5          127.0.0.1:5900       "
                               "0.0.0.0:*\n")
                        << QStringList{
                               "tcp   LISTEN 0      5          127.0.0.1:5900       "
                               "0.0.0.0:*"};
}

void LogDlgTest::filterOnFixture() {
    QFETCH(QByteArray, output);
    QFETCH(QStringList, selected);
    const std::string filtered = CLogDlg::FilterListeners(output.toStdString());
    // rfind from position 0 can only match at the start, so this checks that the text begins with
    // the heading.
    QVERIFY(filtered.rfind("\r\nResult of netstat -an", 0) == 0);
    QCOMPARE(SelectedLines(filtered), selected);
    // Filtering keeps the text's own line ends intact: no stray CR or LF inside a line.
    QCOMPARE(CLogDlg::NormalizeLineEnds(filtered), filtered);
}

void LogDlgTest::filterOnRealNetstat() {
    if (QStandardPaths::findExecutable(QStringLiteral("netstat")).isEmpty())
        QSKIP("netstat is not installed");
    QTcpServer server;
    // Port 0 lets the system choose a free port, which serverPort reads back.
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    const QString port = QString::number(server.serverPort());
    // A connected pair on the same port must not count as a listener.
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(client.waitForConnected(10000));
    QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), 10000);
    std::unique_ptr<QTcpSocket> accepted(server.nextPendingConnection());

    std::string output;
    ExecCommand("netstat", "-an", &output);
    // The trailing space keeps a port such as 4123 from matching a line for 41234.
    const std::string portText = ":" + port.toStdString() + " ";
    QVERIFY2(QString::fromStdString(output).contains(QStringLiteral("ESTABLISHED")),
             "the connected pair is missing from netstat's table");
    const QStringList lines = SelectedLines(CLogDlg::FilterListeners(output, portText));
    // Exactly one line is kept: the listener itself, not the ESTABLISHED lines of the client or
    // the accepted socket on the same port.
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.front().contains(QStringLiteral("127.0.0.1:") + port + QLatin1Char(' ')) &&
                 lines.front().contains(QStringLiteral("LISTEN")),
             qPrintable(lines.front()));
}

void LogDlgTest::showDiagnostics() {
    m_wizard->show();
    m_dialog->show();
    m_dialog->ShowDiagnostics("接続に失敗しました。");
    QCOMPARE(m_dialog->GetHeadingControl()->toPlainText(), QStringLiteral("接続に失敗しました。"));
    QCOMPARE(TextColorOf(m_dialog->GetHeadingControl()), QColor(255, 255, 255));

    const std::string log = m_dialog->GetLogText();
    // ip's own text for the loopback interface, then the socket table heading.
    QVERIFY2(log.find("127.0.0.1") != std::string::npos, log.c_str());
    QVERIFY2(log.find("\r\nResult of netstat -an") != std::string::npos, log.c_str());
    // Each kept line must be a listener on port 5900; if nothing is listening, the loop checks
    // nothing.
    for (const QString& line : SelectedLines(log))
        QVERIFY2(line.contains(QStringLiteral(":5900 ")) && line.contains(QStringLiteral("LISTEN")),
                 qPrintable(line));
    // The log's caret is at position 0, so the text shows from its first line.
    QCOMPARE(m_dialog->GetLogControl()->textCursor().position(), 0);
}

void LogDlgTest::commandThatCannotStart() {
    // A search path without the tools: the runner cannot start them.
    QTemporaryDir emptyDir;
    QVERIFY(emptyDir.isValid());
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", emptyDir.path().toLocal8Bit());
    m_dialog->ShowDiagnostics("heading");
    // PATH is restored before the compare, so a failure does not leave later code without its
    // tools.
    qputenv("PATH", path);
    QCOMPARE(m_dialog->GetLogText(),
             std::string("Error = ::CreateProcess() Failed. Error Code = 2"));
}

void LogDlgTest::closingEnablesTheWizard_data() {
    QTest::addColumn<int>("way");
    QTest::newRow("close button") << 0;
    QTest::newRow("close box") << 1;
}

void LogDlgTest::closingEnablesTheWizard() {
    QFETCH(int, way);
    m_wizard->show();
    // A second pass checks that a dialog shown again after closing still re-enables the wizard.
    for (int showing = 0; showing < 2; ++showing) {
        m_dialog->ShowDiagnostics("heading");
        m_wizard->setEnabled(false);
        m_dialog->show();
        QVERIFY(m_dialog->isVisible());
        // A Qt window inherits its parent's disabling; the dialog must stay usable.
        QVERIFY(m_dialog->isEnabled());
        if (way == 0)
            QTest::mouseClick(m_dialog->GetCloseButton(), Qt::LeftButton);
        else
            m_dialog->close();
        QVERIFY(!m_dialog->isVisible());
        QVERIFY(m_wizard->isEnabled());
    }
}

QTEST_MAIN(LogDlgTest)
#include "log_dlg_test.moc"
