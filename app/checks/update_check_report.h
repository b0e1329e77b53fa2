#pragma once

#include <string>

/// What the update check thread tells the wizard, which implements it. The thread writes the
/// error state first and then posts exactly one of Checked or Failed; EndWizard comes before
/// Checked when an update page was opened.
///
/// Threads: every call comes from the update check thread. SetError writes fields that the
/// user-interface thread reads only after the message posted next; the other calls post a message
/// (or, for EndWizard, end the wizard dialog) and return without waiting.
class IUpdateCheckReport {
public:
    virtual ~IUpdateCheckReport() = default;

    /// The wizard's `error` flag and `errorText` (empty when `error` is false).
    virtual void SetError(bool error, const std::string& errorText) = 0;
    /// Posts UM_UPDATE_CHECKED: go on to the environment check (or end, after EndWizard).
    virtual void Checked() = 0;
    /// Posts UM_UPDATE_CHECK_FAILED: show the error state with "再試行".
    virtual void Failed() = 0;
    /// The update page is open in the browser: end the wizard dialog with IDOK.
    virtual void EndWizard() = 0;
};
