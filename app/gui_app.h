#pragma once

#include <memory>

class CWizardBaseDlg;
namespace Vireo::Platform {
class CMessageBusServer;
}

/// The program's start-up: keeps one wizard per user session, clears away a screen-sharing
/// server left by an earlier run, and runs the wizard until it closes. Nothing on the command
/// line is read.
///
/// Threads: the user-interface thread only. The bus server it owns hands every message from
/// another process to the wizard on that thread, while the wizard lives.
class CGUIApp final {
public:
    CGUIApp();
    ~CGUIApp();
    CGUIApp(const CGUIApp&) = delete;
    CGUIApp& operator=(const CGUIApp&) = delete;

    /// Runs the whole start-up and the wizard. Always false: the wizard's own loop was the
    /// program's only one, and the program ends when it returns.
    bool InitInstance();

private:
    std::unique_ptr<Vireo::Platform::CMessageBusServer> m_bus;
    CWizardBaseDlg* m_wizard = nullptr;
};
