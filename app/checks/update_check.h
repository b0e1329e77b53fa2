#pragma once

#include <functional>
#include <string>

#include "config/version_file.h"

class IUpdateCheckReport;

/// The update check's record, held by the wizard for the whole run: the local `config.xml`, the
/// version file downloaded from its VersionFileURI, and what the comparison found.
///
/// Threads: the update check thread alone writes it while a check runs; the user-interface thread
/// reads it only after the message that ends the check. The wizard never runs two checks at
/// once.
class CUpdateCheck final {
public:
    CUpdateCheck();
    ~CUpdateCheck();
    CUpdateCheck(const CUpdateCheck&) = delete;
    CUpdateCheck& operator=(const CUpdateCheck&) = delete;

    /// Loads the local file, downloads the version file and compares the versions; false when
    /// the download failed (`statusCode` says how).
    bool Run();
    /// Fetches the version file into "config.xml.new", loads it into `downloaded` and deletes
    /// the file; 0 on success, -1 on failure.
    int Download();

    /// The wizard's error text for a failed check with this `statusCode`.
    static std::string ErrorText(int statusCode);

    /// The result of the last download: an HTTP status or -1.
    int statusCode = 0;
    /// The downloaded version is higher than the local one; never reset.
    bool updateAvailable = false;
    CVersionFile local;
    CVersionFile downloaded;

    /// Folder of "config.xml" and "config.xml.new"; empty means the current directory.
    std::string directory;
    /// Asked when the system's proxy wants credentials (see CCurlComponent::credentialPrompt);
    /// empty: such a 407 fails the check.
    std::function<bool(const std::string& proxy, std::string& user, std::string& password)>
        credentialPrompt;
    /// Certificate authorities for the download instead of the system's (private deployments
    /// and tests); empty means the system's store.
    std::string caBundle;

private:
    std::string Folder() const;
};

/// The body of the update check thread: waits 300 ms, runs the check and reports to the wizard.
/// A newer version opens the downloaded UpdateWebServerURL through the platform's page opener
/// (http and https addresses only) and ends the wizard; a refused address fails the check
/// instead. Nothing escapes the thread.
void UpdateCheckThread(IUpdateCheckReport& wizard, CUpdateCheck& check);
