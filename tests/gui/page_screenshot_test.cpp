// Screenshots of every page and the log dialog on a private Xvfb with the Japanese font: the
// preview program saves them into the build tree, for looking at them, and this test checks
// that each one was taken and shows a drawn window rather than an empty one.
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QTest>

#include "xvfb_server.h"

class PageScreenshotTest final : public QObject {
    Q_OBJECT
private slots:
    void everyPageIsDrawn();
};

void PageScreenshotTest::everyPageIsDrawn() {
    CXvfbServer xvfb;
    QVERIFY2(xvfb.Start(), qPrintable(xvfb.Log()));

    const QString dir = QStringLiteral(VIREO_SCREENSHOT_DIR);
    QDir(dir).removeRecursively();
    QProcess preview;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), xvfb.Display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    preview.setProcessEnvironment(env);
    preview.setProcessChannelMode(QProcess::MergedChannels);
    preview.start(QStringLiteral(VIREO_PREVIEW_PATH), {QStringLiteral("--save"), dir});
    QVERIFY(preview.waitForStarted(30000));
    QVERIFY2(preview.waitForFinished(180000), "the preview program did not finish");
    const QString output = QString::fromLocal8Bit(preview.readAll());
    QVERIFY2(preview.exitStatus() == QProcess::NormalExit && preview.exitCode() == 0,
             qPrintable(output));

    const QStringList names{"env_check_page",      "env_check_page_failed",
                            "input_key_page",      "input_key_page_invalid_code",
                            "phone_page",          "progress_page",
                            "progress_page_error", "log_dialog"};
    for (const QString& name : names) {
        const QImage shot(QDir(dir).filePath(name + QStringLiteral(".png")));
        QVERIFY2(!shot.isNull(), qPrintable(name + QStringLiteral(" missing\n") + output));
        QVERIFY2(shot.width() >= 400 && shot.height() >= 300, qPrintable(name));
        // A drawn page holds its background, panel, text and marks: many colours.
        QSet<QRgb> colours;
        for (int y = 0; y < shot.height(); y += 3)
            for (int x = 0; x < shot.width(); x += 3) colours.insert(shot.pixel(x, y));
        QVERIFY2(colours.size() > 50, qPrintable(name));
    }
}

QTEST_GUILESS_MAIN(PageScreenshotTest)
#include "page_screenshot_test.moc"
