// VireoTouch: the remote-support wizard.
#include <QApplication>

#include "gui_app.h"

int main(int argc, char* argv[]) {
    // No argument changes anything, Qt's own options included: the toolkit sees the program's
    // name only.
    int toolkitArgc = argc > 0 ? 1 : 0;
    QApplication application(toolkitArgc, argv);
    CGUIApp app;
    app.InitInstance();
    return 0;
}
