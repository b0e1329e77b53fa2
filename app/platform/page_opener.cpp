#include "platform/page_opener.h"

#include <mutex>

#include "platform/xdg_page_opener.h"

namespace Vireo::Platform {
namespace {

// Guards g_opener; the opener itself is called after the lock is released.
std::mutex g_openerLock;
std::shared_ptr<CPageOpener> g_opener;

bool StartsWithNoCase(const std::string& text, const char* prefix, std::size_t length) {
    if (text.size() < length) return false;
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

CPageOpener::~CPageOpener() = default;

bool IsWebAddress(const std::string& url) {
    std::size_t hostStart = 0;
    if (StartsWithNoCase(url, "http://", 7)) {
        hostStart = 7;
    } else if (StartsWithNoCase(url, "https://", 8)) {
        hostStart = 8;
    } else {
        return false;
    }
    // A browser or xdg-open may read a space or a control character as the end of the address
    // and the rest as something else; such an address is refused, not repaired.
    for (char c : url) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return false;
    }
    return hostStart < url.size() && url[hostStart] != '/' && url[hostStart] != '?' &&
           url[hostStart] != '#';
}

std::shared_ptr<CPageOpener> SetPageOpener(std::shared_ptr<CPageOpener> opener) {
    std::lock_guard<std::mutex> lock(g_openerLock);
    std::shared_ptr<CPageOpener> previous = std::move(g_opener);
    g_opener = std::move(opener);
    return previous;
}

OpenPageResult OpenWebPage(const std::string& url, std::string* reason) {
    if (!IsWebAddress(url)) {
        if (reason) *reason = "Refused to open a page that is not an http or https address.";
        return OpenPageResult::kRefused;
    }
    std::shared_ptr<CPageOpener> opener;
    {
        std::lock_guard<std::mutex> lock(g_openerLock);
        if (!g_opener) g_opener = std::make_shared<CXdgPageOpener>();
        opener = g_opener;
    }
    if (!opener->Launch(url)) {
        if (reason) *reason = "The web browser could not be started.";
        return OpenPageResult::kFailed;
    }
    return OpenPageResult::kOpened;
}

}  // namespace Vireo::Platform
