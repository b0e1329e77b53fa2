#pragma once

#include <cstdint>
#include <string>

/// What the pages may ask of the wizard frame that holds them. The wizard (CWizardBaseDlg)
/// implements it; a page gets it at construction and calls it on the user-interface thread only,
/// never from a worker.
class CWizardHost {
public:
    virtual ~CWizardHost() = default;

    /// Enables or disables the frame's "次へ" button.
    virtual void EnableNextButton(bool enable) = 0;
    /// Gives the keyboard focus to the frame's "次へ" button.
    virtual void FocusNextButton() = 0;
    /// The host part of the local configuration's BrokerURI (CVersionFile::GetBrokerHost).
    virtual std::string GetBrokerHost() const = 0;
    /// The environment checks ended with `code` (0: all passed; else the first failure's code).
    virtual void OnEnvCheckResult(std::uint32_t code) = 0;
};
