#include "pages/progress_page_dlg.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <memory>
#include <vector>

#include "controls/my_text_ctrl.h"
#include "res/string_table.h"
#include "test_wizard.h"

using Vireo::Res::LoadQString;

namespace {

/// Each distinct status line the page shows, with when it appeared.
struct StatusStep {
    QString text;
    qint64 atMs;
};

const QColor kBlue(2, 119, 255);
const QColor kRed(255, 0, 0);

}  // namespace

class ProgressPageTest final : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void dotsCycleEveryHalfSecond();
    void errorStopsTheDots_data();
    void errorStopsTheDots();
    void progressAfterErrorRestartsInBlue();

private:
    void RecordSteps();
    QString Status() const { return m_page->GetStatusControl()->toPlainText(); }

    std::unique_ptr<CTestWizard> m_wizard;
    CProgressPageDlg* m_page = nullptr;
    QElapsedTimer m_clock;
    std::vector<StatusStep> m_steps;
};

void ProgressPageTest::init() {
    m_wizard = std::make_unique<CTestWizard>();
    m_page = new CProgressPageDlg(m_wizard.get());
    m_page->Create();
    m_page->show();
    m_wizard->show();
    m_steps.clear();
}

void ProgressPageTest::cleanup() {
    m_wizard.reset();
    m_page = nullptr;
    QVERIFY2(QApplication::topLevelWidgets().isEmpty(), "a window was leaked");
}

void ProgressPageTest::RecordSteps() {
    m_clock.start();
    connect(m_page->GetStatusControl(), &QTextEdit::textChanged, this, [this] {
        const QString text = Status();
        if (m_steps.empty() || m_steps.back().text != text)
            m_steps.push_back({text, m_clock.elapsed()});
    });
}

void ProgressPageTest::dotsCycleEveryHalfSecond() {
    RecordSteps();
    m_page->ShowProgress(140, 142);
    QCOMPARE(m_page->GetMainControl()->toPlainText(), LoadQString(140));
    QCOMPARE(Status(), LoadQString(142));
    QCOMPARE(TextColorOf(m_page->GetStatusControl()), kBlue);

    // Bare, one, two, three dots, bare again and one dot: six steps, waited for by their
    // appearance rather than by sleeping.
    QTRY_VERIFY_WITH_TIMEOUT(m_steps.size() >= 6, 20000);
    const QString bare = LoadQString(142);
    const QString dot = LoadQString(148);
    const QStringList expected{bare, bare + dot, bare + dot + dot, bare + dot + dot + dot,
                               bare, bare + dot};
    for (int i = 0; i < expected.size(); ++i) {
        QCOMPARE(m_steps[static_cast<std::size_t>(i)].text, expected[i]);
        // Step i is due i half-seconds after the start. A coarse Qt timer may fire up to 5 %
        // early; a late step on a loaded machine is followed by a quicker one, so only the
        // distance from the start is bounded, and only from below.
        const qint64 at = m_steps[static_cast<std::size_t>(i)].atMs;
        QVERIFY2(at >= i * 450, qPrintable(QStringLiteral("step %1 at %2 ms").arg(i).arg(at)));
    }
    QCOMPARE(TextColorOf(m_page->GetStatusControl()), kBlue);
}

void ProgressPageTest::errorStopsTheDots_data() {
    QTest::addColumn<int>("operation");
    QTest::addColumn<int>("mainText");
    QTest::addColumn<int>("statusText");
    QTest::newRow("update check") << 0 << 180 << 179;
    QTest::newRow("connect") << 1 << 149 << 150;
    QTest::newRow("share") << 2 << 146 << 147;
}

void ProgressPageTest::errorStopsTheDots() {
    QFETCH(int, operation);
    QFETCH(int, mainText);
    QFETCH(int, statusText);

    m_page->ShowProgress(181, 178);
    // Let at least one dot appear, so the error interrupts a running animation.
    QTRY_VERIFY_WITH_TIMEOUT(Status() != LoadQString(178), 10000);
    switch (operation) {
        case 0:
            m_page->ShowUpdateCheckError();
            break;
        case 1:
            m_page->ShowConnectError();
            break;
        default:
            m_page->ShowShareError();
            break;
    }
    QVERIFY(!m_page->IsInProgress());
    QCOMPARE(m_page->GetMainControl()->toPlainText(), LoadQString(mainText));
    QCOMPARE(Status(), LoadQString(statusText));
    QCOMPARE(TextColorOf(m_page->GetStatusControl()), kRed);

    // No dot comes back after two whole periods.
    RecordSteps();
    QTest::qWait(1200);
    QVERIFY(m_steps.empty());
    QCOMPARE(Status(), LoadQString(statusText));
}

void ProgressPageTest::progressAfterErrorRestartsInBlue() {
    m_page->ShowConnectError();
    RecordSteps();
    m_page->ShowProgress(144, 145);
    QVERIFY(m_page->IsInProgress());
    QCOMPARE(Status(), LoadQString(145));
    QCOMPARE(TextColorOf(m_page->GetStatusControl()), kBlue);
    QTRY_VERIFY_WITH_TIMEOUT(m_steps.size() >= 2, 10000);
    QCOMPARE(m_steps[1].text, LoadQString(145) + LoadQString(148));
    QCOMPARE(TextColorOf(m_page->GetStatusControl()), kBlue);
}

QTEST_MAIN(ProgressPageTest)
#include "progress_page_dlg_test.moc"
