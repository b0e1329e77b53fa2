#pragma once

#include <memory>
#include <string>

namespace Vireo::Platform {

/// What stands where the shell's "open" stood for web pages: hands an address to the desktop's
/// browser. OpenWebPage checks every address before an opener sees it, so an opener only ever
/// gets http:// and https:// addresses. Tests install their own opener to see what would be
/// opened without a browser.
class CPageOpener {
public:
    CPageOpener() = default;
    virtual ~CPageOpener();
    CPageOpener(const CPageOpener&) = delete;
    CPageOpener& operator=(const CPageOpener&) = delete;

    /// Opens a checked address; false when the browser could not be started.
    virtual bool Launch(const std::string& url) = 0;
};

enum class OpenPageResult {
    kOpened,   ///< handed to the browser
    kRefused,  ///< not an http or https address; nothing was started
    kFailed,   ///< the browser could not be started
};

/// True for an address that starts with "http://" or "https://" (either case), names a host,
/// and holds no white space or control character.
bool IsWebAddress(const std::string& url);

/// Any thread: installs the opener that OpenWebPage uses and returns the one it replaces; null
/// goes back to the desktop's browser (CXdgPageOpener).
std::shared_ptr<CPageOpener> SetPageOpener(std::shared_ptr<CPageOpener> opener);

/// Any thread: opens `url` when IsWebAddress allows it. Unless the page was opened, `reason`
/// (when given) receives a sentence that says why, for the caller to report.
OpenPageResult OpenWebPage(const std::string& url, std::string* reason = nullptr);

}  // namespace Vireo::Platform
