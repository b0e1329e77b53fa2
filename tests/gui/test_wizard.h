#pragma once

#include <QDialog>
#include <cstdint>
#include <string>
#include <vector>

#include "pages/wizard_host.h"

class QPushButton;
class QTextEdit;
class QColor;

/// A stand-in for the wizard frame: a dialog with a default "次へ" button that counts its
/// clicks, and a record of what the pages asked of the wizard.
class CTestWizard final : public QDialog, public CWizardHost {
    Q_OBJECT
public:
    explicit CTestWizard(std::string brokerHost = "broker.invalid");
    ~CTestWizard() override;

    void EnableNextButton(bool enable) override;
    void FocusNextButton() override;
    std::string GetBrokerHost() const override { return m_brokerHost; }
    void OnEnvCheckResult(std::uint32_t code) override;

    QPushButton* NextButton() const { return m_next; }
    int NextClicks() const { return m_nextClicks; }
    const std::vector<std::uint32_t>& EnvCheckResults() const { return m_envResults; }

private:
    std::string m_brokerHost;
    QPushButton* m_next;
    int m_nextClicks = 0;
    std::vector<std::uint32_t> m_envResults;
};

/// The colour of a text control's first character, as the customer sees it.
QColor TextColorOf(const QTextEdit* text);
