/*
 * Checks the access-code page's seven digit boxes and its messages. digitBoxes runs one table row
 * per case. It fills the boxes, focuses one with the caret at 0, and delivers a typed,
 * input-method, pasted or Delete input. It then compares every box's text, the focused widget,
 * whether Next is enabled and that Next was never clicked. Other tests type a whole code through
 * auto-advance, show the invalid-code message and read the terms of use from a CP932 file in the
 * current directory.
 */
#include "pages/input_key_page_dlg.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QInputMethodEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "controls/font_edit.h"
#include "controls/my_text_ctrl.h"
#include "platform/code_page.h"
#include "res/string_table.h"

using Vireo::Res::LoadQString;
#include "test_wizard.h"

namespace {

enum class Input { Type, InputMethod, Paste, Delete };

// Focus value meaning the wizard's Next button; the digit boxes use 0 to 6, so 7 is never a box
// index.
constexpr int kNextButton = 7;

}  // namespace

// Lets Input serve as a QTest data column and a QFETCH type.
Q_DECLARE_METATYPE(Input)

class InputKeyPageTest final : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void digitBoxes_data();
    void digitBoxes();
    void sevenDigitsGiveTheAccessCode();
    void invalidCodeMessageKeepsDigits();
    void termsOfUse();

private:
    QWidget* Focused() const { return QApplication::focusWidget(); }

    std::unique_ptr<CTestWizard> m_wizard;
    CInputKeyPageDlg* m_page = nullptr;
};

void InputKeyPageTest::init() {
    m_wizard = std::make_unique<CTestWizard>();
    m_page = new CInputKeyPageDlg(*m_wizard, m_wizard.get());
    m_page->Create();
    m_page->show();
    m_wizard->show();
    // Key clicks go to the active window, so each test waits until the wizard is active.
    QVERIFY(QTest::qWaitForWindowActive(m_wizard.get()));
}

void InputKeyPageTest::cleanup() {
    m_wizard.reset();
    m_page = nullptr;
    QVERIFY2(QApplication::topLevelWidgets().isEmpty(), "a window was leaked");
}

void InputKeyPageTest::digitBoxes_data() {
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<int>("box");
    QTest::addColumn<Input>("input");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<int>("focus");
    QTest::addColumn<bool>("nextEnabled");

    const QStringList empty{"", "", "", "", "", "", ""};
    const QStringList full{"1", "2", "3", "4", "5", "6", "7"};
    QTest::newRow("typing 5") << empty << 0 << Input::Type << "5"
                              << QStringList{"5", "", "", "", "", "", ""} << 1 << false;
    QTest::newRow("full-width 7 from an input method")
        << empty << 0 << Input::InputMethod << QStringLiteral("７")
        << QStringList{"7", "", "", "", "", "", ""} << 1 << false;
    // Only the first pasted character is kept: "123" leaves "1" in box 2 and moves the focus to
    // box 3.
    QTest::newRow("pasting 123 keeps the 1")
        << empty << 2 << Input::Paste << "123" << QStringList{"", "", "1", "", "", "", ""} << 3
        << false;
    // A paste holding a non-digit is rejected whole: "a5" leaves box 2 empty and keeps the focus
    // there.
    QTest::newRow("pasting a5 empties the box")
        << empty << 2 << Input::Paste << "a5" << empty << 2 << false;
    QTest::newRow("typing a letter leaves the box empty")
        << empty << 4 << Input::Type << "x" << empty << 4 << false;
    // The caret sits before the 3, yet the typed 8 replaces the digit instead of being inserted.
    QTest::newRow("typing 8 over 3 replaces it")
        << QStringList{"", "", "3", "", "", "", ""} << 2 << Input::Type << "8"
        << QStringList{"", "", "8", "", "", "", ""} << 3 << false;
    QTest::newRow("deleting a digit disables Next and keeps the focus")
        << full << 3 << Input::Delete << "" << QStringList{"1", "2", "3", "", "5", "6", "7"} << 3
        << false;
    QTest::newRow("seventh digit moves to Next")
        << QStringList{"1", "2", "3", "4", "5", "6", ""} << 6 << Input::Type << "7" << full
        << kNextButton << true;
    // A disabled button cannot take the focus; it stays in the seventh box, where the customer
    // is still typing.
    QTest::newRow("seventh digit with a gap leaves Next disabled")
        << QStringList{"1", "2", "3", "", "5", "6", ""} << 6 << Input::Type << "7"
        << QStringList{"1", "2", "3", "", "5", "6", "7"} << 6 << false;
}

void InputKeyPageTest::digitBoxes() {
    QFETCH(QStringList, before);
    QFETCH(int, box);
    QFETCH(Input, input);
    QFETCH(QString, text);
    QFETCH(QStringList, after);
    QFETCH(int, focus);
    QFETCH(bool, nextEnabled);

    // before has one entry per box, kDigits entries in all.
    for (int i = 0; i < CInputKeyPageDlg::kDigits; ++i) m_page->GetDigitBox(i)->setText(before[i]);
    CFontEdit* target = m_page->GetDigitBox(box);
    // The focus comes by tab; the compare below checks that the caret starts at 0, which the
    // typing rows rely on.
    target->setFocus(Qt::TabFocusReason);
    QCOMPARE(Focused(), target);
    QCOMPARE(target->cursorPosition(), 0);

    switch (input) {
        case Input::Type:
            QTest::keyClicks(target, text);
            break;
        case Input::InputMethod: {
            // keyClicks handles ASCII only; a full-width digit arrives as an input method commit.
            QInputMethodEvent commit;
            commit.setCommitString(text);
            QApplication::sendEvent(target, &commit);
            break;
        }
        case Input::Paste:
            QApplication::clipboard()->setText(text);
            target->paste();
            break;
        case Input::Delete:
            QTest::keyClick(target, Qt::Key_Delete);
            break;
    }

    for (int i = 0; i < CInputKeyPageDlg::kDigits; ++i)
        QCOMPARE(m_page->GetDigitBox(i)->text(), after[i]);
    QWidget* expected = focus == kNextButton ? static_cast<QWidget*>(m_wizard->NextButton())
                                             : m_page->GetDigitBox(focus);
    QCOMPARE(Focused(), expected);
    QCOMPARE(m_wizard->NextButton()->isEnabled(), nextEnabled);
    // Moving the focus to Next must not press it.
    QCOMPARE(m_wizard->NextClicks(), 0);
}

void InputKeyPageTest::sevenDigitsGiveTheAccessCode() {
    // Typing starts in box 0. Each key goes to whichever widget holds the focus, so auto-advance
    // carries each digit into the next box, and after the seventh digit the focus is on Next.
    m_page->GetDigitBox(0)->setFocus(Qt::TabFocusReason);
    // Each digit goes to whichever box holds the focus, as when the customer types.
    for (char digit = '1'; digit <= '7'; ++digit)
        QTest::keyClick(QApplication::focusWidget(), digit);
    QCOMPARE(m_page->GetAccessCode(), std::string("1234567"));
    QCOMPARE(Focused(), static_cast<QWidget*>(m_wizard->NextButton()));
    QVERIFY(m_wizard->NextButton()->isEnabled());
}

void InputKeyPageTest::invalidCodeMessageKeepsDigits() {
    // Box i gets 9 − i, so the boxes hold 9 down to 3 and the code reads "9876543".
    for (int i = 0; i < CInputKeyPageDlg::kDigits; ++i)
        m_page->GetDigitBox(i)->setText(QString::number(9 - i));
    m_page->ShowInvalidCodeMessage();
    QCOMPARE(m_page->GetMessageControl()->toPlainText(), LoadQString(121));
    QCOMPARE(TextColorOf(m_page->GetMessageControl()), QColor(255, 0, 0));
    QCOMPARE(m_page->GetAccessCode(), std::string("9876543"));
}

void InputKeyPageTest::termsOfUse() {
    // Without the file the placeholder is shown.
    QCOMPARE(m_page->GetTermsControl()->toPlainText(), LoadQString(127));

    // With it, its CP932 text is shown decoded.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString terms = QStringLiteral("第1条 利用規約\n本ソフトウェアは…\n");
    QFile file(dir.filePath(QStringLiteral("termsofuse.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The file holds CP932 bytes, not UTF-8, so the compare below proves that the page decodes
    // that encoding.
    const std::string bytes = Vireo::Platform::Utf8ToCp932(terms.toStdString());
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
    file.close();
    const QString previous = QDir::currentPath();
    // The page reads termsofuse.txt from the current directory during Create. The directory is
    // therefore changed only around that call and restored before the text compare.
    QVERIFY(QDir::setCurrent(dir.path()));
    CInputKeyPageDlg page(*m_wizard, m_wizard.get());
    page.Create();
    QVERIFY(QDir::setCurrent(previous));
    QCOMPARE(page.GetTermsControl()->toPlainText(), terms);
}

QTEST_MAIN(InputKeyPageTest)
#include "input_key_page_dlg_test.moc"
