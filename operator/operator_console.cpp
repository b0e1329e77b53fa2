/*
 * Runs one support session. LogIn sets up the proxy and connects to the broker. Run then asks for
 * an access code and prints it, and WaitFor polls once a second until the customer holding that
 * code can be looked up. Next a local port is forwarded to the customer's screen port and an
 * optional viewer is spawned. A second WaitFor then lasts until the customer leaves, a signal
 * arrives or the broker is lost, which the connection-error callback reports through a flag. Every
 * path after a successful code request ends by stopping the viewer, the proxy and the forward,
 * then disconnecting.
 */
#include "operator_console.h"

#include <netdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <sstream>
#include <vector>

#include "big_digits.h"
#include "corvane_proxy.h"
#include "qxstack/corvane_sdk.h"

// Passed to posix_spawnp so that the viewer gets this process's environment.
extern char** environ;

namespace Vireo {

namespace {

using Tqmr::QX::Proxy::CorvaneProxy;
using Tqmr::QX::Sdk::CorvaneCreator;

// The customer-side port that the forward reaches; 5900 is the usual VNC server port.
constexpr std::uint16_t kCustomerScreenPort = 5900;

const char* ConnectFailureText(int code) {
    switch (code) {
        case Tqmr::QX::Sdk::QX_ERR_BROKER_UNREACHABLE:
            return "the broker cannot be reached (network, certificate or proxy)";
        case Tqmr::QX::Sdk::QX_ERR_LOGIN_REFUSED:
            return "the broker refused the user name or password";
        default:
            return "the broker refused the login";
    }
}

// Puts a space between characters: "4821" becomes "4 8 2 1".
std::string Spaced(const std::string& code) {
    std::string s;
    for (char c : code) {
        if (!s.empty()) s += ' ';
        s += c;
    }
    return s;
}

}  // namespace

COperatorConsole::COperatorConsole(const OperatorOptions& options, std::ostream& out)
    : m_options(options), m_out(out) {}

int COperatorConsole::OnConnectionError(void* context) {
    // The context pointer is the console registered in LogIn; the callback only sets the flag that
    // WaitFor checks.
    static_cast<COperatorConsole*>(context)->m_brokerLost = true;
    return 0;
}

bool COperatorConsole::LogIn(CorvaneProxy& proxy) {
    std::string password;
    if (!ReadSecretFile(m_options.passwordFile, password)) {
        m_out << "vireo-operator: cannot read a password from " << m_options.passwordFile << "\n";
        return false;
    }
    // Registered before Connect, so a loss at any point after login is seen.
    proxy.SetConnErrCallBack(&COperatorConsole::OnConnectionError, this);
    if (!proxy.SetBrokerUri(m_options.brokerUri.c_str())) {
        m_out << "vireo-operator: not a broker address: " << m_options.brokerUri << "\n";
        return false;
    }
    if (!m_options.caFile.empty() && !proxy.SetBrokerServerRootCA(m_options.caFile.c_str())) {
        m_out << "vireo-operator: cannot use the CA file " << m_options.caFile << "\n";
        return false;
    }
    const bool set = proxy.SetUserID(m_options.user.c_str()) && proxy.SetPassword(password.c_str());
    // The password is overwritten once the proxy has been given it, whether or not it was
    // accepted.
    password.assign(password.size(), '\0');
    if (!set) {
        m_out << "vireo-operator: the user name or password is not acceptable\n";
        return false;
    }
    if (!proxy.Connect()) {
        const int code = proxy.GetLastError();
        m_out << "vireo-operator: login failed: " << ConnectFailureText(code) << " (code " << code
              << ")\n";
        return false;
    }
    return true;
}

bool COperatorConsole::CustomerPresent(const std::string& code) {
    auto* node = CorvaneCreator::CreateSingletonSdk();
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Looks the code up as a host name through the SDK. Any successful lookup counts as present,
    // and its result is freed at once.
    if (node->GetAddrInfo(code.c_str(), nullptr, &hints, &found) != 0) return false;
    node->FreeAddrInfo(found);
    return true;
}

COperatorConsole::Wait COperatorConsole::WaitFor(const std::string& code, bool wanted,
                                                 int deadlineSeconds) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // When deadlineSeconds is 0 this deadline is never checked.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadlineSeconds);
    for (;;) {
        if (m_brokerLost) return Wait::BrokerLost;
        const bool present = CustomerPresent(code);
        // A lookup that fails because the link just broke must not read as the customer
        // leaving: the loss callback may not have run yet.
        if (!present && CorvaneCreator::CreateSingletonSdk()->GetConnectionStatus() !=
                            Tqmr::QX::Sdk::QX_STATUS_CONNECTED)
            return Wait::BrokerLost;
        if (present == wanted) return Wait::Condition;
        if (deadlineSeconds > 0 && std::chrono::steady_clock::now() >= deadline)
            return Wait::Expired;
        const timespec second{1, 0};
        // Main has blocked SIGINT and SIGTERM, so sigtimedwait is both the one-second sleep and
        // the way those signals arrive. A timeout or interruption returns -1, and the loop polls
        // again.
        if (sigtimedwait(&signals, nullptr, &second) > 0) return Wait::Signal;
    }
}

void COperatorConsole::StartViewer() {
    if (m_options.viewerCommand.empty()) return;
    const std::string address = "127.0.0.1::" + std::to_string(m_options.listenPort);
    std::vector<std::string> words;
    std::istringstream split(m_options.viewerCommand);
    bool placed = false;
    for (std::string w; split >> w;) {
        if (w == "{}") {
            w = address;
            placed = true;
        }
        words.push_back(w);
    }
    if (!placed) words.push_back(address);
    std::vector<char*> argv;
    // The argv pointers point into words, which stays alive until posix_spawnp returns.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    // The viewer must not inherit our blocked signals, or Ctrl-C would not reach it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    // posix_spawnp searches PATH for the first word. On failure no pid is kept, so StopViewer does
    // nothing.
    if (posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ) == 0)
        m_viewerPid = pid;
    else
        m_out << "vireo-operator: cannot start the viewer " << words[0] << "\n";
    posix_spawnattr_destroy(&attr);
}

void COperatorConsole::StopViewer() {
    if (m_viewerPid <= 0) return;
    kill(m_viewerPid, SIGTERM);
    // waitpid blocks until the viewer exits and reaps it. Resetting the pid afterwards makes a
    // second call a no-op.
    waitpid(m_viewerPid, nullptr, 0);
    m_viewerPid = -1;
}

int COperatorConsole::Run() {
    CorvaneProxy proxy;
    if (!LogIn(proxy)) return 1;
    auto* node = CorvaneCreator::CreateSingletonSdk();

    char code[16] = {};
    int ttl = 0;
    if (!node->RequestAccessCode(code, sizeof code, &ttl)) {
        m_out << "vireo-operator: the broker gave no access code (code " << node->GetLastError()
              << ")\n";
        proxy.DisConnect();
        return 1;
    }
    m_out << "\nAccess code for the customer:\n\n"
          << BigDigits(code) << "\n"
          << "Read it out digit by digit: " << Spaced(code) << "\n"
          << "Waiting for the customer to join (the code is valid for " << ttl / 60
          << " minutes)...\n"
          << std::flush;

    int status = 0;
    Wait joined = WaitFor(code, true, ttl);
    if (joined == Wait::Condition) {
        // The customer's code serves as the host name: local listenPort is forwarded to port 5900
        // on that customer.
        if (proxy.AddPortForward(m_options.listenPort, code, kCustomerScreenPort, true) != 0 ||
            !proxy.Start()) {
            m_out << "vireo-operator: cannot listen on 127.0.0.1:" << m_options.listenPort << "\n";
            status = 1;
        } else {
            m_out << "The customer has joined. Point a VNC viewer at 127.0.0.1::"
                  << m_options.listenPort << " (port " << m_options.listenPort << ").\n"
                  << "Press Ctrl-C to end the share.\n"
                  << std::flush;
            StartViewer();
            // A deadline of 0 means this waits only for the customer leaving, a signal or broker
            // loss.
            joined = WaitFor(code, false, 0);
            if (joined == Wait::Condition) m_out << "The customer has left.\n";
        }
    } else if (joined == Wait::Expired) {
        m_out << "The access code expired before the customer joined.\n";
        status = 1;
    }
    if (joined == Wait::BrokerLost) {
        m_out << "The connection to the broker was lost.\n";
        // Exit codes are 0 after the customer leaves or Ctrl-C, 1 on setup failures or expiry, and
        // 3 on broker loss.
        status = 3;
    }
    if (joined == Wait::Signal) m_out << "Ending the share.\n";

    // Cleanup runs on every path that reaches here, in this order: viewer, proxy, forward,
    // connection.
    StopViewer();
    proxy.Stop();
    proxy.DelPortForward(m_options.listenPort, true);
    proxy.DisConnect();
    m_out << std::flush;
    return status;
}

}  // namespace Vireo
