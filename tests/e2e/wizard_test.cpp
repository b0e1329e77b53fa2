// Whole wizard runs under Xvfb with the real programs: qxbroker, vireo-operator, VireoTouch,
// VireoTouchVNC, x11vnc and an RFB viewer as the operator's. The wizard is read and clicked over
// the bus, the code is typed on the X keyboard.
#include <gtest/gtest.h>
#include <signal.h>

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPoint>
#include <QString>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "console_process.h"
#include "res/string_table.h"
#include "server_process.h"
#include "wizard_session.h"

namespace {

using namespace std::chrono_literals;

constexpr unsigned kNext = 1043;
constexpr unsigned kLog = 1057;
constexpr unsigned kRetry = 1058;
constexpr unsigned kEndSharing = 1082;
constexpr unsigned kOk = 1;
constexpr unsigned kCancel = 2;
// What the screen-sharing server posts when the operator's viewer leaves.
constexpr std::uint32_t kSharingEnded = 0x0400 + 6;
constexpr unsigned kFrameButtons[] = {1043, 1044, 1057, 1058, 1082};

QString Text(unsigned id) { return Vireo::Res::LoadQString(id); }

std::string Str(const QJsonObject& d, const char* key) { return d[key].toString().toStdString(); }

QJsonObject Button(const QJsonObject& d, unsigned id) {
    return d["buttons"].toObject()[QString::number(id)].toObject();
}
bool Visible(const QJsonObject& d, unsigned id) { return Button(d, id)["visible"].toBool(); }
bool Enabled(const QJsonObject& d, unsigned id) { return Button(d, id)["enabled"].toBool(); }

/// How often string `id` appears in the log of message boxes.
int Shown(const QJsonObject& d, unsigned id) {
    int count = 0;
    for (const auto& entry : d["messageBoxLog"].toArray()) count += entry.toString() == Text(id);
    return count;
}

bool OnPage(const QJsonObject& d, const char* page, unsigned title) {
    return Str(d, "page") == page && d["titleVisible"].toBool() &&
           d["title"].toString() == Text(title);
}

std::string Compact(const QJsonObject& d) {
    return QJsonDocument(d).toJson(QJsonDocument::Compact).toStdString();
}

bool PollUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = WizardSession::Clock::now() + limit;
    while (!done()) {
        if (WizardSession::Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

class WizardTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string failure = m_session.Prepare();
        ASSERT_TRUE(failure.empty()) << failure;
    }

    /// The operator's code, the wizard started and through the environment check.
    void ReachAccessCode() {
        ASSERT_TRUE(m_session.StartOperator());
        ASSERT_GT(m_session.StartWizard(), 0);
        // An error on the way (port 5900 taken by someone else, say) ends the wait at once.
        ASSERT_TRUE(m_session.WaitFor(
            [this](const QJsonObject& d) {
                return Watch(d) && (OnPage(d, "inputkey", 105) || d["error"].toBool());
            },
            "the access-code page", 120s));
        const QJsonObject d = m_session.Describe();
        ASSERT_FALSE(d["error"].toBool())
            << "error on the way to the access-code page: " << Str(d, "errorText") << "\n"
            << Compact(d);
    }

    /// Types `code` on the keyboard and presses "次へ" once the page accepts it.
    void EnterCode(const std::string& code) {
        ASSERT_TRUE(m_session.TypeCode(code)) << m_session.ReadText("xdotool.log");
        ASSERT_TRUE(m_session.WaitFor(
            [&](const QJsonObject& d) {
                return Watch(d) && Str(d, "codeDigits") == code && Enabled(d, kNext);
            },
            "the typed code " + code + " with 次へ enabled"));
        ASSERT_TRUE(m_session.Click(kNext));
    }

    /// From the start to the sharing bar, with a viewer that stays on the operator's port.
    void ReachSharingBar() {
        ASSERT_NO_FATAL_FAILURE(ReachAccessCode());
        ASSERT_NO_FATAL_FAILURE(ShareFromCodePage());
    }

    /// From the access-code page to the sharing bar.
    void ShareFromCodePage() {
        {
            // Joining takes the broker well under a second; holding the broker still keeps the
            // connecting step (4 / 6) on the screen until it has been checked and pictured.
            const pid_t broker = m_session.Broker().Pid();
            ::kill(broker, SIGSTOP);
            struct Resume {
                pid_t pid;
                ~Resume() { ::kill(pid, SIGCONT); }
            } resume{broker};
            ASSERT_NO_FATAL_FAILURE(EnterCode(m_session.Code()));
            ASSERT_TRUE(m_session.WaitFor(
                [this](const QJsonObject& d) {
                    return Watch(d) && OnPage(d, "progress", 109) && Str(d, "counter") == "4 / 6" &&
                           d["counterVisible"].toBool() && !Visible(d, kNext);
                },
                "the connecting page, 4 / 6"));
        }
        ASSERT_NO_FATAL_FAILURE(WaitSharingStart());
        ASSERT_TRUE(m_session.StartViewer());
        ASSERT_TRUE(m_session.WaitFor(
            [this](const QJsonObject& d) { return Watch(d) && d["sharingBar"].toBool(); },
            "the sharing bar"));
    }

    /// The sharing start page (5 / 6), the customer joined on the operator's side.
    void WaitSharingStart() {
        ASSERT_TRUE(m_session.WaitFor(
            [this](const QJsonObject& d) {
                return Watch(d) && OnPage(d, "progress", 111) && Str(d, "counter") == "5 / 6";
            },
            "the sharing start page"));
        ASSERT_TRUE(m_session.Operator().WaitForLine("The customer has joined", 60s))
            << m_session.Operator().Output();
    }

    /// The Sharing failed state: the sharing start page with text 175, 再試行 and 次へ, no box.
    void ExpectSharingFailed(const std::string& when) {
        ASSERT_TRUE(m_session.WaitFor(
            [](const QJsonObject& d) {
                return d["error"].toBool() && d["errorText"].toString() == Text(175) &&
                       Visible(d, kRetry);
            },
            "text 175 " + when));
        const QJsonObject d = m_session.Describe();
        EXPECT_TRUE(OnPage(d, "progress", 111)) << when << ": " << Compact(d);
        EXPECT_TRUE(Visible(d, kNext) && Enabled(d, kNext) && Visible(d, kLog))
            << when << ": " << Compact(d);
        EXPECT_FALSE(d["systemError"].toBool()) << when << ": " << Compact(d);
        EXPECT_EQ(Str(d, "messageBox"), "") << when << ": " << Compact(d);
        EXPECT_TRUE(d["messageBoxLog"].toArray().isEmpty()) << when << ": " << Compact(d);
    }

    /// Drags the window by (60, 40) from `grip` (relative to its top-left corner) and expects
    /// it to follow.
    void ExpectDragMoves(const QPoint& grip, const std::string& where) {
        const QJsonArray before = m_session.Describe()["geometry"].toArray();
        ASSERT_EQ(before.size(), 4) << where;
        const int x = before[0].toInt();
        const int y = before[1].toInt();
        ASSERT_TRUE(m_session.Drag(x + grip.x(), y + grip.y(), 60, 40))
            << m_session.ReadText("xdotool.log");
        const bool moved = m_session.WaitFor(
            [&](const QJsonObject& d) {
                const QJsonArray g = d["geometry"].toArray();
                return g.size() == 4 && std::abs(g[0].toInt() - (x + 60)) <= 4 &&
                       std::abs(g[1].toInt() - (y + 40)) <= 4;
            },
            "the window dragged by (60, 40) " + where, 20s);
        EXPECT_TRUE(moved) << "from " << x << "," << y;
    }

    /// With shots on, saves a screenshot the first time each state (page, title, counter, open
    /// message box) is seen; always true, so it can lead a predicate.
    bool Watch(const QJsonObject& d) {
        if (m_shotPrefix.empty()) return true;
        const std::string state = Str(d, "page") + "|" + Str(d, "title") + "|" + Str(d, "counter") +
                                  "|" + Str(d, "messageBox") + "|" +
                                  (d["sharingBar"].toBool() ? "bar" : "");
        if (m_states.insert(state).second) {
            m_session.Screenshot(m_shotPrefix + "-" + std::to_string(m_states.size()) + "-" +
                                 (d["sharingBar"].toBool() ? std::string("bar") : Str(d, "page")));
        }
        return true;
    }

    /// A wrong code that differs from the operator's in every box, so typing the right one
    /// over it shows which boxes took the new digit.
    std::string WrongCode() const {
        std::string wrong = m_session.Code();
        for (char& c : wrong) c = char('0' + (c - '0' + 1) % 10);
        return wrong;
    }

    /// The version file names a broker port where nothing listens; the local file keeps the
    /// live broker, so the environment check passes and only the connection fails.
    void ReachConnectionFailed(std::uint16_t closedPort) {
        m_session.WriteVersionFile(WizardSession::kLocalVersion,
                                   "qxs://127.0.0.1:" + std::to_string(closedPort));
        ASSERT_NO_FATAL_FAILURE(ReachAccessCode());
        ASSERT_NO_FATAL_FAILURE(EnterCode(m_session.Code()));
        ASSERT_TRUE(m_session.WaitFor(
            [](const QJsonObject& d) {
                return d["error"].toBool() && d["errorText"].toString() == Text(171);
            },
            "text 171 after the failed connection"));
        const QJsonObject d = m_session.Describe();
        EXPECT_TRUE(OnPage(d, "progress", 109)) << Compact(d);
        EXPECT_TRUE(Visible(d, kRetry) && Visible(d, kNext) && Enabled(d, kNext)) << Compact(d);
        EXPECT_TRUE(Visible(d, kLog)) << Compact(d);
        m_session.Screenshot("connection-failed");
    }

    WizardSession m_session;
    std::string m_shotPrefix;
    std::set<std::string> m_states;
};

TEST_F(WizardTest, HappyPathFromUpdateCheckToTheCustomerEndingTheShare) {
    m_shotPrefix = "happy";
    ASSERT_NO_FATAL_FAILURE(ReachSharingBar());

    // Only "共有終了", at the top centre of the screen.
    QJsonObject d = m_session.Describe();
    for (const unsigned id : kFrameButtons)
        EXPECT_EQ(Visible(d, id), id == kEndSharing) << "button " << id << ": " << Compact(d);
    EXPECT_TRUE(Enabled(d, kEndSharing));
    const QJsonArray geometry = d["geometry"].toArray();
    const QJsonArray screen = d["screen"].toArray();
    ASSERT_EQ(geometry.size(), 4) << Compact(d);
    ASSERT_EQ(screen.size(), 2) << Compact(d);
    EXPECT_LE(geometry[1].toInt(), 4) << "the bar is not at the top: " << Compact(d);
    EXPECT_GE(geometry[1].toInt(), -20) << Compact(d);
    const int centre = geometry[0].toInt() + geometry[2].toInt() / 2;
    EXPECT_NEAR(centre, screen[0].toInt() / 2, 20) << "the bar is not centred: " << Compact(d);
    EXPECT_LT(geometry[3].toInt(), 60) << "the window did not shrink to a bar: " << Compact(d);

    // The operator's viewer receives the customer's screen: its size and more than one colour.
    QImage frame;
    const bool gotFrame = PollUntil(
        [&] {
            frame = QImage(QString::fromStdString(m_session.ViewerImage()));
            return !frame.isNull() && frame.width() == screen[0].toInt() &&
                   frame.height() == screen[1].toInt();
        },
        60s);
    ASSERT_TRUE(gotFrame) << "no frame of " << screen[0].toInt() << "x" << screen[1].toInt()
                          << " from the viewer (last " << frame.width() << "x" << frame.height()
                          << ")\n"
                          << m_session.ReadText("viewer.log");
    bool colours = false;
    const QRgb first = frame.pixel(0, 0);
    for (int y = 0; y < frame.height() && !colours; y += 2)
        for (int x = 0; x < frame.width() && !colours; x += 2) colours = frame.pixel(x, y) != first;
    EXPECT_TRUE(colours) << "the viewer's frame is one flat colour";

    ASSERT_TRUE(m_session.Click(kEndSharing));
    ASSERT_TRUE(m_session.WaitFor(
        [this](const QJsonObject& s) {
            return Watch(s) && s["messageBox"].toString() == Text(116);
        },
        "the end-sharing question 116"));
    ASSERT_TRUE(m_session.Click(kOk));
    ASSERT_TRUE(m_session.WaitFor(
        [this](const QJsonObject& s) {
            return Watch(s) && s["messageBox"].toString() == Text(118);
        },
        "the closing message 118"));

    // The share is already over while the message is up: the server, x11vnc and the overlay
    // session are gone, and no second closing message followed.
    EXPECT_TRUE(PollUntil(
        [this] {
            return m_session.OurProcesses("x11vnc").empty() &&
                   m_session.OurProcesses("VireoTouchVNC").empty();
        },
        60s))
        << "x11vnc or VireoTouchVNC still runs";
    EXPECT_TRUE(m_session.Operator().WaitForLine("The customer has left.", 60s))
        << m_session.Operator().Output();
    d = m_session.Describe();
    EXPECT_EQ(d["messageBox"].toString(), Text(118)) << Compact(d);
    EXPECT_EQ(Shown(d, 118), 1) << Compact(d);
    EXPECT_EQ(Shown(d, 155) + Shown(d, 156), 0) << Compact(d);

    ASSERT_TRUE(m_session.Click(kOk));
    EXPECT_NE(m_session.WaitExit(60s), -1) << "the wizard did not end normally\n"
                                           << m_session.WizardOutput();
    EXPECT_TRUE(m_session.OurProcesses("VireoTouchVNC").empty());
    EXPECT_TRUE(m_session.OurProcesses("x11vnc").empty());
}

TEST_F(WizardTest, EndSharingCancelledKeepsTheShareAndTheQuestionComesAgain) {
    ASSERT_NO_FATAL_FAILURE(ReachSharingBar());
    ASSERT_TRUE(m_session.Click(kEndSharing));
    ASSERT_TRUE(m_session.WaitFor(
        [](const QJsonObject& d) { return d["messageBox"].toString() == Text(116); },
        "the end-sharing question 116"));
    ASSERT_TRUE(m_session.Click(kCancel));
    ASSERT_TRUE(
        m_session.WaitFor([](const QJsonObject& d) { return d["messageBox"].toString().isEmpty(); },
                          "the question closed"));

    QJsonObject d = m_session.Describe();
    EXPECT_TRUE(d["sharingBar"].toBool()) << Compact(d);
    EXPECT_TRUE(Visible(d, kEndSharing) && Enabled(d, kEndSharing)) << Compact(d);
    EXPECT_EQ(d["messageBoxLog"].toArray().size(), 1) << Compact(d);
    EXPECT_EQ(Shown(d, 116), 1) << Compact(d);
    // The share goes on: server, viewer and the operator's side are all still there.
    EXPECT_FALSE(m_session.OurProcesses("x11vnc").empty());
    EXPECT_TRUE(m_session.ViewerRunning()) << m_session.ReadText("viewer.log");
    EXPECT_FALSE(m_session.Operator().WaitForLine("The customer has left", 3s))
        << m_session.Operator().Output();

    // The button still asks, and OK now ends the share.
    ASSERT_TRUE(m_session.Click(kEndSharing));
    ASSERT_TRUE(m_session.WaitFor(
        [](const QJsonObject& s) { return s["messageBox"].toString() == Text(116); },
        "the question a second time"));
    ASSERT_TRUE(m_session.Click(kOk));
    ASSERT_TRUE(m_session.WaitFor(
        [](const QJsonObject& s) { return s["messageBox"].toString() == Text(118); },
        "the closing message 118"));
    d = m_session.Describe();
    EXPECT_EQ(Shown(d, 116), 2) << Compact(d);
    EXPECT_EQ(Shown(d, 118), 1) << Compact(d);
    ASSERT_TRUE(m_session.Click(kOk));
    EXPECT_NE(m_session.WaitExit(60s), -1) << m_session.WizardOutput();
}

TEST_F(WizardTest, DraggingMovesTheWindowOnTheCodePageAndTheSharingBar) {
    ASSERT_NO_FATAL_FAILURE(ReachAccessCode());
    // The header, left of the title: the frame's own background, not a page or a control.
    ASSERT_NO_FATAL_FAILURE(ExpectDragMoves(QPoint(20, 30), "on the access-code page"));
    ASSERT_NO_FATAL_FAILURE(ShareFromCodePage());
    // The bar's left end, well away from "共有終了".
    ASSERT_NO_FATAL_FAILURE(ExpectDragMoves(QPoint(30, 18), "in the sharing bar"));
}

TEST_F(WizardTest, WrongCodeGivesTheCodePageBackWithTheDigitsAndTheRightCodeThenConnects) {
    ASSERT_NO_FATAL_FAILURE(ReachAccessCode());
    const std::string wrong = WrongCode();
    ASSERT_NO_FATAL_FAILURE(EnterCode(wrong));
    ASSERT_TRUE(m_session.WaitFor(
        [](const QJsonObject& d) {
            return OnPage(d, "inputkey", 105) && d["codeMessage"].toString() == Text(121);
        },
        "the access-code page with string 121"));
    const QJsonObject d = m_session.Describe();
    EXPECT_EQ(Str(d, "counter"), "3 / 6");
    EXPECT_TRUE(d["counterVisible"].toBool());
    EXPECT_EQ(Str(d, "codeMessageColor"), "#ff0000") << Compact(d);
    EXPECT_EQ(Str(d, "codeDigits"), wrong) << Compact(d);
    EXPECT_FALSE(d["error"].toBool()) << Compact(d);
    EXPECT_FALSE(Visible(d, kRetry)) << Compact(d);
    EXPECT_FALSE(Visible(d, kLog)) << Compact(d);
    EXPECT_TRUE(Visible(d, kNext) && !Enabled(d, kNext)) << "次へ before an edit: " << Compact(d);
    m_session.Screenshot("wrong-code");

    // The caret sits before each digit, so typing again replaces the wrong code.
    const std::string code = m_session.Code();
    ASSERT_TRUE(m_session.TypeCode(code));
    const bool replaced = m_session.WaitFor(
        [&](const QJsonObject& s) { return Str(s, "codeDigits") == code && Enabled(s, kNext); },
        "the right code typed over the wrong one");
    m_session.Screenshot("wrong-code-retyped");
    if (!replaced) {
        const std::string now = Str(m_session.Describe(), "codeDigits");
        std::string kept;
        for (std::size_t i = 0; i < now.size() && i < wrong.size(); ++i)
            if (now[i] == wrong[i]) kept += " " + std::to_string(i + 1);
        FAIL() << "boxes that kept the wrong digit:" << kept;
    }
    ASSERT_TRUE(m_session.Click(kNext));
    EXPECT_TRUE(m_session.WaitFor([](const QJsonObject& s) { return OnPage(s, "progress", 111); },
                                  "sharing start"));
}

TEST_F(WizardTest, UnreachableBrokerGivesText171AndTheOrdinaryTelephonePage) {
    ASSERT_NO_FATAL_FAILURE(ReachConnectionFailed(AppTest::CServerProcess::FreeLoopbackPort()));

    // "ログ" shows the error as the log's heading and holds the wizard until the log closes.
    ASSERT_TRUE(m_session.Click(kLog));
    ASSERT_TRUE(m_session.WaitFor(
        [](const QJsonObject& s) {
            return s["logVisible"].toBool() && !s["windowEnabled"].toBool() &&
                   s["logHeading"].toString() == Text(171);
        },
        "the log dialog headed by text 171"));
    m_session.Screenshot("log-dialog");
    ASSERT_TRUE(m_session.Click(kOk));
    ASSERT_TRUE(m_session.WaitFor(
        [](const QJsonObject& s) {
            return !s["logVisible"].toBool() && s["windowEnabled"].toBool();
        },
        "the wizard back after the log closed"));

    ASSERT_TRUE(m_session.Click(kNext));
    ASSERT_TRUE(m_session.WaitFor([](const QJsonObject& d) { return OnPage(d, "phone", 151); },
                                  "the telephone page"));
    const QJsonObject d = m_session.Describe();
    EXPECT_FALSE(d["systemError"].toBool()) << "system-error variant for text 171";
    EXPECT_EQ(d["phoneText"].toString(), Text(152)) << Compact(d);
    EXPECT_FALSE(d["counterVisible"].toBool());
    m_session.Screenshot("telephone");
}

TEST_F(WizardTest, BrokerAddressRefusedGivesText174AndTheSystemErrorTelephonePage) {
    // The local file keeps the live broker, so only the session's settings are refused.
    m_session.WriteVersionFile(WizardSession::kLocalVersion, "not a broker address");
    ASSERT_NO_FATAL_FAILURE(ReachAccessCode());
    ASSERT_NO_FATAL_FAILURE(EnterCode(m_session.Code()));
    ASSERT_TRUE(m_session.WaitFor(
        [](const QJsonObject& d) {
            return d["error"].toBool() && d["errorText"].toString() == Text(174);
        },
        "text 174 after the refused settings"));
    QJsonObject d = m_session.Describe();
    EXPECT_TRUE(d["systemError"].toBool()) << Compact(d);
    EXPECT_TRUE(OnPage(d, "progress", 109)) << Compact(d);
    EXPECT_TRUE(Visible(d, kRetry) && Visible(d, kNext) && Enabled(d, kNext)) << Compact(d);
    m_session.Screenshot("settings-refused");

    ASSERT_TRUE(m_session.Click(kNext));
    ASSERT_TRUE(m_session.WaitFor([](const QJsonObject& s) { return OnPage(s, "phone", 151); },
                                  "the telephone page"));
    d = m_session.Describe();
    EXPECT_EQ(d["phoneText"].toString(), Text(173)) << Compact(d);
    m_session.Screenshot("telephone-system-error");
}

TEST_F(WizardTest, MissingScreenSharingServerGivesSharingFailedAgainOnEachRetry) {
    ASSERT_TRUE(m_session.IsolateWizard());
    // Start-up's clean-up of a leftover server finds no program and goes on.
    ASSERT_NO_FATAL_FAILURE(ReachAccessCode());
    ASSERT_NO_FATAL_FAILURE(EnterCode(m_session.Code()));
    ASSERT_TRUE(m_session.Operator().WaitForLine("The customer has joined", 60s))
        << m_session.Operator().Output();
    ASSERT_NO_FATAL_FAILURE(ExpectSharingFailed("without the server program"));
    m_session.Screenshot("sharing-failed");

    ASSERT_TRUE(m_session.Click(kRetry));
    // The retry's own path passes in a moment; the state it ends in is the same one.
    PollUntil([this] { return !Visible(m_session.Describe(), kRetry); }, 5s);
    ASSERT_NO_FATAL_FAILURE(ExpectSharingFailed("after 再試行"));
    EXPECT_EQ(m_session.OurProcesses("VireoTouch").size(), 1u);
    // The session stays joined and no second one is opened: the code is for one join only,
    // and the operator would see the customer leave.
    EXPECT_FALSE(m_session.Operator().WaitForLine("The customer has", 5s))
        << m_session.Operator().Output();
}

TEST_F(WizardTest, ViewerEndedBeforeSharingStartedIsASharingFailureAndRetryStartsTheServerAgain) {
    ASSERT_NO_FATAL_FAILURE(ReachAccessCode());
    ASSERT_NO_FATAL_FAILURE(EnterCode(m_session.Code()));
    ASSERT_NO_FATAL_FAILURE(WaitSharingStart());
    ASSERT_TRUE(
        PollUntil([this] { return !m_session.OurProcesses("VireoTouchVNC").empty(); }, 60s));

    ASSERT_TRUE(m_session.Post(kSharingEnded));
    ASSERT_NO_FATAL_FAILURE(ExpectSharingFailed("after the viewer ended before it started"));
    ASSERT_TRUE(PollUntil([this] { return m_session.OurProcesses("VireoTouchVNC").empty(); }, 60s))
        << "the server was not told to close";

    ASSERT_TRUE(m_session.Click(kRetry));
    ASSERT_TRUE(m_session.WaitFor(
        [](const QJsonObject& d) {
            return OnPage(d, "progress", 111) && !d["error"].toBool() && !Visible(d, kRetry);
        },
        "the sharing start page after 再試行"));
    ASSERT_TRUE(PollUntil([this] { return !m_session.OurProcesses("VireoTouchVNC").empty(); }, 60s))
        << "再試行 did not start the server again";

    // The customer stayed on the network all along, so the operator's viewer now gets through.
    EXPECT_EQ(m_session.Operator().Output().find("The customer has left"), std::string::npos)
        << m_session.Operator().Output();
    ASSERT_TRUE(m_session.StartViewer());
    ASSERT_TRUE(m_session.WaitFor([](const QJsonObject& d) { return d["sharingBar"].toBool(); },
                                  "the sharing bar after 再試行"));
}

TEST_F(WizardTest, RetryAfterAFailedConnectionConnectsWithTheSameCode) {
    const std::uint16_t port = AppTest::CServerProcess::FreeLoopbackPort();
    ASSERT_NO_FATAL_FAILURE(ReachConnectionFailed(port));

    // The broker becomes reachable on the version file's port.
    ConsoleProcess forwarder(
        {"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
         "TCP:127.0.0.1:" + std::to_string(m_session.Broker().Port())},
        m_session.File("socat.log"));
    ASSERT_TRUE(PollUntil([port] { return AppTest::CServerProcess::Accepts(port); }, 30s))
        << m_session.ReadText("socat.log");

    m_session.ClearHistory();
    ASSERT_TRUE(m_session.Click(kRetry));
    ASSERT_TRUE(m_session.WaitFor([](const QJsonObject& d) { return OnPage(d, "progress", 111); },
                                  "sharing start after 再試行", 90s));
    EXPECT_TRUE(m_session.Operator().WaitForLine("The customer has joined", 60s))
        << m_session.Operator().Output();
    for (const QJsonObject& d : m_session.History())
        EXPECT_NE(Str(d, "page"), "inputkey") << "再試行 asked for the code again";
}

TEST_F(WizardTest, NewerVersionOpensTheUpdatePageAndEndsTheWizard) {
    m_session.WriteVersionFile("9.0.0.0");
    ASSERT_GT(m_session.StartWizard(), 0);
    const std::string page = m_session.HttpBase() + "/update.html";
    EXPECT_TRUE(
        PollUntil([&] { return m_session.BrowserLog().find(page) != std::string::npos; }, 60s))
        << "the stand-in browser opened: " << m_session.BrowserLog() << "\n"
        << m_session.WizardOutput();
    EXPECT_NE(m_session.WaitExit(60s), -1) << "the wizard did not end\n"
                                           << m_session.WizardOutput();
}

TEST_F(WizardTest, MissingVersionFileGivesText162AndRetryChecksAgain) {
    m_session.RemoveVersionFile();
    ASSERT_GT(m_session.StartWizard(), 0);
    const QString text = Text(162).arg(404);
    ASSERT_TRUE(m_session.WaitFor(
        [&](const QJsonObject& d) {
            return d["error"].toBool() && d["errorText"].toString() == text && Visible(d, kRetry);
        },
        "text 162 with 404"));
    const QJsonObject d = m_session.Describe();
    EXPECT_TRUE(OnPage(d, "progress", 153)) << Compact(d);
    EXPECT_FALSE(d["counterVisible"].toBool());
    m_session.Screenshot("update-check-404");

    m_session.WriteVersionFile(WizardSession::kLocalVersion);
    ASSERT_TRUE(m_session.Click(kRetry));
    EXPECT_TRUE(m_session.WaitFor([](const QJsonObject& s) { return OnPage(s, "envchk", 106); },
                                  "the environment check after 再試行"));
}

TEST_F(WizardTest, BrokerStoppedDuringSharingShows155OnceAndEnds) {
    ASSERT_NO_FATAL_FAILURE(ReachSharingBar());
    m_session.Broker().Kill();
    ASSERT_TRUE(m_session.WaitFor(
        [](const QJsonObject& d) { return d["messageBox"].toString() == Text(155); },
        "message 155"));
    // The viewer's side breaks too; that must not bring a second message.
    EXPECT_TRUE(m_session.Operator().WaitForLine("connection to the broker was lost", 60s))
        << m_session.Operator().Output();
    const QJsonObject d = m_session.Describe();
    EXPECT_EQ(Shown(d, 155), 1) << Compact(d);
    EXPECT_EQ(Shown(d, 156), 0) << Compact(d);
    ASSERT_TRUE(m_session.Click(kOk));
    EXPECT_NE(m_session.WaitExit(60s), -1) << m_session.WizardOutput();
}

TEST_F(WizardTest, OperatorEndingTheViewerShows156OnceAndEnds) {
    ASSERT_NO_FATAL_FAILURE(ReachSharingBar());
    m_session.StopViewer();
    ASSERT_TRUE(m_session.WaitFor(
        [](const QJsonObject& d) { return d["messageBox"].toString() == Text(156); },
        "message 156"));
    EXPECT_TRUE(PollUntil([this] { return m_session.OurProcesses("x11vnc").empty(); }, 60s))
        << "x11vnc outlived the share";

    // More closing events while 156 is still open: the broker goes, and the server's news
    // comes a second time. Neither brings a message of its own.
    m_session.Broker().Kill();
    EXPECT_TRUE(m_session.Operator().WaitForLine("connection to the broker was lost", 60s))
        << m_session.Operator().Output();
    ASSERT_TRUE(m_session.Post(kSharingEnded));
    const auto quietUntil = WizardSession::Clock::now() + 5s;
    QJsonObject d;
    do {
        d = m_session.Describe();
        ASSERT_FALSE(d.isEmpty()) << "the wizard stopped answering";
        ASSERT_EQ(d["messageBoxLog"].toArray().size(), 1) << Compact(d);
        std::this_thread::sleep_for(200ms);
    } while (WizardSession::Clock::now() < quietUntil);
    EXPECT_EQ(d["messageBox"].toString(), Text(156)) << Compact(d);
    EXPECT_EQ(Shown(d, 156), 1) << Compact(d);
    EXPECT_EQ(Shown(d, 155), 0) << Compact(d);
    ASSERT_TRUE(m_session.Click(kOk));
    EXPECT_NE(m_session.WaitExit(60s), -1) << m_session.WizardOutput();
}

// Toolkit options among them: none may take the wizard off the session's screen.
const std::vector<std::string> kStrayArguments = {"-platform", "offscreen", "--style", "fusion",
                                                  "-display",  ":999",      "anything"};

TEST_F(WizardTest, SecondStartEndsAndLeavesTheFirstWizard) {
    const pid_t first = m_session.StartWizard();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(m_session.WaitFor([](const QJsonObject&) { return true; }, "the first wizard"));
    const struct {
        std::vector<std::string> arguments;
        const char* log;
    } kStarts[] = {{{}, "wizard2.log"}, {kStrayArguments, "wizard3.log"}};
    for (const auto& start : kStarts) {
        const pid_t again = m_session.StartWizard(start.arguments);
        ASSERT_GT(again, 0);
        EXPECT_EQ(WizardSession::WaitExit(again, 30s), 0)
            << start.log << ": " << m_session.ReadText(start.log);
        EXPECT_TRUE(m_session.WaitFor([](const QJsonObject&) { return true; },
                                      "the first wizard still answering"));
        const auto wizards = m_session.OurProcesses("VireoTouch");
        ASSERT_EQ(wizards.size(), 1u) << start.log;
        EXPECT_EQ(wizards[0], first) << start.log;
    }
}

TEST_F(WizardTest, CommandLineArgumentsChangeNothing) {
    ASSERT_GT(m_session.StartWizard(kStrayArguments), 0);
    ASSERT_TRUE(m_session.WaitFor(
        [](const QJsonObject& d) { return OnPage(d, "envchk", 106) || OnPage(d, "inputkey", 105); },
        "the environment check"));
    const QJsonObject d = m_session.Describe();
    EXPECT_FALSE(d["error"].toBool()) << Compact(d);
    const QJsonArray g = d["geometry"].toArray();
    ASSERT_EQ(g.size(), 4) << Compact(d);
    EXPECT_TRUE(m_session.WindowOnScreen(g[0].toInt(), g[1].toInt(), g[2].toInt(), g[3].toInt()))
        << "no window on " << m_session.DisplayName()
        << " where the wizard says it is: " << Compact(d);
    m_session.Screenshot("with-arguments");
}

}  // namespace
