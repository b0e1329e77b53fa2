/*
 * Starts a qxbroker process for one test and stops it again. The constructor makes a private
 * temporary directory and runs three set-up commands through ChildProcess::Run to fill an accounts
 * file there. It then starts the broker with ChildProcess::Spawn on an ephemeral loopback port,
 * sending its stderr to broker.log, and reads its stdout until the readiness line gives the real
 * port. Terminate, Kill and the destructor all go through Wait, which signals, reaps and sets
 * m_pid to -1, so a second stop returns -1 at once. The destructor also closes the stdout pipe and
 * removes the whole directory.
 */
#include "broker_process.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "child_process.h"
#include "test_pki.h"

namespace Vireo {
namespace Test {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReadyTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(20);

// Adds the flag and its value only for nonzero values, so a zero option leaves the flag off and
// the broker keeps its own default; e.g. threads = 4 appends "--threads", "4".
void AddOption(std::vector<std::string>& argv, const char* name, unsigned value) {
    if (value == 0) return;
    argv.push_back(name);
    argv.push_back(std::to_string(value));
}

}  // namespace

const char* BrokerProcess::BinaryPath() { return QXBROKER_PATH; }

BrokerProcess::BrokerProcess(const TestPki& pki, const BrokerOptions& options) {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array; the unique
    // directory then holds the accounts file and both logs.
    char tmpl[] = "/tmp/vireo-broker-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    m_dir = tmpl;
    m_accounts = m_dir + "/accounts";
    m_logPath = m_dir + "/broker.log";
    const std::string setupLog = m_dir + "/setup.log";

    const std::string bin = BinaryPath();
    const struct {
        std::vector<std::string> argv;
        std::string password;
    } setup[] = {
        {{bin, "add-operator", "--accounts", m_accounts, "--user", "alice"}, kAlicePassword},
        {{bin, "add-operator", "--accounts", m_accounts, "--user", "bob"}, kBobPassword},
        {{bin, "set-customer-password", "--accounts", m_accounts}, kCustomerPassword},
    };
    // Each set-up command reads its password from stdin, so the password and a newline are fed as
    // input; all three append to setup.log, which the exception names when any exits nonzero.
    for (const auto& step : setup)
        if (ChildProcess::Run(step.argv, step.password + "\n", setupLog) != 0)
            throw std::runtime_error("qxbroker account set-up failed; see " + setupLog);

    // Trusted keeps the default pair; Untrusted and Expired swap in the matching certificate and
    // key together.
    std::string cert = pki.BrokerCert(), key = pki.BrokerKey();
    if (options.cert == BrokerOptions::Cert::Untrusted) {
        cert = pki.UntrustedBrokerCert();
        key = pki.UntrustedBrokerKey();
    } else if (options.cert == BrokerOptions::Cert::Expired) {
        cert = pki.ExpiredBrokerCert();
        key = pki.ExpiredBrokerKey();
    }
    // Port 0 lets the kernel pick a free port; the one actually used is read back from the
    // readiness line below.
    std::vector<std::string> argv{bin,     "--listen", "127.0.0.1:0", "--cert",  cert,
                                  "--key", key,        "--accounts",  m_accounts};
    AddOption(argv, "--code-ttl", options.codeTtlSeconds);
    AddOption(argv, "--handshake-timeout", options.handshakeTimeoutSeconds);
    AddOption(argv, "--login-failures", options.loginFailures);
    AddOption(argv, "--failure-window", options.failureWindowSeconds);
    AddOption(argv, "--lockout", options.lockoutSeconds);
    AddOption(argv, "--threads", options.threads);

    m_pid = ChildProcess::Spawn(argv, m_stdout, m_logPath);
    if (m_pid < 0) throw std::runtime_error("cannot start " + bin);

    // The readiness line: "qxbroker listening on 127.0.0.1:PORT".
    std::string line;
    // Reads until a newline arrives, the 20-second deadline passes, poll fails or times out, or
    // the pipe ends; the time left is recomputed each pass, so the limit covers all reads
    // together.
    const auto deadline = Clock::now() + kReadyTimeout;
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd pfd{m_stdout, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&pfd, 1, int(left.count())) <= 0) break;
        char buf[256];
        const ssize_t n = ::read(m_stdout, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, std::size_t(n));
    }
    const std::string prefix = "qxbroker listening on 127.0.0.1:";
    // rfind at position 0 is a prefix test; any other text kills the broker and puts its log into
    // the exception.
    if (line.rfind(prefix, 0) != 0) {
        Kill();
        throw std::runtime_error("qxbroker did not become ready; its log: " + Log());
    }
    m_port = std::uint16_t(std::stoi(line.substr(prefix.size())));
}

BrokerProcess::~BrokerProcess() {
    if (m_pid > 0) Terminate();
    if (m_stdout >= 0) ::close(m_stdout);
    std::error_code ec;
    // The error_code overload keeps remove_all from throwing out of the destructor.
    std::filesystem::remove_all(m_dir, ec);
}

std::string BrokerProcess::Uri() const { return "qxs://127.0.0.1:" + std::to_string(m_port); }

int BrokerProcess::Terminate() { return Wait(SIGTERM); }

void BrokerProcess::Kill() { Wait(SIGKILL); }

int BrokerProcess::Wait(int signal) {
    // m_pid <= 0 means not started or already reaped; no signal is sent then.
    if (m_pid <= 0) return -1;
    ::kill(m_pid, signal);
    const auto deadline = Clock::now() + kStopTimeout;
    int status = 0;
    for (;;) {
        // WNOHANG polling every 10 ms, instead of a blocking wait, is what lets the 20-second
        // limit be enforced; EINTR just retries.
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) break;
        // Any other waitpid error means the child cannot be reaped here, so the pid is dropped and
        // -1 returned.
        if (r < 0 && errno != EINTR) {
            m_pid = -1;
            return -1;
        }
        // After the limit the process gets SIGKILL and a blocking waitpid, whose status is then
        // reported.
        if (Clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
    // A normal exit gives its exit status, a signal death 128 plus the signal number: SIGTERM
    // gives 143, SIGKILL 137.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::string BrokerProcess::Log() const {
    // Reads the file as it stands at the call, so repeated calls see the log growing.
    std::ifstream in(m_logPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace Test
}  // namespace Vireo
