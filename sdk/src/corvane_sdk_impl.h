#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link_settings.h"
#include "qxstack/corvane_sdk.h"
#include "sdk_log.h"

namespace Tqmr {
namespace QX {
namespace Sdk {

class CBrokerLink;

/// One overlay node: its settings, its current link to the broker, and the operations of
/// ICorvaneSdk on top of them.
///
/// Threads: any thread may call any operation. Settings live under m_settingsMutex; the link
/// pointer and the connecting flag under m_linkMutex. Connect runs the slow part (network)
/// with no lock held. The lost-link callback comes from the link's I/O thread, is read under
/// m_callbackMutex and called after releasing it. A link replaced or dropped while its own
/// I/O thread is inside the callback cannot be joined there; it is parked in m_retired until
/// the node is destroyed.
class CCorvaneSdkImpl final : public ICorvaneSdk {
public:
    CCorvaneSdkImpl();
    ~CCorvaneSdkImpl() override;
    CCorvaneSdkImpl(const CCorvaneSdkImpl&) = delete;
    CCorvaneSdkImpl& operator=(const CCorvaneSdkImpl&) = delete;

    int GetLastError() override { return m_lastError.load(); }

    bool SetBrokerUri(const char* uri) override;
    bool SetUserID(const char* user) override;
    bool SetPassword(const char* password) override;
    const char* GetBrokerUri() override;
    const char* GetUserID() override;
    const char* GetPassword() override { return ""; }

    bool SetBrokerCipherSuite(const char* suites) override;
    bool SetBrokerServerRootCA(const char* pemPath) override;
    bool SetBrokerClientCertificate(const char* pemPath) override;
    bool SetBrokerPrivateKey(const char* pemPath) override;
    const char* GetBrokerCipherSuite() override;
    void SetBrokerIgnoreCommonName(bool ignore) override;
    void SetBrokerIgnoreExpired(bool ignore) override;
    bool SetBrokerIgnoreCertCheck(bool ignore) override;
    bool GetBrokerIgnoreCommonName() override;
    bool GetBrokerIgnoreExpired() override;

    void SetQXSSL(bool on) override;
    bool GetQXSSL() override;
    bool SetQXCipherSuite(const char* suites) override;
    bool SetQXServerRootCA(const char* pemPath) override;
    bool SetQXClientCertificate(const char* pemPath) override;
    bool SetQXClientPrivateKey(const char* pemPath) override;
    const char* GetQXCipherSuite() override;
    void SetQXIgnoreCommonName(bool ignore) override;
    void SetQXIgnoreExpired(bool ignore) override;
    bool SetQXIgnoreCertCheck(bool ignore) override;
    bool GetQXIgnoreCommonName() override;
    bool GetQXIgnoreExpired() override;

    bool SetKeepAliveInterval(int seconds) override;
    int GetKeepAliveInterval() override;

    bool SetProxyHost(const char* host) override;
    bool SetProxyPort(uint16_t port) override;
    bool SetProxyUser(const char* user) override;
    bool SetProxyPassword(const char* password) override;
    bool SetPacFileURL(const char* url) override;
    const char* GetProxyHost() override;
    uint16_t GetProxyPort() override;
    const char* GetProxyUser() override;
    const char* GetProxyPassword() override { return ""; }

    void SetLogLevel(qx_log_level level) override;
    qx_log_level GetLogLevel() override;

    bool Connect() override;
    int GetConnectionStatus() override;
    void DisConnect() override;
    void SetConnErrCallBack(int (*fn)(void*), void* context) override;

    const char* GetIPAddrStr() override;
    int GetNetMask() override;

    ICorvaneSocket* CreateSocket(int zero, uint16_t port) override;

    int GetAddrInfo(const char* host, const char* service, const addrinfo* hints,
                    addrinfo** result) override;
    void FreeAddrInfo(addrinfo* list) override;

    bool RequestAccessCode(char* code, int codeSize, int* ttlSeconds) override;

private:
    bool Refuse(int code);
    /// Stores a string setting; false (code 1) for null.
    bool SetString(std::string& field, const char* value);
    /// Checks that a PEM file can be read as the given kind before storing its path.
    bool SetPemPath(std::string& field, const char* path, bool privateKey);
    std::shared_ptr<CBrokerLink> CurrentLink();
    /// Stops a link that is no longer current.
    void Retire(std::shared_ptr<CBrokerLink> link);
    void OnLinkLost();

    std::atomic<int> m_lastError{0};
    std::shared_ptr<std::atomic<int>> m_logLevel;
    CSdkLog m_log;

    // guards every setting below, and the getters' text copies
    std::mutex m_settingsMutex;
    std::string m_uri;
    SLinkSettings m_settings;
    std::string m_pacUrl;
    bool m_qxSsl = false;
    std::string m_qxCiphers, m_qxRootCa, m_qxCert, m_qxKey;
    bool m_qxIgnoreCommonName = false;
    bool m_qxIgnoreExpired = false;
    bool m_qxIgnoreCertCheck = false;
    std::string m_ipText;

    // guards m_link, m_connecting and m_retired
    std::mutex m_linkMutex;
    std::shared_ptr<CBrokerLink> m_link;
    bool m_connecting = false;
    std::vector<std::shared_ptr<CBrokerLink>> m_retired;

    // guards m_callback and m_callbackContext
    std::mutex m_callbackMutex;
    int (*m_callback)(void*) = nullptr;
    void* m_callbackContext = nullptr;
};

}  // namespace Sdk
}  // namespace QX
}  // namespace Tqmr
