#pragma once

#include <QEvent>
#include <cstdint>

/// A window message posted to a window of the wizard: the message number of the Windows design
/// with its wParam. Posting one (QCoreApplication::postEvent) is safe from any thread.
class CWindowMessageEvent final : public QEvent {
public:
    static QEvent::Type EventType();

    CWindowMessageEvent(std::uint32_t message, std::uint64_t wParam)
        : QEvent(EventType()), m_message(message), m_wParam(wParam) {}

    std::uint32_t Message() const { return m_message; }
    std::uint64_t WParam() const { return m_wParam; }

private:
    std::uint32_t m_message;
    std::uint64_t m_wParam;
};

/// Private to the wizard: end the dialog with IDOK (the update check's request).
constexpr std::uint32_t kWmAppEndDialog = 0x8000 + 0x7F2;
/// Private to the wizard: a second start asks the running wizard to come to the front.
constexpr std::uint32_t kWmAppActivate = 0x8000 + 0x7F1;
