// qxbroker: serves the overlay network, or edits its accounts file.
#include <malloc.h>
#include <openssl/crypto.h>

#include <cstring>
#include <iostream>
#include <string>

#include "accounts_file.h"
#include "broker_config.h"
#include "broker_server.h"

using Tqmr::QX::Broker::CAccountsFile;
using Tqmr::QX::Broker::CBrokerConfig;
using Tqmr::QX::Broker::CBrokerServer;

namespace {

// Passwords come from the first line of standard input, never from the command line, where any
// local user could read them.
bool ReadPassword(std::string& password) {
    if (!std::getline(std::cin, password)) return false;
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return !password.empty();
}

int EditAccounts(int argc, char** argv) {
    const std::string command = argv[1];
    std::string accounts, user;
    for (int i = 2; i < argc; ++i) {
        const std::string opt = argv[i];
        if (i + 1 >= argc) {
            std::cerr << "qxbroker: missing value for " << opt << "\n";
            return 2;
        }
        if (opt == "--accounts")
            accounts = argv[++i];
        else if (opt == "--user" && command == "add-operator")
            user = argv[++i];
        else {
            std::cerr << "qxbroker: unknown option " << opt << "\n" << CBrokerConfig::Usage();
            return 2;
        }
    }
    if (accounts.empty() || (command == "add-operator" && user.empty())) {
        std::cerr << CBrokerConfig::Usage();
        return 2;
    }
    std::string error;
    CAccountsFile file;
    if (!file.Load(accounts, true, error)) {
        std::cerr << "qxbroker: " << error << "\n";
        return 1;
    }
    std::string password;
    if (!ReadPassword(password)) {
        std::cerr << "qxbroker: no password on the first line of standard input\n";
        return 1;
    }
    const bool ok = command == "add-operator" ? file.AddOperator(user, password, error)
                                              : file.SetCustomerPassword(password, error);
    OPENSSL_cleanse(&password[0], password.size());
    if (!ok || !file.Save(accounts, error)) {
        std::cerr << "qxbroker: " << error << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << CBrokerConfig::Usage();
        return 0;
    }
    if (argc >= 2 && (std::strcmp(argv[1], "add-operator") == 0 ||
                      std::strcmp(argv[1], "set-customer-password") == 0))
        return EditAccounts(argc, argv);

    CBrokerConfig config;
    std::string error;
    if (!config.Parse(argc, argv, error)) {
        std::cerr << "qxbroker: " << error << "\n" << CBrokerConfig::Usage();
        return 2;
    }
    CAccountsFile accounts;
    if (!accounts.Load(config.accountsPath, false, error)) {
        std::cerr << "qxbroker: " << error << "\n";
        return 1;
    }
    if (!accounts.HasCustomerPassword())
        std::cerr << "qxbroker: warning: no customer password set; customers cannot log in\n";
    // The relay passes 64 KiB frames through short-lived buffers on several threads. With
    // glibc's defaults nearly every freed frame gives its pages back to the kernel, and the next
    // one takes them again with a page fault per page and a TLB flush on every CPU; keeping up to
    // this much free memory in the process costs little and removes that churn.
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    CBrokerServer server(config, accounts);
    return server.Run();
}
