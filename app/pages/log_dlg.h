#pragma once

#include <string>

#include "pages/my_dialog.h"

class CBitmapButton;
class CMyTextCtrl;
class QAbstractButton;
class QCloseEvent;

/// The diagnostics log: the error that stopped the wizard as heading, the network configuration
/// (`ip addr show`) and the sockets listening on the screen-sharing port (from `netstat -an`, or
/// `ss -an` where netstat is missing), collected afresh on every showing.
///
/// Threads: user-interface thread only; ShowDiagnostics blocks it while the two commands run.
/// Ownership: the wizard owns the dialog and is its parent; closing it in any way enables the
/// wizard again. The wizard disables itself while the dialog shows; unlike an owned popup of the
/// Windows design, a Qt window inherits that from its parent, so the dialog refuses to be
/// disabled by its parent (it would otherwise be a window that nothing can close).
class CLogDlg final : public CMyDialog {
    Q_OBJECT
public:
    explicit CLogDlg(QWidget* parent = nullptr);
    ~CLogDlg() override;

    /// Sets the heading and collects the log into the log control.
    void ShowDiagnostics(const std::string& heading);

    /// The log text shown, as UTF-8 with CRLF line ends.
    std::string GetLogText() const;

    CMyTextCtrl* GetHeadingControl() const { return m_txtHeading; }
    CMyTextCtrl* GetLogControl() const { return m_txtLog; }
    QAbstractButton* GetCloseButton() const;

    /// CRLF and bare CR or LF line ends all become CRLF, without stray characters.
    static std::string NormalizeLineEnds(const std::string& text);
    /// "\r\nResult of netstat -an" followed by every line of `output` that holds `portText`
    /// and "LISTEN" (which also matches "LISTENING"), each on its own line, in their order.
    static std::string FilterListeners(const std::string& output,
                                       const std::string& portText = ":5900 ");

public slots:
    void accept() override;
    void reject() override;

protected:
    bool OnInitDialog() override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void EnableOwner();

    CMyTextCtrl* m_txtHeading;
    CMyTextCtrl* m_txtLog;
    CBitmapButton* m_btnClose;
};
