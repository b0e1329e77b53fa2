// Enter and Escape on every page and on the log dialog: they reach the focused control as
// ordinary keys and neither close the window nor press a default button.
#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <functional>
#include <memory>

#include "controls/font_edit.h"
#include "controls/my_text_ctrl.h"
#include "pages/env_chk_page_dlg.h"
#include "pages/input_key_page_dlg.h"
#include "pages/log_dlg.h"
#include "pages/phone_chk_page_dlg.h"
#include "pages/progress_page_dlg.h"
#include "test_wizard.h"

namespace {

/// Makes one page inside `wizard` and returns it with the control that gets the focus.
using PageMaker = std::function<std::pair<CMyDialog*, QWidget*>(CTestWizard& wizard)>;

}  // namespace

// Registers PageMaker with Qt's type system so it can be a data column read back with QFETCH.
Q_DECLARE_METATYPE(PageMaker)

class PageKeysTest final : public QObject {
    Q_OBJECT
private slots:
    void cleanup();
    void enterAndEscape_data();
    void enterAndEscape();
};

// Runs after every row; the page is a child of the wizard, so destroying the wizard must leave no
// top-level window.
void PageKeysTest::cleanup() {
    QVERIFY2(QApplication::topLevelWidgets().isEmpty(), "a window was leaked");
}

// Five windows times three keys give fifteen rows, each named after the window and the key.
void PageKeysTest::enterAndEscape_data() {
    QTest::addColumn<PageMaker>("make");
    QTest::addColumn<int>("key");

    const std::pair<const char*, PageMaker> pages[] = {
        {"environment check",
         [](CTestWizard& wizard) -> std::pair<CMyDialog*, QWidget*> {
             // Each maker parents the page to the wizard and calls Create before asking for the
             // control, so the control exists when returned.
             auto* page = new CEnvChkPageDlg(wizard, &wizard);
             page->Create();
             return {page, page->GetRowStatusControl(0)};
         }},
        {"access code",
         [](CTestWizard& wizard) -> std::pair<CMyDialog*, QWidget*> {
             auto* page = new CInputKeyPageDlg(wizard, &wizard);
             page->Create();
             return {page, page->GetDigitBox(3)};
         }},
        {"phone",
         [](CTestWizard& wizard) -> std::pair<CMyDialog*, QWidget*> {
             auto* page = new CPhoneChkPageDlg(&wizard);
             page->Create();
             return {page, page->GetExplainControl()};
         }},
        {"progress",
         [](CTestWizard& wizard) -> std::pair<CMyDialog*, QWidget*> {
             auto* page = new CProgressPageDlg(&wizard);
             page->Create();
             return {page, page->GetMainControl()};
         }},
        {"log dialog",
         [](CTestWizard& wizard) -> std::pair<CMyDialog*, QWidget*> {
             auto* dialog = new CLogDlg(&wizard);
             dialog->Create();
             return {dialog, dialog->GetLogControl()};
         }},
    };
    for (const auto& [name, make] : pages) {
        QTest::addRow("%s, Enter", name) << make << int(Qt::Key_Return);
        QTest::addRow("%s, keypad Enter", name) << make << int(Qt::Key_Enter);
        QTest::addRow("%s, Escape", name) << make << int(Qt::Key_Escape);
    }
}

void PageKeysTest::enterAndEscape() {
    QFETCH(PageMaker, make);
    QFETCH(int, key);

    auto wizard = std::make_unique<CTestWizard>();
    const auto [page, focus] = make(*wizard);
    // With Next enabled and default, an Enter that reached a default button would show up in
    // NextClicks.
    wizard->EnableNextButton(true);
    wizard->show();
    page->show();
    // A page that is its own window becomes active itself; otherwise the wizard holding it is what
    // becomes active.
    QVERIFY(
        QTest::qWaitForWindowActive(page->isWindow() ? static_cast<QWidget*>(page) : wizard.get()));
    focus->setFocus(Qt::OtherFocusReason);
    // Confirms the focus landed, so the key really goes to the chosen control.
    QCOMPARE(QApplication::focusWidget(), focus);

    QTest::keyClick(focus, static_cast<Qt::Key>(key));
    QVERIFY(page->isVisible());
    QVERIFY(wizard->isVisible());
    // result() stays 0 unless the dialog was accepted; a reject would also hide the page, which
    // the visibility check catches.
    QCOMPARE(page->result(), 0);
    QCOMPARE(wizard->NextClicks(), 0);
}

QTEST_MAIN(PageKeysTest)
#include "page_keys_test.moc"
