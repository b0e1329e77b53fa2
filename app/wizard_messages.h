#pragma once

#include <cstdint>

// The user messages between the wizard, its workers and the screen-sharing server, with the
// numbers of the Windows design (WM_USER + n). All are posted with lParam 0.
constexpr std::uint32_t kWmUserBase = 0x0400;
constexpr std::uint32_t UM_CONNECTED = kWmUserBase + 1;
constexpr std::uint32_t UM_CONNECT_FAILED = kWmUserBase + 2;  ///< wParam: the error code
constexpr std::uint32_t UM_SHARING_STARTED = kWmUserBase + 3;
constexpr std::uint32_t UM_SHARING_FAILED = kWmUserBase + 4;
constexpr std::uint32_t UM_CONNECTION_LOST = kWmUserBase + 5;
constexpr std::uint32_t UM_SHARING_ENDED = kWmUserBase + 6;
constexpr std::uint32_t UM_UPDATE_CHECKED = kWmUserBase + 7;
constexpr std::uint32_t UM_UPDATE_CHECK_FAILED = kWmUserBase + 8;

/// The wizard's window-class name: the bus name that keeps one wizard running and that the
/// screen-sharing server posts to.
constexpr const char* kWizardClassName = "Norvale_TeskSupport_GUIApplication";
/// The screen-sharing server's window-class name.
constexpr const char* kVncServerClassName = "Vireo Touch VNC Server";
/// The command that tells the screen-sharing server to close.
constexpr std::uint32_t kVncCloseCommand = 40002;
