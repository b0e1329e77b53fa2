#pragma once

#include <memory>
#include <string>

namespace Vireo::Platform {
class CChildProcess;
}

// What the wizard and its start-up do to the screen-sharing server program (VireoTouchVNC).

/// Starts the program from this program's own folder, with `parameter` ("-install",
/// "-uninstall") when not empty; null when it could not be started.
std::unique_ptr<Vireo::Platform::CChildProcess> StartScreenSharingServer(
    const std::string& parameter = std::string());

/// Sends a running server command 40002 and waits for its answer; false when none runs.
bool CloseScreenSharingServer();
