#pragma once

#include <QDialog>
#include <string>

class QLineEdit;

/// Asks for the user name and password of an HTTP proxy that answered 407, for the one request
/// that met it. The password is never shown and is wiped from the field when the dialog goes.
///
/// Threads: user-interface thread only.
class CCredentialDlg final : public QDialog {
    Q_OBJECT
public:
    /// `proxy` names the proxy ("host:port") in the question.
    explicit CCredentialDlg(const std::string& proxy, QWidget* parent = nullptr);
    ~CCredentialDlg() override;

    /// Runs the dialog; true with both fields filled in when the customer chose OK.
    bool Ask(std::string& user, std::string& password);

    QLineEdit* GetUserControl() const { return m_user; }
    QLineEdit* GetPasswordControl() const { return m_password; }

private:
    QLineEdit* m_user;
    QLineEdit* m_password;
};
