#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "config/xml_config_file.h"

/// The typed view of config.xml and of the version file fetched by the update check. Values that
/// a file leaves missing or empty keep what they had, so loading a second file over a first one
/// only replaces what the second one says.
///
/// Threads: one thread at a time uses an object.
class CVersionFile final : public CXMLConfigFile {
public:
    CVersionFile();
    ~CVersionFile() override;

    /// Reads every value from the root's children; false when VersionInfo is not four numbers
    /// (version then starts with -1).
    bool ReadValues() override;
    /// Writes nothing: the program never changes its configuration.
    bool WriteValues() override;
    /// "Config".
    std::string GetRootName() const override;

    const std::string& GetVersionFileURI() const { return m_versionFileUri; }
    const std::string& GetUpdateWebServerURL() const { return m_updateWebServerUrl; }
    const std::string& GetVersionInfo() const { return m_versionInfo; }
    const std::string& GetBrokerURI() const { return m_brokerUri; }
    const std::string& GetFirewallFaqURL() const { return m_firewallFaqUrl; }
    const std::string& GetSupportTEL() const { return m_supportTel; }
    const std::string& GetSupportMobileTEL() const { return m_supportMobileTel; }
    bool GetIsInstall() const { return m_isInstall; }
    /// The four parts of VersionInfo, compared as signed numbers by the update check.
    const std::array<std::int32_t, 4>& GetVersion() const { return m_version; }
    /// A secret: callers pass it on and never log or show it.
    const std::string& GetBrokerPassword() const { return m_brokerPassword; }

    /// The host of BrokerURI: the text after the first "//" up to the next "/" (or the end). A
    /// ":port" after the host is kept, and the connection check then uses that port. Empty when
    /// BrokerURI holds no "//".
    std::string GetBrokerHost() const;

private:
    std::string m_versionFileUri;
    std::string m_updateWebServerUrl;
    std::string m_versionInfo;
    std::string m_brokerUri;
    std::string m_firewallFaqUrl;
    std::string m_supportTel;
    std::string m_supportMobileTel;
    bool m_isInstall = false;
    std::array<std::int32_t, 4> m_version{};
    std::string m_brokerPassword;
};
