#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "qxstack/corvane_sdk.h"

namespace Tqmr {
namespace QX {
namespace Sdk {

class CReadyNotifier;
class CSocketState;

/// Waits for readiness on a set of overlay sockets.
///
/// Holds each socket's shared state, never relies on the handle staying alive: a socket closed
/// meanwhile is seen as closed through its state and dropped, and its handle pointer is only
/// used as the key handed back to the caller. Threads: Add and Select may be called from
/// different threads; the sockets wake the selector through its notifier.
class CCorvaneSelector final : public ICorvaneSelector {
public:
    CCorvaneSelector();
    ~CCorvaneSelector() override;
    CCorvaneSelector(const CCorvaneSelector&) = delete;
    CCorvaneSelector& operator=(const CCorvaneSelector&) = delete;

    int GetLastError() override;
    bool Add(ICorvaneSocket* socket, int events) override;
    ICorvaneSocket* Select(int* events, unsigned timeoutMs) override;

private:
    struct SEntry {
        std::shared_ptr<CSocketState> state;
        int events = 0;
    };

    std::shared_ptr<CReadyNotifier> m_notifier;
    // guards m_entries and m_lastError
    std::mutex m_mutex;
    std::map<ICorvaneSocket*, SEntry> m_entries;
    int m_lastError = 0;
};

}  // namespace Sdk
}  // namespace QX
}  // namespace Tqmr
