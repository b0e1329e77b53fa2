#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace Vireo::Test {

class CDescribeCondition;

/// Reads and presses the wizard's controls over the local message bus, the way a Windows test
/// tool reads another program's windows with SendMessage and presses them with PostMessage.
///
/// Threads: any thread, and no event loop is needed; every call blocks until done.
class CWizardRemote final {
public:
    /// The wizard's window-class name, which is its name on the bus.
    static constexpr const char* kWizardBusName = "Norvale_TeskSupport_GUIApplication";
    static constexpr std::chrono::milliseconds kPollInterval{200};

    explicit CWizardRemote(std::string busName = kWizardBusName);

    /// The wizard's description (JSON text); nothing when no wizard answers.
    std::optional<std::string> Describe() const;
    /// Posts WM_COMMAND with `controlId`; false when no wizard is on the bus.
    bool Click(int controlId) const;
    /// Delivers WM_CHAR once per character of `utf8Text`, each handled before the next is
    /// sent; false when the wizard does not take one.
    bool Type(const std::string& utf8Text) const;
    /// Polls the description until every condition holds in one of them; false on time-out.
    /// `lastJson` keeps the last description seen ("" when no wizard ever answered).
    bool WaitFor(const std::vector<CDescribeCondition>& conditions,
                 std::chrono::milliseconds timeout, std::string& lastJson) const;
    /// Polls until no wizard holds the name; false on time-out.
    bool WaitGone(std::chrono::milliseconds timeout) const;

private:
    std::string m_busName;
};

}  // namespace Vireo::Test
