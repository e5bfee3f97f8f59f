/*
 * Builds the long-lived objects on demand and wires them together. Each getter creates its object
 * on the first call and returns the same pointer afterwards; asking for a service first asks for
 * the parts it needs, so one call to serversProvider also brings up the API client, the storage
 * and the whole connection controller. The registry keeps ownership and hands out raw pointers,
 * which is why replacements must be set before the getters run. QML reaches the same objects
 * through the create factories at the end, which find the registry by a property on the engine.
 */
#include "registry.h"

#include "../api/api_client.h"
#include "auth_service.h"
#include "devices_provider.h"
#include "exclusions_service.h"
#include "ping_service.h"
#include "servers_provider.h"
#include "support_service.h"
#include "vpn_service.h"

#include "../platform/browser_launcher.h"
#include "../platform/clock.h"
#include "../platform/device_info.h"
#include "../platform/host_lookup.h"
#include "../platform/tunnel_channel.h"
#include "../storage/preferences.h"
#include "../storage/secure_store.h"
#include "../storage/storage_service.h"
#include "state_controller.h"

#include <QQmlEngine>
#include <QVariant>

namespace corvane {

Registry::Registry(AppSettings settings, QObject *parent) : QObject(parent), m_settings(std::move(settings)) {}

// Gives null for a null engine and also for one that attachTo was never called on, because a
// missing property yields an invalid QVariant.
Registry *Registry::fromEngine(const QObject *engine)
{
    return engine ? engine->property("corvaneRegistry").value<Registry *>() : nullptr;
}

// Stores a plain pointer under the name fromEngine reads; the engine does not own the registry, so
// the registry has to outlive its use from QML.
void Registry::attachTo(QObject *engine)
{
    engine->setProperty("corvaneRegistry", QVariant::fromValue(this));
}

Registry::~Registry()
{
    // The channel is a QObject that may still deliver to services; drop it first.
    m_tunnelChannel.reset();
}

void Registry::setSecureStore(std::unique_ptr<SecureStore> store)
{
    // StorageService is constructed with the pointers of both stores, so a store swapped in after
    // that would not reach it. The assertion checks this in debug builds only.
    Q_ASSERT(!m_storage);
    m_secureStore = std::move(store);
}
void Registry::setPreferences(std::unique_ptr<PreferencesStore> prefs)
{
    Q_ASSERT(!m_storage);
    m_preferences = std::move(prefs);
}
// Assigning destroys the part held before. These setters carry no check, so call them before a
// service is built: PingNotifier, for one, keeps the raw channel and clock pointers it was given.
void Registry::setTunnelChannel(std::unique_ptr<TunnelChannel> channel) { m_tunnelChannel = std::move(channel); }
void Registry::setClock(std::unique_ptr<Clock> clock) { m_clock = std::move(clock); }
void Registry::setHostLookup(std::unique_ptr<HostLookup> lookup) { m_hostLookup = std::move(lookup); }
void Registry::setDeviceInfo(std::unique_ptr<DeviceInfo> info) { m_deviceInfo = std::move(info); }
void Registry::setBrowserLauncher(std::unique_ptr<BrowserLauncher> launcher) { m_browserLauncher = std::move(launcher); }

SecureStore *Registry::secureStore()
{
    if (!m_secureStore)
        m_secureStore = std::make_unique<KeychainSecureStore>(m_settings.keyringService);
    return m_secureStore.get();
}

PreferencesStore *Registry::preferences()
{
    if (!m_preferences)
        m_preferences = std::make_unique<SettingsPreferences>();
    return m_preferences.get();
}

StorageService *Registry::storage()
{
    if (!m_storage)
        m_storage = std::make_unique<StorageService>(secureStore(), preferences());
    return m_storage.get();
}

TunnelChannel *Registry::tunnelChannel()
{
    if (!m_tunnelChannel) {
        // Held as an EngineChannel until it is configured, as m_tunnelChannel only knows the base
        // type. A channel injected through setTunnelChannel skips this block and gets none of
        // these settings.
        auto channel = std::make_unique<EngineChannel>(m_settings.resolvedEngineSocket(), m_settings.engineProgram);
        channel->setCoreCommand(m_settings.coreCommand);
        // The system service, when installed, protects the whole machine; a
        // configured socket (CORVANE_ENGINE_SOCKET) overrides both.
        if (m_settings.engineSocket.isEmpty())
            channel->setSystemSocket(QStringLiteral("/run/corvane/engine.sock"));
        m_tunnelChannel = std::move(channel);
    }
    return m_tunnelChannel.get();
}

Clock *Registry::clock()
{
    if (!m_clock)
        m_clock = std::make_unique<SystemClock>();
    return m_clock.get();
}

HostLookup *Registry::hostLookup()
{
    if (!m_hostLookup)
        m_hostLookup = std::make_unique<HostLookup>();
    return m_hostLookup.get();
}

DeviceInfo *Registry::deviceInfo()
{
    if (!m_deviceInfo)
        m_deviceInfo = std::make_unique<DeviceInfo>();
    return m_deviceInfo.get();
}

BrowserLauncher *Registry::browserLauncher()
{
    if (!m_browserLauncher)
        m_browserLauncher = std::make_unique<BrowserLauncher>();
    return m_browserLauncher.get();
}

ApiClient *Registry::apiClient()
{
    if (!m_apiClient)
        m_apiClient = std::make_unique<ApiClient>(m_settings.apiBase, storage(), deviceInfo());
    return m_apiClient.get();
}

SupportService *Registry::supportService()
{
    if (!m_support)
        m_support = std::make_unique<SupportService>(m_settings.webBase, storage());
    return m_support.get();
}

AuthNotifier *Registry::authProvider()
{
    // The channel is passed as a function, not a pointer, so creating the session does not create
    // the channel; that happens when the function is first called.
    if (!m_auth)
        m_auth = std::make_unique<AuthNotifier>(apiClient(), storage(), deviceInfo(), [this] { return tunnelChannel(); });
    return m_auth.get();
}

PingNotifier *Registry::pingProvider()
{
    if (!m_ping)
        m_ping = std::make_unique<PingNotifier>(tunnelChannel(), clock());
    return m_ping.get();
}

ExclusionsService *Registry::exclusionsService()
{
    if (!m_exclusions)
        m_exclusions = std::make_unique<ExclusionsService>(preferences(), m_presetCatalogue);
    return m_exclusions.get();
}

void Registry::setPresetCatalogue(PresetCatalogue catalogue)
{
    // Works in either order: the catalogue is kept for an exclusions service built later and
    // pushed into one that already exists.
    m_presetCatalogue = std::move(catalogue);
    if (m_exclusions)
        m_exclusions->setCatalogue(m_presetCatalogue);
}

VpnNotifier *Registry::vpnProvider()
{
    if (!m_vpn) {
        // Each getter here may build its object in turn. None of them may call vpnProvider, since
        // m_vpn is still empty until the end and the calls would recurse. What the controller
        // points to must also outlive it: the owned parts are declared before m_vpn, and the
        // BoolState is a child object, deleted after all members.
        VpnDependencies deps;
        deps.channel = tunnelChannel();
        deps.storage = storage();
        deps.backend = VpnBackend::of(apiClient());
        deps.ping = pingProvider();
        deps.autoMode = autoModeProvider();
        deps.exclusions = exclusionsService();
        deps.hostLookup = hostLookup();
        deps.clock = clock();
        deps.probeHost = m_settings.probeHost;
        m_vpn = std::make_unique<VpnNotifier>(std::move(deps));
        // Starts from the default timings and overrides the health interval alone.
        VpnTimings timings;
        timings.healthInterval = std::chrono::milliseconds(m_settings.healthIntervalMs);
        m_vpn->setTimings(timings);
    }
    return m_vpn.get();
}

ServersProvider *Registry::serversProvider()
{
    if (!m_servers) {
        // The loader captures the client pointer, which stays valid because m_apiClient is
        // declared before m_servers and so destroyed after it.
        ApiClient *api = apiClient();
        m_servers = std::make_unique<ServersProvider>([api] { return api->getServers(); }, vpnProvider());
    }
    return m_servers.get();
}

DevicesProvider *Registry::devicesProvider()
{
    if (!m_devices) {
        ApiClient *api = apiClient();
        m_devices = std::make_unique<DevicesProvider>([api] { return api->getDevices(); });
        // One account's devices never show to the next one signed in.
        DevicesProvider *devices = m_devices.get();
        AuthNotifier *auth = authProvider();
        // The signal also comes for changes that leave the user signed in, hence the test. With
        // devices as the context object, the connection ends when the provider is destroyed.
        connect(auth, &AuthNotifier::changed, devices, [devices, auth] {
            if (!auth->isSignedIn())
                devices->reset();
        });
    }
    return m_devices.get();
}

BoolState *Registry::isTvProvider()
{
    // This and the three controllers below are children of the registry, so QObject deletes them
    // and no smart pointer may own them. Automatic mode alone starts as true.
    if (!m_isTv)
        m_isTv = new BoolState(false, this);
    return m_isTv;
}

BoolState *Registry::autoModeProvider()
{
    if (!m_autoMode)
        m_autoMode = new BoolState(true, this);
    return m_autoMode;
}

BoolState *Registry::killSwitchProvider()
{
    if (!m_killSwitch)
        m_killSwitch = new BoolState(false, this);
    return m_killSwitch;
}

BoolState *Registry::splashGateProvider()
{
    if (!m_splashGate)
        m_splashGate = new BoolState(false, this);
    return m_splashGate;
}

void initAutoMode(Registry &registry)
{
    // autoModeProvider never reads the store itself; it holds its default of true until this
    // function runs.
    bool on = true;
    try {
        on = registry.preferences()->getBool(prefs::autoMode).value_or(true);
    } catch (...) {
        // An unreadable store leaves the default: the client chooses.
    }
    registry.autoModeProvider()->setValue(on);
}

// ---- QML singletons ----------------------------------------------------------
// Their factories live here, with the owner of the objects, so that no service
// includes the registry above it.

namespace {

// The type is deduced from the getter passed in, so each factory returns exactly the object that
// C++ callers get.
template<typename T>
T *registryObject(QQmlEngine *engine, T *(Registry::*provider)())
{
    Registry *registry = Registry::fromEngine(engine);
    Q_ASSERT_X(registry, T::staticMetaObject.className(), "the root attaches the registry before loading QML");
    T *object = (registry->*provider)();
    // Without this the QML engine would take ownership of the singleton and delete an object that
    // the registry's unique_ptr also deletes.
    QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
    return object;
}

} // namespace

PingNotifier *PingNotifier::create(QQmlEngine *engine, QJSEngine *)
{
    return registryObject(engine, &Registry::pingProvider);
}

VpnNotifier *VpnNotifier::create(QQmlEngine *engine, QJSEngine *)
{
    return registryObject(engine, &Registry::vpnProvider);
}

ServersProvider *ServersProvider::create(QQmlEngine *engine, QJSEngine *)
{
    return registryObject(engine, &Registry::serversProvider);
}

} // namespace corvane
