#include "checks/update_check.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "checks/curl_component.h"
#include "checks/update_check_report.h"
#include "platform/current_directory.h"
#include "platform/page_opener.h"

namespace {

const char* const kLocalName = "config.xml";
const char* const kDownloadName = "config.xml.new";
// Lets the wizard's window come up before the check starts working.
constexpr auto kStartDelay = std::chrono::milliseconds(300);

// Strings 160, 161 and 162 of the program's string table.
const char* const kText160NoConnection = "ネットワークとの接続に失敗しました";
const char* const kText161ServerDown = "システムエラー：サーバがダウンしています(%1)";
const char* const kText162ServerConfig = "システムエラー：サーバの設定に不備があります(%1)";

std::string WithStatus(const char* text, int status) {
    std::string result = text;
    const auto at = result.find("%1");
    if (at != std::string::npos) result.replace(at, 2, std::to_string(status));
    return result;
}

}  // namespace

CUpdateCheck::CUpdateCheck() = default;

CUpdateCheck::~CUpdateCheck() = default;

std::string CUpdateCheck::Folder() const {
    return directory.empty() ? Vireo::Platform::CurrentDirectory() : directory;
}

bool CUpdateCheck::Run() {
    local.SetPath(Folder() + "/" + kLocalName);
    // A missing or damaged local file leaves its values as far as they were read; an empty
    // VersionFileURI then fails the download.
    local.Load();
    if (Download() == -1) return false;
    for (int part = 0; part < 4; ++part) {
        const auto mine = local.GetVersion()[part];
        const auto theirs = downloaded.GetVersion()[part];
        if (mine != theirs) {
            updateAvailable = mine < theirs;
            break;
        }
    }
    return true;
}

int CUpdateCheck::Download() {
    Tqmr::Util::CCurlComponent client;
    client.caBundle = caBundle;
    client.credentialPrompt = credentialPrompt;
    const std::string target = Folder() + "/" + kDownloadName;
    statusCode = client.GetToFile(local.GetVersionFileURI(), target);
    if (statusCode != 200) return -1;
    downloaded.SetPath(target);
    downloaded.Load();
    ::unlink(target.c_str());
    return 0;
}

std::string CUpdateCheck::ErrorText(int statusCode) {
    if (statusCode >= 500) return WithStatus(kText161ServerDown, statusCode);
    if (statusCode >= 400) return WithStatus(kText162ServerConfig, statusCode);
    return kText160NoConnection;
}

void UpdateCheckThread(IUpdateCheckReport& wizard, CUpdateCheck& check) {
    std::this_thread::sleep_for(kStartDelay);
    bool ok = false;
    try {
        ok = check.Run();
    } catch (const std::exception&) {
        // No exception leaves the thread: the check has failed, like a lost connection.
        check.statusCode = -1;
    }
    if (!ok) {
        wizard.SetError(true, CUpdateCheck::ErrorText(check.statusCode));
        wizard.Failed();
        return;
    }
    if (check.updateAvailable) {
        // Only an http or https page is opened (the opener refuses the rest). A refused address
        // is a fault of the server's version file: the check fails with the server-settings text
        // rather than ending the wizard with nothing opened. Whether a browser did start is not
        // used, as before.
        const auto opened = Vireo::Platform::OpenWebPage(check.downloaded.GetUpdateWebServerURL());
        if (opened == Vireo::Platform::OpenPageResult::kRefused) {
            wizard.SetError(true, WithStatus(kText162ServerConfig, check.statusCode));
            wizard.Failed();
            return;
        }
        wizard.SetError(false, std::string());
        wizard.EndWizard();
        wizard.Checked();
        return;
    }
    wizard.SetError(false, std::string());
    wizard.Checked();
}
