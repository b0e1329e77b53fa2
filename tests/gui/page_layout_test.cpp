// Every text on the pages and the log dialog fits its control, in every state the wizard puts
// them in: nothing is cut off at the bottom or the right (the fault the substitute Japanese
// font's taller lines caused), and each picture is shown whole.
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QTest>
#include <functional>
#include <memory>

#include "controls/image_static.h"
#include "controls/my_text_ctrl.h"
#include "pages/env_chk_page_dlg.h"
#include "pages/input_key_page_dlg.h"
#include "pages/log_dlg.h"
#include "pages/my_dialog.h"
#include "pages/phone_chk_page_dlg.h"
#include "pages/progress_page_dlg.h"
#include "res/string_table.h"
#include "test_wizard.h"

namespace {

/// Makes one window inside `wizard`, in one of its states; null if it never got there.
using StateMaker = std::function<CMyDialog*(CTestWizard& wizard)>;

// Passes the extra arguments and then the wizard's address as the last constructor argument, then
// calls Create so the controls exist; MakePage<CEnvChkPageDlg>(w, w) builds CEnvChkPageDlg(w, &w).
template <typename Page, typename... Args>
Page* MakePage(CTestWizard& wizard, Args&&... args) {
    auto* page = new Page(std::forward<Args>(args)..., &wizard);
    page->Create();
    return page;
}

}  // namespace

// Registers StateMaker so it can be stored in a data column and fetched with QFETCH.
Q_DECLARE_METATYPE(StateMaker)

class PageLayoutTest final : public QObject {
    Q_OBJECT
private slots:
    void cleanup();
    void textsFit_data();
    void textsFit();
};

// Runs after each row; the wizard owns the window made in it, so nothing should remain once the
// wizard is gone.
void PageLayoutTest::cleanup() {
    QVERIFY2(QApplication::topLevelWidgets().isEmpty(), "a window was leaked");
}

// Fifteen rows, one per state a window can be put in, including each error text and the longest
// animated status, since every text has its own length to fit.
void PageLayoutTest::textsFit_data() {
    QTest::addColumn<StateMaker>("make");
    QTest::newRow("environment check")
        << StateMaker([](CTestWizard& w) -> CMyDialog* { return MakePage<CEnvChkPageDlg>(w, w); });
    QTest::newRow("access code") << StateMaker(
        [](CTestWizard& w) -> CMyDialog* { return MakePage<CInputKeyPageDlg>(w, w); });
    QTest::newRow("access code rejected") << StateMaker([](CTestWizard& w) -> CMyDialog* {
        auto* page = MakePage<CInputKeyPageDlg>(w, w);
        page->ShowInvalidCodeMessage();
        return page;
    });
    // Both fallback explanations are checked, as each flag value shows a different text.
    for (const bool systemError : {false, true}) {
        QTest::addRow("phone, system error %d", systemError)
            << StateMaker([systemError](CTestWizard& w) -> CMyDialog* {
                   auto* page = MakePage<CPhoneChkPageDlg>(w);
                   page->SetFallbackMessage(systemError);
                   // Sample numbers give the number lines a realistic length to fit.
                   page->SetSupportTel("0120-000-000");
                   page->SetSupportMobileTel("03-0000-0000");
                   return page;
               });
    }
    // Pairs of main and status string ids handed to ShowProgress.
    const std::pair<int, int> progress[] = {{181, 178}, {140, 142}, {144, 145}};
    for (const auto& [main, status] : progress) {
        QTest::addRow("progress %d", main) << StateMaker([main, status](CTestWizard& w) {
            auto* page = MakePage<CProgressPageDlg>(w);
            page->ShowProgress(main, status);
            return static_cast<CMyDialog*>(page);
        });
    }
    QTest::newRow("progress 181 with three dots") << StateMaker([](CTestWizard& w) {
        auto* page = MakePage<CProgressPageDlg>(w);
        page->ShowProgress(181, 178);
        // The bare status with three dots after it is the widest text the animation reaches.
        const QString longest = Vireo::Res::LoadQString(178) + QString(3, QChar(u'・'));
        // Waits up to 20 s for that text, then stops the timer so it is still there when measured;
        // if it never appears, null is returned and textsFit fails with its own message.
        const bool shown = QTest::qWaitFor(
            [&] { return page->GetStatusControl()->toPlainText() == longest; }, 20000);
        page->StopProgressTimer();
        return shown ? static_cast<CMyDialog*>(page) : nullptr;
    });
    // Each index selects exactly one of the three error displays.
    for (int error = 0; error < 3; ++error) {
        QTest::addRow("progress error %d", error) << StateMaker([error](CTestWizard& w) {
            auto* page = MakePage<CProgressPageDlg>(w);
            if (error == 0) page->ShowUpdateCheckError();
            if (error == 1) page->ShowConnectError();
            if (error == 2) page->ShowShareError();
            return static_cast<CMyDialog*>(page);
        });
    }
    for (const unsigned heading : {171u, 174u, 175u}) {
        QTest::addRow("log dialog, heading %u", heading)
            << StateMaker([heading](CTestWizard& w) -> CMyDialog* {
                   auto* dialog = MakePage<CLogDlg>(w);
                   // The heading box is given each of three texts in turn, so it must fit all of
                   // them.
                   dialog->GetHeadingControl()->SetText(Vireo::Res::LoadQString(heading));
                   return dialog;
               });
    }
}

void PageLayoutTest::textsFit() {
    QFETCH(StateMaker, make);
    auto wizard = std::make_unique<CTestWizard>();
    CMyDialog* page = make(*wizard);
    QVERIFY2(page, "the window never reached the state");
    wizard->show();
    page->show();
    // Waiting until the window is exposed lets layouts settle before any size is read.
    QVERIFY(QTest::qWaitForWindowExposed(page));

    for (const CMyTextCtrl* text : page->findChildren<CMyTextCtrl*>()) {
        // Scrolling texts (terms of use, the log) are allowed to be longer than their box.
        if (text->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff) continue;
        // documentSize is the room the laid-out text takes; the viewport is the room the control
        // gives it.
        const QSizeF needed = text->document()->documentLayout()->documentSize();
        const QSize room = text->viewport()->size();
        // One pixel of slack: the space below a last line is leading, not letters.
        QVERIFY2(needed.height() <= room.height() + 1 && needed.width() <= room.width() + 1,
                 qPrintable(QStringLiteral("\"%1\" needs %2 x %3 px, has %4 x %5")
                                .arg(text->toPlainText())
                                .arg(needed.width())
                                .arg(needed.height())
                                .arg(room.width())
                                .arg(room.height())));
    }
    for (const CImageStatic* picture : page->findChildren<CImageStatic*>()) {
        // Hidden pictures and controls with no image are skipped; the rest must be at least as
        // large as their image in both directions.
        if (!picture->isVisible() || !picture->HasImage()) continue;
        QVERIFY2(picture->width() >= picture->Image().width() &&
                     picture->height() >= picture->Image().height(),
                 "a picture is cut off by its control");
    }
}

QTEST_MAIN(PageLayoutTest)
#include "page_layout_test.moc"
