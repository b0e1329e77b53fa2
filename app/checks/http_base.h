#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Tqmr {
namespace Util {

/// The program's HTTP(S) client interface: a caller gives a URL and gets back the HTTP status
/// code (or -1, with `error` telling why), the body stored in a file and/or returned as text.
///
/// Threads: an object serves one thread at a time (its request thread), which owns every member
/// below. The one exception is Cancel, which any thread may call while a request runs; it only
/// sets the atomic cancel flag, which the request thread reads before sending and before each
/// read of the body.
class CHttpBase {
public:
    /// Reasons left in `error` by a failed request.
    enum EError : int {
        kErrorBadUrl = 11,     ///< the URL could not be parsed
        kErrorFile = 13,       ///< the body could not be stored in the file
        kErrorCancelled = 14,  ///< Cancel, or the credential prompt was dismissed
        kErrorProxyAuth = 15,  ///< the proxy still asked for authentication at the end
        kErrorTransport = 16,  ///< the transport failed; `lastInternetError` has its code
    };

    /// Size of one read of the body: a shorter read is the last one.
    static constexpr std::uint32_t kReadSize = 512;

    CHttpBase();
    virtual ~CHttpBase();
    CHttpBase(const CHttpBase&) = delete;
    CHttpBase& operator=(const CHttpBase&) = delete;

    /// GET; the body is written to `path` (created or replaced, missing folders created).
    virtual int GetToFile(const std::string& url, const std::string& path) = 0;
    /// GET; the body is returned in `out`.
    virtual int GetToString(const std::string& url, std::string& out) = 0;
    /// POST of `body`; the response body is returned in `out`.
    virtual int Post(const std::string& url, const std::string& body, std::string& out) = 0;

    /// Called on the request thread after each read of the body with the number of bytes read
    /// (the last read is shorter than kReadSize, possibly 0). Empty here; a subclass may watch the
    /// progress of a download.
    virtual void OnBodyRead(std::uint32_t bytes);

    /// Any thread: makes the running request stop at its next check with `error` 14.
    void Cancel();
    /// Whether Cancel was called since the current request started.
    bool Cancelled() const;

    /// Bytes of the body received by the current request.
    std::uint32_t bytesRead = 0;
    /// The response's Content-Length, 0 when absent.
    std::uint32_t contentLength = 0;
    /// Slot for a caller's shared object; nothing in the program fills it.
    std::shared_ptr<void> callback;
    /// Not used by the libcurl client, which takes the port from the URL.
    std::uint16_t port = 80;
    std::string proxyHost;
    std::uint16_t proxyPort = 0;
    std::string proxyUser;
    /// Secret: sent to the proxy only, never logged.
    std::string proxyPassword;
    /// PEM file of the certificate authorities to trust instead of the system's (tests and
    /// private deployments); empty means the system's store. Verification is never turned off.
    std::string caBundle;
    /// Value of the User-Agent header.
    std::string userAgent = "User-Agent";
    /// Content-Type of POST bodies; empty means the form encoding in UTF-8.
    std::string contentType;
    /// Reason of the last failed request; a successful request leaves it as it was.
    int error = 0;
    /// The transport's error code when `error` is 16.
    int lastInternetError = 0;

protected:
    /// Request thread: clears the cancel flag at the start of a request.
    void ResetCancel();

private:
    std::atomic<bool> m_cancelled{false};
};

}  // namespace Util
}  // namespace Tqmr
