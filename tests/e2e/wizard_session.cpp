/*
 * Builds and tears down a private end-to-end environment for one wizard run: a temporary folder
 * tree, an Xvfb screen, test certificates, a broker, nginx serving the version file, and then the
 * operator console, wizard and viewer processes. Prepare must run first, because it points the
 * test process's own environment (DISPLAY, XDG_RUNTIME_DIR, SSL_CERT_FILE, BROWSER) at these
 * pieces, and every later child inherits it. Describe is the single path for reading the wizard:
 * each answer is checked against the title/counter table and appended to the history that WaitFor
 * polls. Teardown ends the started pids, kills leftovers found through /proc by the session's
 * runtime folder or display, and then destroys the helpers, with the temporary folder last.
 */
#include "wizard_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QString>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "child_process.h"
#include "console_process.h"
#include "nginx_server.h"
#include "platform/message_bus.h"
#include "res/string_table.h"
#include "server_process.h"
#include "temp_dir.h"
#include "test_pki.h"
#include "wizard_remote.h"
#include "xvfb_server.h"

// Last: Xlib's macros (None, Bool, Status) would otherwise rewrite Qt's headers.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace {

using namespace std::chrono_literals;
using Vireo::Test::BrokerProcess;

// Same bus name CWizardRemote uses, so Post reaches the endpoint that Describe and Click talk to.
constexpr const char* kWizardBusName = Vireo::Test::CWizardRemote::kWizardBusName;
// Size requested from Xvfb; Screenshot reads the root window's actual size rather than these
// constants.
constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;

// Shared by the local config.xml and the served version.xml; the lines end in CRLF and the header
// declares Shift_JIS.
std::string ConfigXml(const std::string& versionFileUri, const std::string& version,
                      const std::string& brokerUri, const std::string& password,
                      const std::string& httpBase) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\r\n<Config>\r\n"
        "\t<VersionFileURI>" +
        versionFileUri + "</VersionFileURI>\r\n\t<VersionInfo>" + version + "</VersionInfo>\r\n";
    // The update server's copy carries no password: it is public, the password is not.
    if (!password.empty()) xml += "\t<BrokerPassword>" + password + "</BrokerPassword>\r\n";
    xml += "\t<BrokerURI>" + brokerUri +
           "</BrokerURI>\r\n"
           "\t<SupportTEL>0120-000-000</SupportTEL>\r\n"
           "\t<SupportMobileTEL>0570-000-000</SupportMobileTEL>\r\n"
           "\t<FirewallFaqURL>" +
           httpBase + "/faq.html</FirewallFaqURL>\r\n\t<UpdateWebServerURL>" + httpBase +
           "/update.html</UpdateWebServerURL>\r\n</Config>\r\n";
    return xml;
}

// A missing or unreadable file leaves the stream failed, so the iterator range is empty and the
// result is "".
std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// /proc/PID/cmdline or environ split at its NULs.
std::vector<std::string> NulList(const std::string& path) {
    std::vector<std::string> items;
    const std::string all = ReadWhole(path);
    std::size_t start = 0;
    // An empty file gives no items, and a trailing NUL adds no empty last item because the loop
    // stops at the end; "a\0b\0" gives {"a","b"}. Two NULs in a row do yield an empty item.
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        items.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

// The state letter follows the last ')' plus a space, e.g. "42 (a) b) Z ..." puts 'Z' at paren+2,
// so a command name holding ')' cannot mislead. A missing or too-short file also counts as a
// zombie, so a vanished process reads as ended.
bool IsZombie(pid_t pid) {
    const std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

/// Forks and runs argv in `dir` with stdout and stderr appended to logPath, stdin empty.
pid_t SpawnIn(const std::string& dir, const std::vector<std::string>& args,
              const std::string& logPath) {
    // The pointers refer into `args`, which the child keeps in its copy of memory until execv;
    // argv[0] must be a path, since execv does not search PATH.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // O_CLOEXEC keeps these descriptors out of the new program; the dup2 copies on 0, 1 and 2 do
    // not carry the flag and survive exec.
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        if (nullFd >= 0) ::dup2(nullFd, 0);
        if (logFd >= 0) {
            ::dup2(logFd, 1);
            ::dup2(logFd, 2);
        }
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Parent closes its copies; a failed fork still returns -1 to the caller, which StartWizard
    // does not record.
    if (logFd >= 0) ::close(logFd);
    if (nullFd >= 0) ::close(nullFd);
    return pid;
}

// SIGTERM, then up to 10 s for a clean exit. WaitExit's -1 covers both a timeout and a death by
// signal, so kill(pid, 0) separates them: a reaped child no longer exists, while a live or
// unreaped one gets SIGKILL and a blocking reap.
void EndProcess(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (WizardSession::WaitExit(pid, 10s) == -1 && ::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

QString Text(unsigned id) { return Vireo::Res::LoadQString(id); }

}  // namespace

WizardSession::WizardSession() = default;

WizardSession::~WizardSession() { EndEverything(); }

// Returns "" on success or the first reason something failed; whatever was created before the
// failure is cleaned up by the destructor.
std::string WizardSession::Prepare() {
    m_root = std::make_unique<AppTest::CTempDir>();
    if (m_root->Path().empty()) return "no temporary folder";
    m_runDir = m_root->File("run");
    m_workDir = m_root->File("work");
    ::mkdir(m_runDir.c_str(), 0700);
    ::chmod(m_runDir.c_str(), 0700);
    ::mkdir(m_workDir.c_str(), 0755);
    ::mkdir(m_root->File("xdg-config").c_str(), 0700);

    m_xvfb = std::make_unique<CXvfbServer>();
    if (!m_xvfb->Start(kScreenWidth, kScreenHeight))
        return "Xvfb did not start: " + m_xvfb->Log().toStdString();
    m_display = m_xvfb->Display().toStdString();

    // The stand-in browser: xdg-open falls back to $BROWSER when no desktop runs.
    const std::string browser = File("browser.sh");
    // The script appends its first argument as one line to opened.txt, which BrowserLog reads
    // back.
    m_root->Write("browser.sh",
                  "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + File("opened.txt") + "'\n");
    ::chmod(browser.c_str(), 0755);

    // The PKI must exist before SSL_CERT_FILE can name its CA certificate.
    m_pki = std::make_unique<Vireo::Test::TestPki>();
    ::setenv("DISPLAY", m_display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("XDG_RUNTIME_DIR", m_runDir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", File("xdg-config").c_str(), 1);
    ::setenv("SSL_CERT_FILE", m_pki->CaCert().c_str(), 1);
    ::setenv("BROWSER", browser.c_str(), 1);
    // Clearing these keeps every child from seeing the machine's real desktop session.
    for (const char* desktop : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "WAYLAND_DISPLAY",
                                "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
        ::unsetenv(desktop);

    // BrokerProcess reports a failed start by throwing, which is turned into the reason string
    // here.
    try {
        m_broker = std::make_unique<BrokerProcess>(*m_pki, Vireo::Test::BrokerOptions{});
    } catch (const std::exception& e) {
        return std::string("qxbroker did not start: ") + e.what();
    }
    // Sent slowly, so the update check stays on screen long enough to be seen and photographed.
    m_http = std::make_unique<AppTest::CNginxServer>(
        *m_root, "    location = /version.xml { limit_rate 256; }");
    if (!m_http->Start()) return "nginx did not start: " + m_http->Failure();

    // The local config carries the customer password; the served copy is written without it.
    m_root->Write("work/config.xml",
                  ConfigXml(HttpBase() + "/version.xml", kLocalVersion, m_broker->Uri(),
                            BrokerProcess::kCustomerPassword, HttpBase()));
    m_root->Write("work/termsofuse.txt",
                  "Terms of use of the test service.\r\nRead them before you go on.\r\n");
    // Starting with the same version as the local one means the update check finds nothing newer.
    WriteVersionFile(kLocalVersion);
    return {};
}

// Tests call this before StartWizard to steer the update check; an empty brokerUri falls back to
// the live broker's address.
void WizardSession::WriteVersionFile(const std::string& version, const std::string& brokerUri) {
    m_root->Write("www/version.xml",
                  ConfigXml(HttpBase() + "/version.xml", version,
                            brokerUri.empty() ? m_broker->Uri() : brokerUri, {}, HttpBase()));
}

void WizardSession::RemoveVersionFile() {
    std::filesystem::remove(m_root->File("www/version.xml"));
}

// Empty until nginx exists; Prepare calls ConfigXml only after m_http is set, so the URLs are
// absolute.
std::string WizardSession::HttpBase() const { return m_http ? m_http->Base() : std::string(); }

std::string WizardSession::File(const std::string& name) const { return m_root->File(name); }

std::string WizardSession::ReadText(const std::string& name) const { return m_root->Read(name); }

std::string WizardSession::BrowserLog() const { return ReadText("opened.txt"); }

// Only the first wizard's log, cut to its last 4000 bytes: a 10000-byte log yields bytes 6000 to
// 9999.
std::string WizardSession::WizardOutput() const {
    std::string all = ReadText("wizard.log");
    constexpr std::size_t kTail = 4000;
    return all.size() > kTail ? all.substr(all.size() - kTail) : all;
}

bool WizardSession::StartOperator() {
    m_root->Write("alice.pw", std::string(BrokerProcess::kAlicePassword) + "\n");
    // The operator listens on a free loopback port that StartViewer connects to later.
    m_operatorPort = AppTest::CServerProcess::FreeLoopbackPort();
    m_operator = std::make_unique<ConsoleProcess>(
        std::vector<std::string>{VIREO_OPERATOR_PATH, "--broker", m_broker->Uri(), "--user",
                                 "alice", "--password-file", File("alice.pw"), "--ca",
                                 m_pki->CaCert(), "--listen-port", std::to_string(m_operatorPort)},
        File("operator.log"));
    std::string line;
    if (!m_operator->WaitForLine("Read it out digit by digit:", 30s, &line)) {
        ADD_FAILURE() << "vireo-operator printed no code\n"
                      << m_operator->Output() << ReadText("operator.log");
        return false;
    }
    m_code.clear();
    // Digits before the colon are ignored, and spaces or other separators after it are dropped, so
    // "...digit: 123 4567" gives "1234567".
    for (char c : line.substr(line.find(':'))) {
        if (std::isdigit(static_cast<unsigned char>(c))) m_code += c;
    }
    // Both records a test failure and returns false when the code is not exactly seven digits.
    EXPECT_EQ(m_code.size(), 7u) << line;
    return m_code.size() == 7;
}

pid_t WizardSession::StartWizard(const std::vector<std::string>& arguments) {
    // Log names follow successful starts: wizard.log, then wizard2.log, wizard3.log. Tests read
    // these names back.
    const std::string log = m_started.empty()
                                ? File("wizard.log")
                                : File("wizard" + std::to_string(m_started.size() + 1) + ".log");
    std::vector<std::string> argv{m_wizardProgram.empty() ? std::string(VIREO_WIZARD_PATH)
                                                          : m_wizardProgram};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const pid_t pid = SpawnIn(m_workDir, argv, log);
    if (pid > 0) m_started.push_back(pid);
    // Only the first start becomes the session's wizard; once WaitExit clears m_wizard to -1, the
    // next start takes its place.
    if (m_wizard <= 0) m_wizard = pid;
    return pid;
}

bool WizardSession::IsolateWizard() {
    // The build links its libraries by absolute run path, so the copy finds them from anywhere.
    const std::string folder = File("alone");
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // Copied under the name VireoTouch, so OurProcesses("VireoTouch") still finds it.
    const std::string copy = folder + "/VireoTouch";
    std::filesystem::copy_file(VIREO_WIZARD_PATH, copy,
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
        ADD_FAILURE() << "cannot copy the wizard to " << copy << ": " << error.message();
        return false;
    }
    ::chmod(copy.c_str(), 0755);
    m_wizardProgram = copy;
    return true;
}

// Polls with WNOHANG every 50 ms. It returns -1 for a death by signal, the deadline, or a waitpid
// error such as a pid that is not our child or has already been reaped.
int WizardSession::WaitExit(pid_t pid, std::chrono::seconds limit) {
    if (pid <= 0) return -1;
    const auto deadline = Clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 || Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(50ms);
    }
}

int WizardSession::WaitExit(std::chrono::seconds limit) {
    const int status = WaitExit(m_wizard, limit);
    // Once the wizard is gone, m_wizard is cleared so WaitFor stops treating its absence as an
    // ending.
    if (::kill(m_wizard, 0) != 0) m_wizard = -1;
    return status;
}

// An unanswered call or a reply that does not parse as a JSON object gives an empty object, which
// is neither checked nor recorded.
QJsonObject WizardSession::Describe() {
    const auto reply = Vireo::Test::CWizardRemote().Describe();
    if (!reply) return {};
    const QJsonObject description =
        QJsonDocument::fromJson(QByteArray::fromStdString(*reply)).object();
    if (!description.isEmpty()) {
        CheckTitleCounter(description);
        m_history.push_back(description);
    }
    return description;
}

// Titles absent from the table, and descriptions without a visible title, pass unchecked.
void WizardSession::CheckTitleCounter(const QJsonObject& d) {
    if (d["sharingBar"].toBool()) {
        EXPECT_FALSE(d["titleVisible"].toBool()) << "the sharing bar shows a title";
        EXPECT_FALSE(d["counterVisible"].toBool()) << "the sharing bar shows a counter";
        return;
    }
    if (!d["titleVisible"].toBool()) return;
    // Each title belongs to one step; an empty counter means the step shows none.
    static const std::vector<std::pair<unsigned, const char*>> kSteps = {
        {153, ""}, {106, "2 / 6"}, {105, "3 / 6"}, {109, "4 / 6"}, {111, "5 / 6"}, {151, ""}};
    const QString title = d["title"].toString();
    for (const auto& [id, counter] : kSteps) {
        if (title != Text(id)) continue;
        const bool shown = d["counterVisible"].toBool();
        if (*counter == '\0') {
            EXPECT_FALSE(shown) << "title " << id << " shows counter "
                                << d["counter"].toString().toStdString();
        } else {
            EXPECT_TRUE(shown) << "title " << id << " without its counter";
            EXPECT_EQ(d["counter"].toString().toStdString(), counter) << "title " << id;
        }
        return;
    }
}

bool WizardSession::WaitFor(const Predicate& ready, const std::string& what,
                            std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    QJsonObject last;
    for (;;) {
        const QJsonObject now = Describe();
        if (!now.isEmpty()) last = now;
        if (!now.isEmpty() && ready(now)) return true;
        // A zombie counts as ended because WaitFor never reaps the wizard; only WaitExit does.
        const bool ended = m_wizard > 0 && (::kill(m_wizard, 0) != 0 || IsZombie(m_wizard));
        if (ended || Clock::now() >= deadline) {
            // The failure shows the last non-empty description, not the final empty one.
            ADD_FAILURE() << (ended ? "the wizard ended" : "timed out") << " waiting for " << what
                          << "\nlast description: "
                          << QJsonDocument(last).toJson(QJsonDocument::Compact).toStdString()
                          << "\nwizard output:\n"
                          << WizardOutput();
            return false;
        }
        std::this_thread::sleep_for(200ms);
    }
}

bool WizardSession::Click(unsigned id) {
    return Vireo::Test::CWizardRemote().Click(static_cast<int>(id));
}

bool WizardSession::Post(std::uint32_t message, std::uint64_t wParam) {
    Vireo::Platform::BusMessage post;
    post.message = message;
    post.wParam = wParam;
    return Vireo::Platform::PostBusMessage(kWizardBusName, post);
}

bool WizardSession::Drag(int x, int y, int dx, int dy) {
    // Each run of xdotool appends its output to xdotool.log; success means exit status 0.
    const auto xdotool = [this](std::vector<std::string> argv) {
        argv.insert(argv.begin(), "xdotool");
        return Vireo::Test::ChildProcess::Run(argv, "", File("xdotool.log")) == 0;
    };
    bool ok =
        xdotool({"mousemove", std::to_string(x), std::to_string(y)}) && xdotool({"mousedown", "1"});
    // In steps, as a hand moves, so the window sees motion while the button is held.
    constexpr int kSteps = 4;
    // With x=100 and dx=60, the pointer passes 115, 130, 145 and 160; integer division may stop
    // short of the last pixel before the final step.
    for (int step = 1; ok && step <= kSteps; ++step)
        ok = xdotool({"mousemove", std::to_string(x + dx * step / kSteps),
                      std::to_string(y + dy * step / kSteps)});
    // mouseup comes first in the expression so it runs even after an earlier failure and the
    // button is not left held.
    return xdotool({"mouseup", "1"}) && ok;
}

bool WizardSession::WindowOnScreen(int x, int y, int width, int height) const {
    Display* display = XOpenDisplay(m_display.c_str());
    if (!display) return false;
    constexpr int kSlack = 12;
    bool found = false;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // Only direct children of the root are checked, each within 12 pixels on position and size.
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) {
            XWindowAttributes a{};
            if (!XGetWindowAttributes(display, children[i], &a) || a.map_state != IsViewable)
                continue;
            found = std::abs(a.x - x) <= kSlack && std::abs(a.y - y) <= kSlack &&
                    std::abs(a.width - width) <= kSlack && std::abs(a.height - height) <= kSlack;
        }
        if (children) XFree(children);
    }
    XCloseDisplay(display);
    return found;
}

bool WizardSession::TypeCode(const std::string& text) {
    // Without a window manager the keyboard follows the pointer, so park it on the window's
    // upper part, where no control reacts to it.
    const QJsonArray geometry = Describe()["geometry"].toArray();
    if (geometry.size() == 4) {
        // For geometry [100, 50, 600, 400] the pointer goes to (400, 62). The result of this move
        // is ignored; only the typing decides the return value.
        const int x = geometry[0].toInt() + geometry[2].toInt() / 2;
        const int y = geometry[1].toInt() + 12;
        Vireo::Test::ChildProcess::Run(
            {"xdotool", "mousemove", std::to_string(x), std::to_string(y)}, "",
            File("xdotool.log"));
    }
    // 150 ms between keys gives the code boxes time to react to each digit.
    return Vireo::Test::ChildProcess::Run({"xdotool", "type", "--delay", "150", text}, "",
                                          File("xdotool.log")) == 0;
}

void WizardSession::Screenshot(const std::string& name) {
    // A picture only, never a verdict: the windows get a moment to be shown and painted in
    // the state the test has just seen described.
    std::this_thread::sleep_for(400ms);
    Display* display = XOpenDisplay(m_display.c_str());
    if (!display) {
        ADD_FAILURE() << "cannot open " << m_display << " for a screenshot";
        return;
    }
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, root, &attributes);
    // Captures the whole root at its real size, whatever size Xvfb was asked for.
    XImage* image = XGetImage(display, root, 0, 0, unsigned(attributes.width),
                              unsigned(attributes.height), AllPlanes, ZPixmap);
    if (image) {
        QImage out(attributes.width, attributes.height, QImage::Format_RGB32);
        for (int y = 0; y < attributes.height; ++y) {
            auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
            for (int x = 0; x < attributes.width; ++x)
                line[x] = 0xff000000u | (XGetPixel(image, x, y) & 0xffffffu);
        }
        XDestroyImage(image);
        // Screenshots go to a fixed folder outside the temporary tree, so they outlive the
        // session.
        std::filesystem::create_directories(VIREO_SCREENSHOT_DIR);
        const std::string path = std::string(VIREO_SCREENSHOT_DIR) + "/" + name + ".png";
        EXPECT_TRUE(out.save(QString::fromStdString(path), "PNG")) << path;
    }
    XCloseDisplay(display);
}

std::string WizardSession::ViewerImage() const { return File("viewer.png"); }

bool WizardSession::StartViewer() {
    // Like an operator who connects once the customer's screen is shared: a viewer that comes
    // before x11vnc listens is turned away at the customer's end.
    const auto deadline = Clock::now() + 60s;
    // Port 5900 is polled every 200 ms for up to 60 s; on timeout no viewer is started.
    while (!AppTest::CServerProcess::Accepts(5900)) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(200ms);
    }
    m_viewer = std::make_unique<ConsoleProcess>(
        std::vector<std::string>{VIREO_RFB_VIEWER_PATH,
                                 "127.0.0.1::" + std::to_string(m_operatorPort), "--save",
                                 ViewerImage()},
        File("viewer.log"));
    return m_viewer->Started();
}

void WizardSession::StopViewer() {
    if (m_viewer) m_viewer->Stop(SIGTERM, 15s);
}

bool WizardSession::ViewerRunning() {
    if (!m_viewer || !m_viewer->Started()) return false;
    // A zero wait only reaps an ended viewer, so the Started() call after it reflects whether it
    // is still alive.
    m_viewer->WaitExit(0s);  // reaps it if it has ended
    return m_viewer->Started();
}

std::vector<pid_t> WizardSession::OurProcesses(const std::string& name) const {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    const std::string runMark = "XDG_RUNTIME_DIR=" + m_runDir;
    const std::string displayMark = "DISPLAY=" + m_display;
    // Only numeric entries are processes. A process whose environ cannot be read yields no
    // variables and is skipped.
    while (const dirent* entry = ::readdir(proc)) {
        const char* n = entry->d_name;
        if (!std::isdigit(static_cast<unsigned char>(*n))) continue;
        const pid_t pid = pid_t(std::atoi(n));
        const auto argv = NulList(std::string("/proc/") + n + "/cmdline");
        // Matches the exact file name of argv[0], so "x11vnc" does not match a differently named
        // wrapper.
        if (argv.empty() || std::filesystem::path(argv[0]).filename() != name) continue;
        if (IsZombie(pid)) continue;
        for (const auto& variable : NulList(std::string("/proc/") + n + "/environ")) {
            // One matching variable is enough: either this session's private runtime folder or its
            // display.
            if (variable == runMark || variable == displayMark) {
                found.push_back(pid);
                break;
            }
        }
    }
    ::closedir(proc);
    return found;
}

void WizardSession::EndEverything() {
    // Ends every started wizard before the scan, because the wizard's own children (screen-sharing
    // server, x11vnc) can outlive it.
    for (const pid_t pid : m_started) EndProcess(pid);
    m_started.clear();
    m_wizard = -1;
    // m_runDir is empty when Prepare never got that far, and the scan is skipped then.
    if (!m_runDir.empty()) {
        for (const char* name : {"VireoTouch", "VireoTouchVNC", "x11vnc", "vireo-rfb-viewer"}) {
            for (const pid_t pid : OurProcesses(name)) ::kill(pid, SIGKILL);
        }
    }
    // The viewer and operator go before the broker, and the temporary folder goes last, after
    // every process that wrote into it.
    m_viewer.reset();
    m_operator.reset();
    m_broker.reset();
    m_http.reset();
    m_xvfb.reset();
    m_pki.reset();
    m_root.reset();
}
