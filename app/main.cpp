// VireoTouch: the remote-support wizard.
#include <QApplication>
#include <cstdlib>

#include "gui_app.h"
#include "wizard_base_dlg.h"

int main(int argc, char* argv[]) {
    // No argument changes anything, Qt's own options included: the toolkit sees the program's
    // name only.
    int toolkitArgc = argc > 0 ? 1 : 0;
    QApplication application(toolkitArgc, argv);
    CGUIApp app;
    app.InitInstance();
    // An update check still waiting on the network holds nothing that needs saving; ending
    // the process at once keeps its thread from running into the program's teardown.
    if (CWizardBaseDlg::UpdateChecksRunning() > 0) std::_Exit(0);
    return 0;
}
