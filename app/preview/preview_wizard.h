#pragma once

#include <QPixmap>
#include <QWidget>
#include <cstdint>
#include <string>

#include "pages/wizard_host.h"

class QPushButton;
class QPaintEvent;

/// A stand-in for the wizard frame, for looking at one page at a time: the frame's background
/// picture and a "次へ" button, with the page placed where the frame places it.
class CPreviewWizard final : public QWidget, public CWizardHost {
    Q_OBJECT
public:
    explicit CPreviewWizard(std::string brokerHost);
    ~CPreviewWizard() override;

    void EnableNextButton(bool enable) override;
    void FocusNextButton() override;
    std::string GetBrokerHost() const override { return m_brokerHost; }
    void OnEnvCheckResult(std::uint32_t code) override;

    /// How many environment check runs have reported.
    int EnvCheckReports() const { return m_envReports; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string m_brokerHost;
    QPixmap m_background;
    QPushButton* m_next;
    int m_envReports = 0;
};
