#include "wizard_remote.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <thread>
#include <utility>

#include "describe_condition.h"
#include "platform/message_bus.h"

namespace Vireo::Test {

namespace {

using Clock = std::chrono::steady_clock;
using Platform::BusMessage;

// A wizard busy on its user-interface thread answers late; a poll must still end in time.
constexpr int kDescribeTimeoutMs = 3000;

}  // namespace

CWizardRemote::CWizardRemote(std::string busName) : m_busName(std::move(busName)) {}

std::optional<std::string> CWizardRemote::Describe() const {
    BusMessage request;
    request.message = Platform::kWmAppDescribe;
    auto reply = Platform::SendBusMessage(m_busName, request, kDescribeTimeoutMs);
    if (!reply) return std::nullopt;
    return reply->data;
}

bool CWizardRemote::Click(int controlId) const {
    BusMessage click;
    click.message = Platform::kWmCommand;
    click.wParam = std::uint64_t(controlId);
    return Platform::PostBusMessage(m_busName, click);
}

bool CWizardRemote::Type(const std::string& utf8Text) const {
    for (char32_t c : QString::fromStdString(utf8Text).toUcs4()) {
        BusMessage key;
        key.message = Platform::kWmChar;
        key.wParam = c;
        // Each post is a connection of its own, and the receiver may serve two connections in
        // either order; waiting for each character to be handled keeps the text in order.
        if (!Platform::SendBusMessage(m_busName, key, kDescribeTimeoutMs)) return false;
    }
    return true;
}

bool CWizardRemote::WaitFor(const std::vector<CDescribeCondition>& conditions,
                            std::chrono::milliseconds timeout, std::string& lastJson) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto json = Describe()) {
            lastJson = *json;
            const QJsonObject description =
                QJsonDocument::fromJson(QByteArray::fromStdString(*json)).object();
            bool all = true;
            for (const auto& c : conditions) all = all && c.Holds(description);
            if (all) return true;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

bool CWizardRemote::WaitGone(std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (!Platform::FindBusWindow(m_busName)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

}  // namespace Vireo::Test
