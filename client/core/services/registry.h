#pragma once

#include "../platform/settings.h"
#include "exclusions_service.h"

#include <QObject>
#include <memory>

namespace corvane {

class ApiClient;
class AuthNotifier;
class BoolState;
class BrowserLauncher;
class Clock;
class DeviceInfo;
class DevicesProvider;
class ExclusionsService;
class HostLookup;
class PingNotifier;
class PreferencesStore;
class SecureStore;
class ServersProvider;
class StorageService;
class SupportService;
class TunnelChannel;
class VpnNotifier;

// Owns every long-lived object of the process, each made on first use. Tests
// build their own registry and replace platform parts before first use.
class Registry : public QObject {
    Q_OBJECT
public:
    explicit Registry(AppSettings settings = AppSettings(), QObject *parent = nullptr);
    ~Registry() override;

    const AppSettings &settings() const { return m_settings; }

    // The registry that a QML engine's singletons read (set by the root).
    static Registry *fromEngine(const QObject *engine);
    void attachTo(QObject *engine);

    // Platform parts; replaceable until first use.
    void setSecureStore(std::unique_ptr<SecureStore> store);
    void setPreferences(std::unique_ptr<PreferencesStore> prefs);
    void setTunnelChannel(std::unique_ptr<TunnelChannel> channel);
    void setClock(std::unique_ptr<Clock> clock);
    void setHostLookup(std::unique_ptr<HostLookup> lookup);
    void setDeviceInfo(std::unique_ptr<DeviceInfo> info);
    void setBrowserLauncher(std::unique_ptr<BrowserLauncher> launcher);

    SecureStore *secureStore();
    PreferencesStore *preferences();
    StorageService *storage();
    TunnelChannel *tunnelChannel();
    Clock *clock();
    HostLookup *hostLookup();
    DeviceInfo *deviceInfo();
    BrowserLauncher *browserLauncher();

    // The backend client and the auth session, made on first use.
    ApiClient *apiClient();
    AuthNotifier *authProvider();

    // The connection: controller, latency map, server list and the
    // split-tunnel exclusions. The preset catalogue lives with the settings
    // screens, so the root hands it in at start (until then no preset
    // service is excluded).
    VpnNotifier *vpnProvider();
    PingNotifier *pingProvider();
    ServersProvider *serversProvider();
    // The account's devices (the devices screen).
    DevicesProvider *devicesProvider();
    ExclusionsService *exclusionsService();
    // The support chat's own client of the web site's chat API.
    SupportService *supportService();
    void setPresetCatalogue(PresetCatalogue catalogue);

    // Boolean state controllers.
    BoolState *isTvProvider();
    BoolState *autoModeProvider();
    BoolState *killSwitchProvider();
    BoolState *splashGateProvider();

    // The shell's update check runs once per process (one registry per
    // process): true for the first caller only.
    bool claimUpdateCheck()
    {
        const bool first = !m_updateCheckClaimed;
        m_updateCheckClaimed = true;
        return first;
    }

private:
    AppSettings m_settings;
    std::unique_ptr<SecureStore> m_secureStore;
    std::unique_ptr<PreferencesStore> m_preferences;
    std::unique_ptr<StorageService> m_storage;
    std::unique_ptr<TunnelChannel> m_tunnelChannel;
    std::unique_ptr<Clock> m_clock;
    std::unique_ptr<HostLookup> m_hostLookup;
    std::unique_ptr<DeviceInfo> m_deviceInfo;
    std::unique_ptr<BrowserLauncher> m_browserLauncher;
    // The session goes before the client it uses (members end in reverse order).
    std::unique_ptr<ApiClient> m_apiClient;
    std::unique_ptr<AuthNotifier> m_auth;
    // The connection goes before everything it uses.
    std::unique_ptr<ExclusionsService> m_exclusions;
    std::unique_ptr<PingNotifier> m_ping;
    std::unique_ptr<VpnNotifier> m_vpn;
    std::unique_ptr<ServersProvider> m_servers;
    std::unique_ptr<DevicesProvider> m_devices;
    std::unique_ptr<SupportService> m_support;
    PresetCatalogue m_presetCatalogue;
    BoolState *m_isTv = nullptr;
    BoolState *m_autoMode = nullptr;
    BoolState *m_killSwitch = nullptr;
    BoolState *m_splashGate = nullptr;
    bool m_updateCheckClaimed = false;
};

// Loads "auto_mode" (absent means on) into autoModeProvider.
void initAutoMode(Registry &registry);

} // namespace corvane
