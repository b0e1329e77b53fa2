// vireo-wizard-remote: reads and presses the wizard's controls over the local message bus, for
// scripts and the demo's customer side.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "describe_condition.h"
#include "wizard_remote.h"

namespace {

using Vireo::Test::CDescribeCondition;
using Vireo::Test::CWizardRemote;

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

const char* const kUsageText =
    "usage: vireo-wizard-remote describe\n"
    "       vireo-wizard-remote wait KEY=VALUE|KEY!=VALUE... [--timeout SECONDS]\n"
    "       vireo-wizard-remote wait --gone [--timeout SECONDS]\n"
    "       vireo-wizard-remote click ID\n"
    "       vireo-wizard-remote type TEXT\n"
    "\n"
    "describe  prints the wizard's description (JSON)\n"
    "wait      polls the description every 200 ms until every top-level KEY has VALUE\n"
    "          (strings as text, booleans as true/false); prints the last description and\n"
    "          fails on time-out (default 60 s). --gone waits until no wizard is running.\n"
    "click     presses the control ID (1 = OK and 2 = Cancel of an open message box)\n"
    "type      types TEXT into the focused control, one character at a time\n"
    "\n"
    "The wizard is found on the bus in $XDG_RUNTIME_DIR/vireo-bus.\n"
    "Exit status: 0 done, 1 no wizard or time-out, 2 bad usage.\n";

// Always returns kUsage, so each caller ends with return Usage(...); an empty error prints only
// the usage text.
int Usage(const std::string& error) {
    if (!error.empty()) std::cerr << "vireo-wizard-remote: " << error << "\n";
    std::cerr << kUsageText;
    return kUsage;
}

bool ParseSeconds(const std::string& text, std::chrono::milliseconds& out) {
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // Rejects empty text, trailing characters such as "5s", zero, negatives, NaN (which fails
    // seconds > 0) and anything over a day; "0.5" becomes 500 ms.
    if (text.empty() || *end != '\0' || !(seconds > 0) || seconds > 86400) return false;
    out = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    return true;
}

int Wait(const CWizardRemote& remote, const std::vector<std::string>& args) {
    std::chrono::milliseconds timeout{60000};
    bool gone = false;
    std::vector<CDescribeCondition> conditions;
    // Options and conditions may come in any order; a repeated --timeout keeps its last value.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--timeout") {
            if (i + 1 >= args.size() || !ParseSeconds(args[i + 1], timeout))
                return Usage("--timeout needs a number of seconds");
            // Skips the argument just used as the timeout.
            ++i;
        } else if (args[i] == "--gone") {
            gone = true;
        } else if (auto c = CDescribeCondition::Parse(args[i])) {
            conditions.push_back(*c);
        } else {
            return Usage("not a KEY=VALUE condition: " + args[i]);
        }
    }
    // Exactly one of the two forms is allowed: --gone together with conditions, or neither of
    // them, is a usage error.
    if (gone == !conditions.empty()) return Usage("wait needs conditions or --gone");
    if (gone) {
        if (remote.WaitGone(timeout)) return kOk;
        std::cerr << "vireo-wizard-remote: the wizard is still running\n";
        return kFailed;
    }
    std::string last;
    if (remote.WaitFor(conditions, timeout, last)) return kOk;
    // An empty last description means no poll was ever answered, as opposed to a wizard that
    // answered but never reached the state.
    if (last.empty()) {
        std::cerr << "vireo-wizard-remote: no wizard answered\n";
    } else {
        std::cout << last << "\n";
        std::cerr << "vireo-wizard-remote: timed out waiting\n";
    }
    return kFailed;
}

}  // namespace

int main(int argc, char** argv) {
    // argv[0] is left out, so args[0] is the command.
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return Usage("");
    const std::string& command = args[0];
    if (command == "--help" || command == "-h") {
        std::cout << kUsageText;
        return kOk;
    }
    const CWizardRemote remote;
    // A command with the wrong number of arguments falls through to the final usage error.
    if (command == "describe" && args.size() == 1) {
        if (auto json = remote.Describe()) {
            std::cout << *json << "\n";
            return kOk;
        }
        std::cerr << "vireo-wizard-remote: no wizard is running\n";
        return kFailed;
    }
    if (command == "wait") return Wait(remote, {args.begin() + 1, args.end()});
    if (command == "click" && args.size() == 2) {
        const std::string& id = args[1];
        // At most five digits keeps std::stoi well inside int (99999 at most) and rejects signs,
        // spaces and an empty id.
        if (id.empty() || id.size() > 5 || id.find_first_not_of("0123456789") != std::string::npos)
            return Usage("not a control id: " + id);
        if (remote.Click(std::stoi(id))) return kOk;
        std::cerr << "vireo-wizard-remote: no wizard is running\n";
        return kFailed;
    }
    if (command == "type" && args.size() == 2) {
        if (remote.Type(args[1])) return kOk;
        std::cerr << "vireo-wizard-remote: no wizard is running\n";
        return kFailed;
    }
    return Usage("unknown command or wrong arguments: " + command);
}
