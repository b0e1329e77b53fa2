/*
 * Builds a modal form for proxy credentials: a question naming the proxy, a user field, a masked
 * password field and OK and Cancel buttons wired to accept and reject. Ask runs the dialog and
 * copies both fields out only when it was accepted.
 */
#include "pages/credential_dlg.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "res/string_table.h"

CCredentialDlg::CCredentialDlg(const std::string& proxy, QWidget* parent)
    : QDialog(parent), m_user(new QLineEdit(this)), m_password(new QLineEdit(this)) {
    setWindowTitle(Vireo::Res::LoadQString(117));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(
        QStringLiteral(
            "プロキシサーバー %1 の認証が必要です。\nユーザー名とパスワードを入力してください。")
            .arg(QString::fromStdString(proxy)),
        this));
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("ユーザー名"), m_user);
    m_password->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("パスワード"), m_password);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("キャンセル"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

CCredentialDlg::~CCredentialDlg() {
    // The field's text is the only other copy of the password.
    m_password->setText(QString(m_password->text().size(), QChar(u'*')));
    m_password->clear();
}

bool CCredentialDlg::Ask(std::string& user, std::string& password) {
    // Cancel or closing the window returns false and leaves both output strings as they were.
    if (exec() != QDialog::Accepted) return false;
    user = m_user->text().toStdString();
    // Both fields are handed back as UTF-8.
    password = m_password->text().toStdString();
    return true;
}
