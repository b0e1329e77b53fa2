/*
 * Drives the environment check page inside a test wizard whose broker host ends in .invalid, a
 * reserved name that never resolves. Each test first calls RecordRows to log every status change
 * of the three rows, then calls OnCheck. VerifyRow then checks each row's mark, text, colour and
 * animation, both at once and after the wizard reports a result. The DISPLAY variable decides
 * whether the first row passes: with it unset the row fails, and with it pointed at a fresh Xvfb
 * server the row passes and the second row fails on the broker lookup.
 */
#include "pages/env_chk_page_dlg.h"

#include <QApplication>
#include <QTest>
#include <map>
#include <memory>
#include <vector>

#include "checks/env_check_result.h"
#include "controls/image_static.h"
#include "controls/my_text_ctrl.h"
#include "res/string_table.h"
#include "test_wizard.h"
#include "xvfb_server.h"

using Vireo::Res::LoadQString;

namespace {

const QColor kGrey(127, 127, 127);
const QColor kBlue(0, 0, 255);
const QColor kRed(255, 0, 0);

}  // namespace

class EnvChkPageTest final : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void noDisplayFailsTheFirstRow();
    void unresolvableBrokerFailsTheSecondRow();
    void firewallLinkIsAttachedOnce();

private:
    void RecordRows();
    QString Status(int row) const { return m_page->GetRowStatusControl(row)->toPlainText(); }
    void VerifyRow(int row, int mark, int text, const QColor* color);

    std::unique_ptr<CTestWizard> m_wizard;
    CEnvChkPageDlg* m_page = nullptr;
    /// Every distinct status text each row showed, in order.
    std::map<int, QStringList> m_rows;
    // Holds DISPLAY as it was before the test, so cleanup can restore it.
    QByteArray m_display;
};

void EnvChkPageTest::init() {
    m_display = qgetenv("DISPLAY");
    m_wizard = std::make_unique<CTestWizard>("broker.invalid");
    m_page = new CEnvChkPageDlg(*m_wizard, m_wizard.get());
    m_page->Create();
    m_page->show();
    m_wizard->show();
    m_rows.clear();
}

void EnvChkPageTest::cleanup() {
    m_wizard.reset();
    m_page = nullptr;
    // An empty saved value means DISPLAY was unset or empty before the test, so it is removed
    // rather than set to an empty string.
    if (m_display.isEmpty())
        qunsetenv("DISPLAY");
    else
        qputenv("DISPLAY", m_display);
    // The page is a child of the wizard, so resetting the wizard deletes both; any top-level
    // widget still left means a test leaked a window.
    QVERIFY2(QApplication::topLevelWidgets().isEmpty(), "a window was leaked");
}

void EnvChkPageTest::RecordRows() {
    for (int row = 0; row < 3; ++row) {
        connect(m_page->GetRowStatusControl(row), &QTextEdit::textChanged, this, [this, row] {
            QStringList& seen = m_rows[row];
            const QString text = Status(row);
            // Only changes are kept, so a row set twice to the same text records it once. Row 2
            // therefore stays {132} through two runs, while rows 0 and 1 record 132 again after
            // each 119 or 120.
            if (seen.isEmpty() || seen.back() != text) seen << text;
        });
    }
}

void EnvChkPageTest::VerifyRow(int row, int mark, int text, const QColor* color) {
    QCOMPARE(m_page->GetRowMark(row), mark);
    QCOMPARE(Status(row), LoadQString(static_cast<unsigned>(text)));
    if (color) QCOMPARE(TextColorOf(m_page->GetRowStatusControl(row)), *color);
    // The mark control must animate exactly when the mark is 149 and stand still for every other
    // mark.
    QCOMPARE(m_page->GetRowMarkControl(row)->IsAnimating(), mark == 149);
}

void EnvChkPageTest::noDisplayFailsTheFirstRow() {
    // A PC without a reachable display cannot share its screen.
    qunsetenv("DISPLAY");
    RecordRows();
    m_page->OnCheck();
    VerifyRow(0, 149, 122, &kGrey);
    VerifyRow(1, 150, 132, nullptr);
    VerifyRow(2, 150, 132, nullptr);

    // OnCheck returns before the checks finish and the result arrives later, so the wait polls for
    // up to 30 seconds.
    QTRY_COMPARE_WITH_TIMEOUT(m_wizard->EnvCheckResults().size(), std::size_t(1), 30000);
    QCOMPARE(m_wizard->EnvCheckResults().front(),
             std::uint32_t(EnvCheckResult::ENVCHK_OS_UNSUPPORTED));
    VerifyRow(0, 148, 120, &kRed);
    VerifyRow(1, 150, 132, nullptr);
    VerifyRow(2, 150, 132, nullptr);
    QCOMPARE(m_rows[0], (QStringList{LoadQString(132), LoadQString(122), LoadQString(120)}));
    QCOMPARE(m_rows[2], QStringList{LoadQString(132)});
}

void EnvChkPageTest::unresolvableBrokerFailsTheSecondRow() {
    CXvfbServer xvfb;
    QVERIFY2(xvfb.Start(), qPrintable(xvfb.Log()));
    qputenv("DISPLAY", xvfb.Display().toLatin1());
    RecordRows();

    // Two runs: moving to the page again restarts every row from "未チェック".
    for (int run = 1; run <= 2; ++run) {
        m_page->OnCheck();
        VerifyRow(0, 149, 122, &kGrey);
        VerifyRow(1, 150, 132, nullptr);
        VerifyRow(2, 150, 132, nullptr);
        // After run n the wizard holds n results, so this waits for the count to reach the run
        // number and then reads the newest result.
        QTRY_COMPARE_WITH_TIMEOUT(m_wizard->EnvCheckResults().size(), std::size_t(run), 60000);
        QCOMPARE(m_wizard->EnvCheckResults().back(),
                 std::uint32_t(EnvCheckResult::ENVCHK_DNS_ERROR));
        VerifyRow(0, 152, 119, &kBlue);
        VerifyRow(1, 148, 120, &kRed);
        VerifyRow(2, 150, 132, nullptr);
    }
    const QStringList passed{LoadQString(132), LoadQString(122), LoadQString(119)};
    const QStringList failed{LoadQString(132), LoadQString(122), LoadQString(120)};
    QCOMPARE(m_rows[0], passed + passed);
    QCOMPARE(m_rows[1], failed + failed);
    QCOMPARE(m_rows[2], QStringList{LoadQString(132)});
    QVERIFY(!m_page->IsUacEnabled());
}

void EnvChkPageTest::firewallLinkIsAttachedOnce() {
    QVERIFY(!m_page->HasFirewallLink());
    m_page->SetFirewallFaqUrl("https://support.example.invalid/firewall");
    QVERIFY(m_page->HasFirewallLink());
    m_page->SetFirewallFaqUrl("https://other.example.invalid/");
    QVERIFY(m_page->HasFirewallLink());
}

QTEST_MAIN(EnvChkPageTest)
#include "env_chk_page_dlg_test.moc"
