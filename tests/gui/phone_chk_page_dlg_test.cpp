/*
 * Tests the phone page's two number lines and its explanation text. init builds a fresh wizard and
 * page for each test function and data row. cleanup destroys the wizard, which takes the page with
 * it as its child, then checks that no window is left.
 */
#include "pages/phone_chk_page_dlg.h"

#include <QApplication>
#include <QTest>
#include <memory>

#include "controls/my_text_ctrl.h"
#include "res/string_table.h"
#include "test_wizard.h"

using Vireo::Res::LoadQString;

class PhoneChkPageTest final : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void numberLines_data();
    void numberLines();
    void fallbackMessage();

private:
    std::unique_ptr<CTestWizard> m_wizard;
    // Owned by m_wizard; cleanup clears this pointer once the wizard is gone.
    CPhoneChkPageDlg* m_page = nullptr;
};

void PhoneChkPageTest::init() {
    m_wizard = std::make_unique<CTestWizard>();
    m_page = new CPhoneChkPageDlg(m_wizard.get());
    m_page->Create();
}

void PhoneChkPageTest::cleanup() {
    m_wizard.reset();
    m_page = nullptr;
    QVERIFY2(QApplication::topLevelWidgets().isEmpty(), "a window was leaked");
}

void PhoneChkPageTest::numberLines_data() {
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("mobileLine");
    QTest::newRow("landline") << "0120-123-456"
                              << QStringLiteral("携帯電話・PHSの方は0120-123-456 (有料)");
    // An empty number leaves nothing where the pattern inserts the number.
    QTest::newRow("empty") << "" << QStringLiteral("携帯電話・PHSの方は (有料)");
    // A number is inserted as it stands, never read as a pattern itself.
    QTest::newRow("insertion marks in the number")
        << "%1 %2 %%" << QStringLiteral("携帯電話・PHSの方は%1 %2 %% (有料)");
}

void PhoneChkPageTest::numberLines() {
    QFETCH(QString, number);
    QFETCH(QString, mobileLine);
    // Both lines get the same number, so the mobile line is pattern 136 with that number inserted.
    m_page->SetSupportTel(number.toStdString());
    m_page->SetSupportMobileTel(number.toStdString());

    QCOMPARE(m_page->GetTelControl()->toPlainText(), number);
    // Red is checked only for a non-empty number, as an empty control has no character to carry a
    // colour.
    if (!number.isEmpty()) QCOMPARE(TextColorOf(m_page->GetTelControl()), QColor(204, 0, 51));
    QCOMPARE(m_page->GetMobileTelControl()->toPlainText(), mobileLine);
    QCOMPARE(m_page->GetSupportTel(), number.toStdString());
    QCOMPARE(m_page->GetSupportMobileTel(), number.toStdString());
}

void PhoneChkPageTest::fallbackMessage() {
    // The explanation starts as string 133; SetFallbackMessage then switches between 173 and 152.
    QCOMPARE(m_page->GetExplainControl()->toPlainText(), LoadQString(133));
    m_page->SetFallbackMessage(true);
    QCOMPARE(m_page->GetExplainControl()->toPlainText(), LoadQString(173));
    m_page->SetFallbackMessage(false);
    QCOMPARE(m_page->GetExplainControl()->toPlainText(), LoadQString(152));
}

QTEST_MAIN(PhoneChkPageTest)
#include "phone_chk_page_dlg_test.moc"
