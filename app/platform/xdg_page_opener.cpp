/*
 * Launches xdg-open with the address as a detached child; true means only that it started.
 */
#include "platform/xdg_page_opener.h"

#include "platform/child_process.h"

namespace Vireo::Platform {

bool CXdgPageOpener::Launch(const std::string& url) {
    CChildProcess child;
    if (child.Start({"xdg-open", url}) != 0) return false;
    child.Detach();
    return true;
}

}  // namespace Vireo::Platform
