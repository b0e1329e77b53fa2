/*
 * Waits for read or write readiness on a set of overlay sockets through each socket's shared
 * state. Add registers the selector's notifier with a socket's state, so changes on that socket
 * move the notifier's generation. Select snapshots the entries and returns the first one whose
 * ready events match its mask. If none match, it sleeps on the notifier until the generation
 * changes or the deadline passes, then scans again.
 */
#include "corvane_selector.h"

#include <chrono>
#include <vector>

#include "corvane_socket.h"
#include "ready_notifier.h"
#include "socket_state.h"

namespace Tqmr {
namespace QX {
namespace Sdk {

CCorvaneSelector::CCorvaneSelector() : m_notifier(std::make_shared<CReadyNotifier>()) {}

CCorvaneSelector::~CCorvaneSelector() = default;

int CCorvaneSelector::GetLastError() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastError;
}

bool CCorvaneSelector::Add(ICorvaneSocket* socket, int events) {
    auto state = CCorvaneSocket::StateOf(socket);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!state || state->IsClosedLocally() ||
        (events & (CSocketState::kReadable | CSocketState::kWritable)) == 0) {
        // No state means an unknown handle (bad socket); a closed socket, or a mask with neither
        // the readable nor the writable bit, is an invalid argument.
        m_lastError = state ? QX_ERR_INVALID_ARGUMENT : QX_ERR_BAD_SOCKET;
        return false;
    }
    state->AddNotifier(m_notifier);
    // Adding the same handle again replaces its entry, so the latest mask wins.
    m_entries[socket] = SEntry{std::move(state), events};
    return true;
}

ICorvaneSocket* CCorvaneSelector::Select(int* events, unsigned timeoutMs) {
    // With timeoutMs 0 the deadline is now, so one scan runs and then QX_ERR_TIMEOUT is returned
    // if nothing is ready.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Read the generation before scanning, so a change during the scan ends the wait.
        const std::uint64_t seen = m_notifier->Generation();
        std::vector<std::pair<ICorvaneSocket*, SEntry>> entries;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            entries.assign(m_entries.begin(), m_entries.end());
        }
        bool closedSeen = false;
        for (const auto& entry : entries) {
            if (entry.second.state->IsClosedLocally()) {
                closedSeen = true;
                std::lock_guard<std::mutex> lock(m_mutex);
                auto it = m_entries.find(entry.first);
                // Erases only if the entry still holds this state, so a handle re-added for a new
                // socket during the scan is kept.
                if (it != m_entries.end() && it->second.state == entry.second.state)
                    m_entries.erase(it);
                continue;
            }
            const int ready = entry.second.state->ReadyEvents() & entry.second.events;
            if (ready != 0) {
                if (events) *events = ready;
                std::lock_guard<std::mutex> lock(m_mutex);
                m_lastError = QX_OK;
                return entry.first;
            }
        }
        // Any closed socket found, or nothing registered, ends the call at once with a bad-socket
        // error, even if time remains.
        if (closedSeen || entries.empty()) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lastError = QX_ERR_BAD_SOCKET;
            return nullptr;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lastError = QX_ERR_TIMEOUT;
            return nullptr;
        }
        m_notifier->Wait(seen, deadline);
    }
}

}  // namespace Sdk
}  // namespace QX
}  // namespace Tqmr
