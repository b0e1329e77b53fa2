#pragma once

#include <string>

#include "platform/page_opener.h"

namespace Vireo::Platform {

/// Opens pages in the desktop's browser with `xdg-open URL`, started without a shell. The call
/// does not wait for the browser; a detached thread reaps xdg-open when it ends.
class CXdgPageOpener final : public CPageOpener {
public:
    bool Launch(const std::string& url) override;
};

}  // namespace Vireo::Platform
