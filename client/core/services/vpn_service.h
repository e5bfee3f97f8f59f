#pragma once

#include "../models/models.h"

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
class QTimer;

namespace corvane {

class AsyncLatch;
class ApiClient;
class BoolState;
class Clock;
class ExclusionsService;
class HostLookup;
class PingNotifier;
class PreferencesStore;
class Registry;
class StorageService;
class TunnelChannel;

// Where the connection stands, in this order.
enum class VpnStatus { Disconnected, Connecting, Connected, Disconnecting };

// "disconnected", "connecting", "connected", "disconnecting".
QString vpnStatusName(VpnStatus status);

// The fields a copy of VpnState may set. For status, connectedServer,
// connectedAt and youtubeSplit an empty field keeps the current value, so no
// copy can clear the server; error and switchNotice are never carried over.
struct VpnStateChange {
    std::optional<VpnStatus> status = std::nullopt;
    std::optional<Server> connectedServer = std::nullopt;
    std::optional<QDateTime> connectedAt = std::nullopt;
    std::optional<QString> error = std::nullopt;
    std::optional<QString> switchNotice = std::nullopt;
    std::optional<bool> youtubeSplit = std::nullopt;
};

// The connection as screens see it. Immutable.
class VpnState {
public:
    static VpnState initial() { return VpnState(); }

    VpnStatus status() const { return m_status; }
    const std::optional<Server> &connectedServer() const { return m_connectedServer; }
    const std::optional<QDateTime> &connectedAt() const { return m_connectedAt; }
    const std::optional<QString> &error() const { return m_error; }
    const std::optional<QString> &switchNotice() const { return m_switchNotice; }
    bool youtubeSplit() const { return m_youtubeSplit; }

    VpnState copyWith(VpnStateChange change = {}) const;

private:
    VpnStatus m_status = VpnStatus::Disconnected;
    std::optional<Server> m_connectedServer;
    std::optional<QDateTime> m_connectedAt;
    std::optional<QString> m_error;
    std::optional<QString> m_switchNotice;
    bool m_youtubeSplit = false;
};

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
    using GetConfig = std::function<QCoro::Task<QJsonObject>(bool autoMode, QStringList excluded,
                                                             QStringList packages, bool killSwitch, QString serverId)>;
    using Heartbeat = std::function<QCoro::Task<>(QString deviceId)>;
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
// connection sequence, listens to the engine's events, watches the connected
// server while the tunnel is up and publishes every change as a new VpnState.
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
    static inline const QString kSubscriptionExpired = QStringLiteral("SUBSCRIPTION_EXPIRED");
    static inline const QString kNoCacheMessage = QStringLiteral(
        "Нет подключения к серверу и нет кэша. Подключитесь к интернету для первого запуска.");
    static inline const QString kPermissionDenied = QStringLiteral("VPN permission denied");
    static inline const QString kStartFailed = QStringLiteral("VPN start failed");
    // The engine's kill switch blocks the machine's traffic until the user
    // connects again or disconnects on purpose.
    static inline const QString kKillSwitchBlocked = QStringLiteral("KILL_SWITCH_BLOCKED");
    static inline const QString kSwitchNoticePrefix = QStringLiteral("Переключились на ");
    // The engine went away while the tunnel was up.
    static inline const QString kEngineStopped = QStringLiteral("Служба туннеля остановилась");
    static constexpr int kDefaultPort = 443;
    // The probe host's port for the proof through the tunnel, unless the
    // setting names one ("host:port").
    static constexpr int kDefaultProbePort = 80;

    using ConnectOptions = VpnConnectOptions;

    // Installs the handler for the engine's calls and clears the former
    // location of the configuration cache.
    explicit VpnNotifier(VpnDependencies deps, QObject *parent = nullptr);
    ~VpnNotifier() override;

    static VpnNotifier *create(QQmlEngine *engine, QJSEngine *);

    const VpnState &state() const { return m_state; }
    void setTimings(const VpnTimings &t) { m_timings = t; }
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

    // ---- steps ------------------------------------------------------------

    QList<Server> _autoCandidates() const;
    std::optional<Server> _preferredServerOrNull() const;
    QCoro::Task<bool> _checkNetwork();
    // The "data" of "/config", or the cached one when the backend cannot be
    // reached (then `fromCache` is set); fails with "SUBSCRIPTION_EXPIRED"
    // after a 403.
    QCoro::Task<QJsonObject> _fetchConfig(bool autoMode, QStringList excluded, QStringList packages, bool killSwitch,
                                          std::optional<Server> server, bool *fromCache = nullptr);
    // Drops the log file setting and the per-application exclusions, which
    // the engine must not receive. Everything else stays as it was.
    static QJsonObject _patchConfigForPlatform(QJsonObject config);
    static std::optional<Server> _resolveConnectedServer(const std::optional<Server> &server,
                                                         const QJsonObject &serverInfo);
    void _saveLastServer(const std::optional<Server> &server);
    // A reconnect that kept the old system tunnel for a swap and then failed.
    QCoro::Task<> _stopOldTunnel();
    void _migrateOldCache();
    void _saveCrashLog(const QString &text);
    // "YYYY-MM-DD HH:MM:SS.mmm"
    static QString crashLogStamp(const QDateTime &at);
    // The stored "last_connected_server" text, keys in a fixed order.
    static QString lastServerJson(const Server &server);

    void _startServerHealthMonitor();
    QCoro::Task<> _checkConnectedServer();
    QCoro::Task<> _autoSwitch();
    void _startHeartbeat();
    void _stopAll();
    // A connection through the tunnel's local inbound to the probe host
    // that gets an answer back; true when there is no inbound to go through.
    QCoro::Task<bool> _proveTunnel();
    // The probe host setting split into its name and port.
    static QPair<QString, int> probeTarget(const QString &setting);

    bool isBusy() const { return m_busy; }
    bool heartbeatActive() const;
    bool healthMonitorActive() const;
    int healthFailures() const { return m_healthFailures; }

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
    void rememberInbound(const QJsonObject &config);
    QCoro::Task<> onConnected();
    QCoro::Task<> onVpnError(QJsonValue args);
    QCoro::Task<> heartbeatLoop(quint64 generation);
    QCoro::Task<bool> canConnectTo(QString host, int port);
    QCoro::Task<std::optional<QString>> readConfigCache();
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
    QTimer *m_heartbeatTimer = nullptr;
    QTimer *m_healthTimer = nullptr;
    int m_healthFailures = 0;
    bool m_busy = false;
    bool m_killSwitchAsked = false;  // the last "start" asked the engine for its kill switch
    bool m_healthCheckRunning = false;
    bool m_switching = false;
    bool m_disposed = false;
    // "start" was taken and the engine has not yet said how it went.
    bool m_awaitingEngine = false;
    // The local inbound of the running configuration (host, port, protocol).
    struct Inbound {
        QString host;
        int port = 0;
        QString protocol;
    };
    std::optional<Inbound> m_inbound;
    // Bumped by every disconnect: an attempt that sees it move while the
    // state is disconnected was cancelled by the user.
    quint64 m_stopRequests = 0;
    // Bumped by _stopAll and by each start of a timer, so that a check or a
    // heartbeat start that was under way cannot act for a stopped tunnel.
    quint64 m_healthGeneration = 0;
    quint64 m_heartbeatGeneration = 0;
    std::function<void(const char *)> m_trace;
};

// The server list (serversProvider): loaded from "/servers" once, kept until
// invalidated, then handed to the controller (which starts measuring).
class ServersProvider : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QVariantList servers READ serversVariant NOTIFY changed)
public:
    using Loader = std::function<QCoro::Task<QJsonArray>()>;
    enum class Phase { Idle, Loading, Failed, Loaded };

    ServersProvider(Loader loader, VpnNotifier *vpn, QObject *parent = nullptr);
    ~ServersProvider() override;

    static ServersProvider *create(QQmlEngine *engine, QJSEngine *);

    Phase phase() const { return m_phase; }
    bool isLoading() const { return m_phase == Phase::Loading; }
    bool hasError() const { return m_phase == Phase::Failed; }
    QString error() const { return m_error; }
    const QList<Server> &servers() const { return m_servers; }
    QVariantList serversVariant() const;

    // The list: loads it on first use, waits for a load under way, and fails
    // with the load's failure while the provider is in its failure state.
    QCoro::Task<QList<Server>> load();
    // Starts the first load without waiting; nothing when already loaded.
    Q_INVOKABLE void ensureLoaded();
    // Forgets the value and loads again.
    Q_INVOKABLE void invalidate();

signals:
    void changed();

private:
    QCoro::Task<> run(quint64 generation);

    Loader m_loader;
    VpnNotifier *m_vpn;
    Phase m_phase = Phase::Idle;
    QList<Server> m_servers;
    QString m_error;
    std::exception_ptr m_failure;
    quint64 m_generation = 0;
    std::unique_ptr<AsyncLatch> m_done;
};

// Loads "auto_mode" (absent means on) into autoModeProvider.
void initAutoMode(Registry &registry);

// A server as the QML screens see it.
QVariantMap serverToVariant(const Server &server);

} // namespace corvane

Q_DECLARE_METATYPE(corvane::VpnState)
