#pragma once

#include "../models/models.h"
#include "vpn_config_source.h"
#include "vpn_health_monitor.h"
#include "vpn_heartbeat.h"
#include "vpn_state.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QJSEngine;
class QQmlEngine;

namespace corvane {

class ApiClient;
class BoolState;
class Clock;
class ExclusionsService;
class HostLookup;
class PingNotifier;
class PreferencesStore;
class StorageService;
class TunnelChannel;

// Pauses and limits of the controller; tests shrink them.
struct VpnTimings {
    std::chrono::milliseconds reconnectPause{600};      // after stopping the old tunnel
    std::chrono::milliseconds togglePause{32};          // before a connect from the button
    std::chrono::milliseconds controlCenterPause{100};  // before a connect from a shortcut
    std::chrono::milliseconds switchPause{300};         // between the two halves of a switch
    std::chrono::milliseconds networkProbeLimit{3000};  // name lookup of the probe host
    std::chrono::milliseconds configLimitWithCache{6000};
    std::chrono::milliseconds configLimitWithoutCache{15000};
    std::chrono::milliseconds cacheReadLimit{5000};     // the secure store may hang on a locked keyring
    std::chrono::milliseconds healthInterval{30000};
    // The proof through the tunnel waits this long for the probe host to answer.
    std::chrono::milliseconds tunnelProofLimit{10000};
    std::chrono::milliseconds heartbeatInterval{120000};
};

// The two backend calls the controller makes. Production uses ApiClient;
// unit tests of the state machine script them.
struct VpnBackend {
    using GetConfig = VpnConfigSource::Request;
    using Heartbeat = VpnHeartbeat::Send;
    GetConfig getConfig;
    Heartbeat heartbeat;

    static VpnBackend of(ApiClient *api);
};

// What the controller works with. All pointers outlive it.
struct VpnDependencies {
    TunnelChannel *channel = nullptr;
    StorageService *storage = nullptr;
    VpnBackend backend;
    PingNotifier *ping = nullptr;
    BoolState *autoMode = nullptr;
    ExclusionsService *exclusions = nullptr;
    HostLookup *hostLookup = nullptr;
    Clock *clock = nullptr;
    QString probeHost;
};

// Named parameters of VpnNotifier::connect.
struct VpnConnectOptions {
    std::optional<Server> server = std::nullopt;
    std::optional<QString> switchNotice = std::nullopt;
};

// The one place that starts and stops the tunnel (vpnProvider). Runs the
// connection sequence, listens to the engine's events and publishes every
// change as a new VpnState. Its parts: the configuration source
// (VpnConfigSource), the health monitor (VpnHealthMonitor) and the heartbeat
// (VpnHeartbeat); the server steps are in server_choice.h, the crash log in
// vpn_crash_log.h.
class VpnNotifier : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString status READ statusName NOTIFY changed)
    Q_PROPERTY(bool hasServer READ hasServer NOTIFY changed)
    Q_PROPERTY(QString serverId READ serverId NOTIFY changed)
    Q_PROPERTY(QString serverName READ serverName NOTIFY changed)
    Q_PROPERTY(QString serverCity READ serverCity NOTIFY changed)
    Q_PROPERTY(QString serverCountry READ serverCountry NOTIFY changed)
    Q_PROPERTY(QString serverCountryCode READ serverCountryCode NOTIFY changed)
    Q_PROPERTY(QDateTime connectedAt READ connectedAt NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString switchNotice READ switchNotice NOTIFY changed)
    Q_PROPERTY(bool youtubeSplit READ youtubeSplit NOTIFY changed)
    Q_PROPERTY(QVariantList servers READ serversVariant NOTIFY serversChanged)

public:
    static inline const QString kNoNetwork = QStringLiteral("NO_NETWORK");
    static inline const QString &kSubscriptionExpired = VpnConfigSource::kSubscriptionExpired;
    static inline const QString &kNoCacheMessage = VpnConfigSource::kNoCacheMessage;
    static inline const QString kPermissionDenied = QStringLiteral("VPN permission denied");
    static inline const QString kStartFailed = QStringLiteral("VPN start failed");
    // The engine's kill switch blocks the machine's traffic until the user
    // connects again or disconnects on purpose.
    static inline const QString kKillSwitchBlocked = QStringLiteral("KILL_SWITCH_BLOCKED");
    // The engine went away while the tunnel was up.
    static inline const QString kEngineStopped = QStringLiteral("Служба туннеля остановилась");

    using ConnectOptions = VpnConnectOptions;

    // Installs the handler for the engine's calls and clears the former
    // location of the configuration cache.
    explicit VpnNotifier(VpnDependencies deps, QObject *parent = nullptr);
    ~VpnNotifier() override;

    // Defined with the registry, which owns the controller.
    static VpnNotifier *create(QQmlEngine *engine, QJSEngine *);

    const VpnState &state() const { return m_state; }
    void setTimings(const VpnTimings &t);
    const VpnTimings &timings() const { return m_timings; }

    // ---- operations -------------------------------------------------------

    // Stops a running tunnel, checks the network, picks a server, fetches and
    // adapts the configuration and hands it to the engine. Completes when the
    // engine took it or the attempt failed (the failure lands in the state,
    // never in the caller). A second call while one runs returns at once.
    QCoro::Task<> connect(ConnectOptions options = {});
    // Stops the tunnel. A connect under way that has not yet handed its
    // configuration to the engine gives up at its next step.
    QCoro::Task<> disconnect();
    QCoro::Task<> toggle();
    QCoro::Task<> connectFromControlCenter();
    // The tunnel is up (from an earlier run, or reported without a known
    // server): connected, with the server of the cached configuration.
    QCoro::Task<> markConnectedFromBackground();
    // The engine's "status" was "blocked": the tunnel is down and its kill
    // switch holds the traffic.
    void markBlocked();
    void setServers(QList<Server> servers);
    const QList<Server> &servers() const { return m_servers; }
    void clearSwitchNotice();
    void dispose();

    // Need no controller: they read the preferences store only.
    static std::optional<QString> popCrashLog(PreferencesStore *preferences);
    static std::optional<Server> loadLastServer(PreferencesStore *preferences);

    // ---- steps, each done by the part named ---------------------------------

    QList<Server> _autoCandidates() const;
    std::optional<Server> _preferredServerOrNull() const;
    QCoro::Task<bool> _checkNetwork();
    // VpnConfigSource::fetch
    QCoro::Task<QJsonObject> _fetchConfig(bool autoMode, QStringList excluded, QStringList packages, bool killSwitch,
                                          std::optional<Server> server, bool *fromCache = nullptr);
    static QJsonObject _patchConfigForPlatform(QJsonObject config);
    static std::optional<Server> _resolveConnectedServer(const std::optional<Server> &server,
                                                         const QJsonObject &serverInfo);
    void _saveLastServer(const std::optional<Server> &server);
    // A reconnect that kept the old system tunnel for a swap and then failed.
    QCoro::Task<> _stopOldTunnel();
    void _migrateOldCache() { m_config.migrateOldCache(); }
    void _saveCrashLog(const QString &text);
    // The stored "last_connected_server" text, keys in a fixed order.
    static QString lastServerJson(const Server &server);

    void _startServerHealthMonitor() { m_health.start(); }
    QCoro::Task<> _checkConnectedServer() { return m_health.checkConnectedServer(); }
    QCoro::Task<> _autoSwitch() { return m_health.autoSwitch(); }
    void _startHeartbeat() { m_heartbeat.start(); }
    void _stopAll();
    static QPair<QString, int> probeTarget(const QString &setting) { return VpnHealthMonitor::probeTarget(setting); }

    bool isBusy() const { return m_busy; }
    bool heartbeatActive() const { return m_heartbeat.active(); }
    bool healthMonitorActive() const { return m_health.active(); }
    int healthFailures() const { return m_health.failures(); }

    // For the benchmark: called with the name of each step of a connection
    // ("probing", "network", "measuring", "measured", "fetching", "config",
    // "starting", "started", "connected"; "paused" after the button's pause).
    void setTrace(std::function<void(const char *)> trace) { m_trace = std::move(trace); }

    // ---- what QML and the automation port read ---------------------------

    QString statusName() const { return vpnStatusName(m_state.status()); }
    bool hasServer() const { return m_state.connectedServer().has_value(); }
    QString serverId() const;
    QString serverName() const;
    QString serverCity() const;
    QString serverCountry() const;
    QString serverCountryCode() const;
    QDateTime connectedAt() const { return m_state.connectedAt().value_or(QDateTime()); }
    QString error() const { return m_state.error().value_or(QString()); }
    QString switchNotice() const { return m_state.switchNotice().value_or(QString()); }
    bool youtubeSplit() const { return m_state.youtubeSplit(); }
    QVariantList serversVariant() const;
    // {"status": "connected", "server": id or null, "error": text or null}
    QJsonObject automationState() const;

    // Started without waiting, for QML.
    Q_INVOKABLE void startToggle();
    // Connects to the listed server with this id; an empty id lets the
    // client choose.
    Q_INVOKABLE void startConnect(const QString &serverId);
    Q_INVOKABLE void startDisconnect();
    Q_INVOKABLE void clearNotice() { clearSwitchNotice(); }
    // The last tunnel failure, once; empty when there is none.
    Q_INVOKABLE QString takeCrashLog();

signals:
    void stateChanged(const corvane::VpnState &previous);
    // After every change, for property bindings.
    void changed();
    void serversChanged();

private:
    void setState(VpnState next);
    void copy(VpnStateChange change = {}) { setState(m_state.copyWith(std::move(change))); }
    void onNativeCall(const QString &method, const QJsonValue &args);
    void onEngineLost();
    QCoro::Task<> onEngineAttached();
    QCoro::Task<> onConnected();
    QCoro::Task<> onVpnError(QJsonValue args);
    // The health monitor's move: disconnect, pause, connect to `server`.
    QCoro::Task<> switchTo(Server server, QString notice);
    void trace(const char *step) const
    {
        if (m_trace)
            m_trace(step);
    }
    PreferencesStore *prefs() const;

    VpnDependencies m_deps;
    VpnTimings m_timings;
    VpnState m_state;
    QList<Server> m_servers;
    VpnConfigSource m_config;
    VpnHealthMonitor m_health;
    VpnHeartbeat m_heartbeat;
    bool m_busy = false;
    bool m_killSwitchAsked = false;  // the last "start" asked the engine for its kill switch
    bool m_disposed = false;
    // "start" was taken and the engine has not yet said how it went.
    bool m_awaitingEngine = false;
    // Bumped by every disconnect: an attempt that sees it move while the
    // state is disconnected was cancelled by the user.
    quint64 m_stopRequests = 0;
    std::function<void(const char *)> m_trace;
};

} // namespace corvane
