// vireo-operator: the operator's console. See --help.
#include <signal.h>

#include <iostream>

#include "operator_console.h"

int main(int argc, char** argv) {
    std::string error;
    const auto options = Vireo::ParseOperatorOptions(argc, argv, error);
    if (!options) {
        if (error.empty()) {
            std::cout << Vireo::kOperatorUsage;
            return 0;
        }
        std::cerr << "vireo-operator: " << error << "\n" << Vireo::kOperatorUsage;
        return 1;
    }
    // Block the ending signals before any thread starts, so only the console's wait takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Vireo::COperatorConsole console(*options, std::cout);
    return console.Run();
}
