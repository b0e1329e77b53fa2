/*
 * Tests the condition parser against a fixed description, CWizardRemote against an in-process bus
 * server listening under the wizard's name, and the command-line tool's exit statuses by running
 * it as a child process. The fixture gives the suite a private XDG_RUNTIME_DIR and one
 * QCoreApplication. The server's handler runs on the test thread's event loop, so WhileServing
 * runs each blocking remote call on another thread while this thread processes events.
 */
#include "wizard_remote.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <future>
#include <vector>

#include "describe_condition.h"
#include "platform/message_bus.h"

namespace Vireo::Test {
namespace {

using namespace std::chrono_literals;
using Platform::BusMessage;
using Platform::BusReply;
using Platform::CMessageBusServer;

// Every test talks on a bus of its own, never the bus of a wizard running on this machine.
class WizardRemoteTest : public ::testing::Test {
protected:
    // Static locals keep the application and the runtime directory alive for the whole process;
    // child processes started later inherit the changed XDG_RUNTIME_DIR, so they see only the
    // test's own bus.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "wizard_remote_test";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
        static QTemporaryDir runtime;
        ASSERT_TRUE(runtime.isValid());
        ::setenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit().constData(), 1);
    }

    /// Runs `work` on another thread while this one serves the bus; its result.
    template <class F>
    auto WhileServing(F work) {
        // launch::async forces a separate thread; a deferred task would run inside get() on this
        // thread, and the bus would never be served.
        auto result = std::async(std::launch::async, work);
        // Processes events for up to 20 ms per round until the work is done.
        while (result.wait_for(0ms) != std::future_status::ready)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return result.get();
    }
};

TEST(DescribeConditionTest, ComparesMembersAsText) {
    const QJsonObject description =
        QJsonDocument::fromJson(R"({"page": "inputkey", "sharingBar": false, "counter": "3 / 6",
            "errorText": "", "title": "a=b", "count": 3, "ratio": 0.5,
            "screen": [1280, 800], "buttons": {"1043": {"visible": true}}})")
            .object();
    struct Case {
        const char* condition;
        bool holds;
    } const cases[] = {
        {"page=inputkey", true},     {"page=envchk", false},
        {"page!=envchk", true},      {"page!=inputkey", false},
        {"sharingBar=false", true},  {"sharingBar=true", false},
        {"sharingBar=0", false},     {"counter=3 / 6", true},
        {"counter=3/6", false},      {"errorText=", true},
        {"title=a=b", true},         {"count=3", true},
        {"count=3.0", false},        {"ratio=0.5", true},
        {"screen=[1280,800]", true}, {"buttons={\"1043\":{\"visible\":true}}", true},
        {"missing=", false},         {"missing!=x", false},
    };
    // Every case must parse; the cases differ only in their result against the description.
    for (const auto& c : cases) {
        auto condition = CDescribeCondition::Parse(c.condition);
        ASSERT_TRUE(condition) << c.condition;
        EXPECT_EQ(condition->Holds(description), c.holds) << c.condition;
    }
    // Text with no '=', an empty key before "=" or "!=", and empty text are all rejected.
    for (const char* bad : {"page", "=inputkey", "!=inputkey", ""})
        EXPECT_FALSE(CDescribeCondition::Parse(bad)) << "'" << bad << "'";
}

TEST_F(WizardRemoteTest, WaitsForTheStateThenClicksAndTypesInOrder) {
    // Counts describe requests to decide when the page turns.
    std::atomic<int> describes{0};
    // Written by the handler, which runs on this thread only.
    std::vector<BusMessage> received;
    CMessageBusServer wizard;
    ASSERT_EQ(wizard.Listen(CWizardRemote::kWizardBusName,
                            [&](const BusMessage& m) {
                                BusReply reply;
                                if (m.message == Platform::kWmAppDescribe) {
                                    // The page turns only after a few polls, so a wait that
                                    // gives up after the first answer fails here.
                                    const bool turned = ++describes >= 4;
                                    reply.data = turned ? R"({"page":"inputkey","counter":"3 / 6"})"
                                                        : R"({"page":"envchk","counter":"2 / 6"})";
                                } else {
                                    // Only commands and characters are kept, in arrival order.
                                    received.push_back(m);
                                }
                                return reply;
                            }),
              CMessageBusServer::ListenResult::kListening);

    const CWizardRemote remote;
    std::string last;
    const auto page = *CDescribeCondition::Parse("page=inputkey");
    const auto counter = *CDescribeCondition::Parse("counter=3 / 6");
    EXPECT_TRUE(WhileServing([&] { return remote.WaitFor({page, counter}, 20s, last); }));
    EXPECT_GE(describes.load(), 4);
    EXPECT_NE(last.find("inputkey"), std::string::npos);

    // One posted click and three sent characters; "ア" is a single character of three UTF-8 bytes
    // and arrives as one message carrying code point 0x30A2.
    EXPECT_TRUE(WhileServing([&] { return remote.Click(1043) && remote.Type("12ア"); }));
    // A post returns before it is handled: serve until all four have arrived.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (received.size() < 4 && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Clicks and characters are split because the posted click may arrive before or after the
    // characters; only the characters' order is checked.
    std::vector<std::uint64_t> clicks, typed;
    for (const auto& m : received)
        (m.message == Platform::kWmCommand ? clicks : typed).push_back(m.wParam);
    EXPECT_EQ(clicks, std::vector<std::uint64_t>{1043});
    EXPECT_EQ(typed, (std::vector<std::uint64_t>{'1', '2', 0x30A2}));

    // A state that never comes: the wait ends in its time and keeps the last description.
    const auto never = *CDescribeCondition::Parse("sharingBar=true");
    last.clear();
    EXPECT_FALSE(WhileServing([&] { return remote.WaitFor({never}, 1s, last); }));
    // The handler keeps answering with the turned page, so the last description still holds
    // inputkey.
    EXPECT_NE(last.find("inputkey"), std::string::npos);

    // Once the server closes, the name is free, so WaitGone succeeds and both describe and click
    // report that no wizard is there.
    wizard.Close();
    EXPECT_TRUE(WhileServing([&] { return remote.WaitGone(10s); }));
    EXPECT_FALSE(remote.Describe());
    EXPECT_FALSE(remote.Click(1));
}

// Runs the built tool in the suite's private runtime directory, where no wizard listens: usage
// errors give 2, commands that need a wizard give 1, and waiting for it to be gone succeeds at
// once.
TEST_F(WizardRemoteTest, ExitStatusTellsUsageFromFailure) {
    struct Case {
        QStringList args;
        int status;
    } const cases[] = {
        {{}, 2},
        {{"wait"}, 2},
        {{"wait", "--gone", "page=inputkey"}, 2},
        {{"wait", "page"}, 2},
        {{"wait", "page=inputkey", "--timeout", "0"}, 2},
        {{"wait", "page=inputkey", "--timeout"}, 2},
        {{"click", "OK"}, 2},
        {{"type"}, 2},
        {{"describe", "extra"}, 2},
        {{"describe"}, 1},
        {{"click", "1"}, 1},
        {{"type", "1234567"}, 1},
        {{"wait", "page=inputkey", "--timeout", "0.5"}, 1},
        {{"wait", "--gone", "--timeout", "5"}, 0},
    };
    for (const auto& c : cases) {
        QProcess remote;
        remote.start(VIREO_WIZARD_REMOTE_PATH, c.args);
        ASSERT_TRUE(remote.waitForFinished(30000)) << c.args.join(' ').toStdString();
        EXPECT_EQ(remote.exitStatus(), QProcess::NormalExit) << c.args.join(' ').toStdString();
        EXPECT_EQ(remote.exitCode(), c.status) << c.args.join(' ').toStdString();
    }
}

}  // namespace
}  // namespace Vireo::Test
