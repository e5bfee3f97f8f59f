#include "vpn_service.h"

#include "../api/api_client.h"
#include "../api/http.h"
#include "../platform/async.h"
#include "../platform/clock.h"
#include "../platform/failure.h"
#include "../platform/json_number.h"
#include "../platform/host_lookup.h"
#include "../platform/tunnel_channel.h"
#include "../storage/preferences.h"
#include "../storage/storage_service.h"
#include "exclusions_service.h"
#include "ping_service.h"
#include "registry.h"
#include "state_controller.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QPointer>
#include <QQmlEngine>
#include <QTcpSocket>
#include <QTimer>

Q_LOGGING_CATEGORY(lcVpn, "corvane.vpn")

namespace corvane {

namespace {

const QString kConfig = QStringLiteral("config");
const QString kServerInfo = QStringLiteral("serverInfo");

QString encodeCompact(const QJsonObject &o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// A JSON literal of one value.
QString jsonLiteral(const QJsonValue &v)
{
    const QByteArray array = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

QString textOrEmpty(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    return v.isString() ? v.toString() : QString();
}

// A port from a stored configuration: 1 to 65535, checked before conversion.
std::optional<int> optionalPort(const QJsonObject &o, const QString &key)
{
    return jsonInteger<int>(o.value(key), 1, 65535);
}

// The platform failure as the connection error shows it.
QString platformFailureText(const PlatformFailure &f)
{
    const QString message = f.message().isNull() ? QStringLiteral("null") : f.message();
    return QStringLiteral("PlatformException: ") + f.code() + QStringLiteral(" — ") + message;
}

} // namespace

QString vpnStatusName(VpnStatus status)
{
    switch (status) {
    case VpnStatus::Disconnected:
        return QStringLiteral("disconnected");
    case VpnStatus::Connecting:
        return QStringLiteral("connecting");
    case VpnStatus::Connected:
        return QStringLiteral("connected");
    case VpnStatus::Disconnecting:
        return QStringLiteral("disconnecting");
    }
    return QStringLiteral("disconnected");
}

// ---- VpnState -----------------------------------------------------------------

VpnState VpnState::copyWith(VpnStateChange change) const
{
    VpnState next = *this;
    if (change.status)
        next.m_status = *change.status;
    if (change.connectedServer)
        next.m_connectedServer = std::move(change.connectedServer);
    if (change.connectedAt)
        next.m_connectedAt = std::move(change.connectedAt);
    if (change.youtubeSplit)
        next.m_youtubeSplit = *change.youtubeSplit;
    next.m_error = std::move(change.error);
    next.m_switchNotice = std::move(change.switchNotice);
    return next;
}

// ---- VpnBackend ---------------------------------------------------------------

namespace {

QCoro::Task<QJsonObject> requestConfig(QPointer<ApiClient> client, bool autoMode, QStringList excluded,
                                       QStringList packages, bool killSwitch, QString serverId)
{
    if (!client)
        throw HttpFailure(HttpFailureKind::Cancelled, QStringLiteral("client closed"));
    QCoro::Task<QJsonObject> request =
        client->getConfig(autoMode, std::move(excluded), std::move(packages), killSwitch, std::move(serverId));
    co_return co_await std::move(request);
}

QCoro::Task<> sendHeartbeat(QPointer<ApiClient> client, QString deviceId)
{
    if (!client)
        throw HttpFailure(HttpFailureKind::Cancelled, QStringLiteral("client closed"));
    QCoro::Task<> request = client->heartbeat(std::move(deviceId));
    co_await std::move(request);
}

} // namespace

VpnBackend VpnBackend::of(ApiClient *api)
{
    QPointer<ApiClient> client(api);
    VpnBackend b;
    b.getConfig = [client](bool autoMode, QStringList excluded, QStringList packages, bool killSwitch,
                           QString serverId) {
        return requestConfig(client, autoMode, std::move(excluded), std::move(packages), killSwitch,
                             std::move(serverId));
    };
    b.heartbeat = [client](QString deviceId) { return sendHeartbeat(client, std::move(deviceId)); };
    return b;
}

// ---- VpnNotifier: life ----------------------------------------------------------

VpnNotifier::VpnNotifier(VpnDependencies deps, QObject *parent) : QObject(parent), m_deps(std::move(deps))
{
    QPointer<VpnNotifier> self(this);
    m_deps.channel->setMethodCallHandler([self](const QString &method, const QJsonValue &args) {
        if (self)
            self->onNativeCall(method, args);
    });
    QObject::connect(m_deps.channel, &TunnelChannel::engineLost, this, &VpnNotifier::onEngineLost);
    QObject::connect(m_deps.channel, &TunnelChannel::engineAttached, this,
                     [this] { fireAndForget(onEngineAttached()); });
    _migrateOldCache();
}

VpnNotifier::~VpnNotifier()
{
    _stopAll();
}

VpnNotifier *VpnNotifier::create(QQmlEngine *engine, QJSEngine *)
{
    Registry *registry = Registry::fromEngine(engine);
    Q_ASSERT_X(registry, "VpnNotifier", "the root attaches the registry before loading QML");
    VpnNotifier *vpn = registry->vpnProvider();
    QJSEngine::setObjectOwnership(vpn, QJSEngine::CppOwnership);
    return vpn;
}

PreferencesStore *VpnNotifier::prefs() const { return m_deps.storage->preferences(); }

void VpnNotifier::setState(VpnState next)
{
    const VpnState previous = m_state;
    m_state = std::move(next);
    if (previous.status() != m_state.status())
        qCInfo(lcVpn) << "status" << vpnStatusName(previous.status()) << "->" << vpnStatusName(m_state.status());
    emit stateChanged(previous);
    emit changed();
}

void VpnNotifier::dispose()
{
    _stopAll();
    m_disposed = true;
}

void VpnNotifier::_stopAll()
{
    if (m_heartbeatTimer) {
        m_heartbeatTimer->stop();
        m_heartbeatTimer->deleteLater();
        m_heartbeatTimer = nullptr;
    }
    if (m_healthTimer) {
        m_healthTimer->stop();
        m_healthTimer->deleteLater();
        m_healthTimer = nullptr;
    }
    ++m_heartbeatGeneration;
    ++m_healthGeneration;
    m_healthFailures = 0;
}

bool VpnNotifier::heartbeatActive() const { return m_heartbeatTimer && m_heartbeatTimer->isActive(); }
bool VpnNotifier::healthMonitorActive() const { return m_healthTimer && m_healthTimer->isActive(); }

// ---- connect ------------------------------------------------------------------------

QCoro::Task<> VpnNotifier::connect(ConnectOptions options)
{
    if (m_busy || m_disposed)
        co_return;
    m_busy = true;
    QPointer<VpnNotifier> self(this);
    // Lowered on every way out, also when this object is gone by then.
    struct BusyGuard {
        QPointer<VpnNotifier> owner;
        ~BusyGuard()
        {
            if (owner)
                owner->m_busy = false;
        }
    } guard{self};

    quint64 stops = m_stopRequests;
    // True when the user stopped the tunnel while this attempt waited and
    // nobody has asked for a connection since; the attempt then leaves the
    // state alone. A new request in between (status connecting again) lets
    // the attempt go on for it.
    auto cancelled = [this, &stops]() {
        if (m_stopRequests == stops)
            return false;
        if (m_state.status() == VpnStatus::Connecting) {
            stops = m_stopRequests;
            return false;
        }
        return true;
    };

    std::optional<QString> failure;
    bool crashLog = true;
    // A system engine carrying the whole machine swaps the old tunnel for the
    // new one in one step, so no packet goes out in the clear (or is blocked
    // by the kill switch) between them; the old one is stopped only if the
    // new one never gets started.
    bool oldTunnelUp = false;
    try {
        // 2. A reconnect stops the old tunnel first.
        if (m_state.status() == VpnStatus::Connected) {
            _stopAll();
            copy({.status = VpnStatus::Disconnecting});
            if (m_deps.channel->engineCaps().fullTunnel) {
                oldTunnelUp = true;
            } else {
                const QString stop = QStringLiteral("stop");
                co_await m_deps.channel->invoke(stop);
                if (!self)
                    co_return;
            }
            co_await delay(m_timings.reconnectPause);
            if (!self)
                co_return;
            trace("stopped");
        }

        // 3. No network, no request.
        trace("probing");
        const bool online = co_await _checkNetwork();
        if (!self || cancelled())
            co_return;
        trace("network");
        if (!online) {
            if (oldTunnelUp)
                co_await _stopOldTunnel();
            if (self)
                copy({.status = VpnStatus::Disconnected, .error = kNoNetwork});
            co_return;
        }

        // 4.
        if (m_state.status() == VpnStatus::Connecting)
            copy();
        else
            copy({.status = VpnStatus::Connecting});

        // 5. Automatic choice.
        std::optional<Server> server = options.server;
        if (!server && !m_servers.isEmpty()) {
            if (m_deps.ping->state().isEmpty()) {
                const QList<Server> all = m_servers;
                trace("measuring");
                co_await m_deps.ping->measureOnce(all);
                if (!self || cancelled())
                    co_return;
                trace("measured");
            }
            const QList<Server> candidates = _autoCandidates();
            server = m_deps.ping->bestServer(candidates);
            if (!server && !candidates.isEmpty())
                server = candidates.first();
        }

        // 6, 7.
        const bool killSwitch = prefs()->getBool(prefs::killSwitch).value_or(false);
        const QStringList excluded = m_deps.exclusions->getExcludedDomains();
        const QStringList packages = m_deps.exclusions->getExcludedPackages();

        // 8.
        bool fromCache = false;
        const bool autoMode = m_deps.autoMode->value();
        trace("fetching");
        const QJsonObject response =
            co_await _fetchConfig(autoMode, excluded, packages, killSwitch, server, &fromCache);
        if (!self || cancelled())
            co_return;
        trace("config");

        // 9.
        const QJsonValue configValue = response.value(kConfig);
        if (!configValue.isObject())
            throw TypeFailure(QStringLiteral("the configuration answer has no \"config\" object"));
        const QJsonObject config = _patchConfigForPlatform(configValue.toObject());
        const QJsonValue infoValue = response.value(kServerInfo);
        if (!infoValue.isUndefined() && !infoValue.isNull() && !infoValue.isObject())
            throw TypeFailure(QStringLiteral("the configuration answer has a \"serverInfo\" that is not an object"));
        const QJsonObject serverInfo = infoValue.toObject();
        const QString serverIp = textOrEmpty(serverInfo, QStringLiteral("ip"));

        // 10. A cached configuration may be for another server than the one
        // chosen; the server shown must be the one the tunnel really uses.
        if (fromCache && !serverInfo.isEmpty())
            server.reset();
        const std::optional<Server> connected = _resolveConnectedServer(server, serverInfo);
        _saveLastServer(connected);

        // 11.
        const QJsonValue split = serverInfo.value(QStringLiteral("youtubeSplit"));
        copy({.connectedServer = connected,
              .switchNotice = options.switchNotice,
              .youtubeSplit = split.isBool() && split.toBool()});

        // 12. The engine reports back through "vpn_connected" or "vpn_error".
        const QJsonValue startArgs = QJsonObject{{QStringLiteral("config"), encodeCompact(config)},
                                                 {QStringLiteral("serverIp"), serverIp},
                                                 {QStringLiteral("excludedPackages"), QJsonArray::fromStringList(packages)},
                                                 {QStringLiteral("killSwitch"), killSwitch}};
        m_killSwitchAsked = killSwitch;
        const QString start = QStringLiteral("start");
        trace("starting");
        rememberInbound(config);
        co_await m_deps.channel->invoke(start, startArgs);
        oldTunnelUp = false;
        if (!self)
            co_return;
        m_awaitingEngine = true;
        trace("started");
        qCInfo(lcVpn) << "engine took the configuration for" << (connected ? connected->id : QStringLiteral("the backend's choice"));
    } catch (const PlatformFailure &f) {
        failure = platformFailureText(f);
    } catch (const std::exception &e) {
        const QString text = failureText(e);
        if (text.contains(kSubscriptionExpired)) {
            failure = kSubscriptionExpired;
            crashLog = false;
        } else {
            failure = text;
        }
    } catch (...) {
        failure = QStringLiteral("Exception: unknown failure");
    }

    if (!failure || !self || cancelled())
        co_return;
    if (oldTunnelUp) {
        co_await _stopOldTunnel();
        if (!self)
            co_return;
    }
    qCWarning(lcVpn) << "connection attempt failed:" << *failure;
    if (crashLog)
        _saveCrashLog(*failure);
    copy({.status = VpnStatus::Disconnected, .error = *failure});
}

QCoro::Task<> VpnNotifier::_stopOldTunnel()
{
    try {
        const QString stop = QStringLiteral("stop");
        co_await m_deps.channel->invoke(stop);
    } catch (const std::exception &e) {
        qCWarning(lcVpn) << "stopping the previous tunnel failed:" << failureText(e);
    }
}

QCoro::Task<> VpnNotifier::disconnect()
{
    QPointer<VpnNotifier> self(this);
    _stopAll();
    ++m_stopRequests;
    m_awaitingEngine = false;
    copy({.status = VpnStatus::Disconnecting});
    try {
        const QString stop = QStringLiteral("stop");
        co_await m_deps.channel->invoke(stop);
        if (!self)
            co_return;
        setState(VpnState::initial());
    } catch (const std::exception &e) {
        qCWarning(lcVpn) << "stop failed:" << failureText(e);
        if (self)
            copy({.status = VpnStatus::Disconnected});
    }
}

QCoro::Task<> VpnNotifier::toggle()
{
    QPointer<VpnNotifier> self(this);
    switch (m_state.status()) {
    case VpnStatus::Connected:
    case VpnStatus::Connecting:
        co_await disconnect();
        break;
    case VpnStatus::Disconnected: {
        copy({.status = VpnStatus::Connecting});
        const quint64 stops = m_stopRequests;
        co_await delay(m_timings.togglePause);
        if (!self || m_stopRequests != stops)
            co_return; // stopped again during the pause
        trace("paused");
        const VpnConnectOptions options{.server = _preferredServerOrNull()};
        co_await connect(options);
        break;
    }
    case VpnStatus::Disconnecting:
        break;
    }
}

QCoro::Task<> VpnNotifier::connectFromControlCenter()
{
    if (m_state.status() != VpnStatus::Disconnected)
        co_return;
    QPointer<VpnNotifier> self(this);
    copy({.status = VpnStatus::Connecting});
    const quint64 stops = m_stopRequests;
    co_await delay(m_timings.controlCenterPause);
    if (!self || m_stopRequests != stops)
        co_return;
    const VpnConnectOptions options{.server = _preferredServerOrNull()};
    co_await connect(options);
}

QCoro::Task<> VpnNotifier::markConnectedFromBackground()
{
    QPointer<VpnNotifier> self(this);
    std::optional<Server> server;
    try {
        const std::optional<QString> cached = co_await readConfigCache();
        if (cached && !cached->isEmpty()) {
            const QJsonDocument doc = QJsonDocument::fromJson(cached->toUtf8());
            rememberInbound(doc.object().value(kConfig).toObject());
            const QJsonValue info = doc.object().value(kServerInfo);
            if (doc.isObject() && info.isObject()) {
                const QJsonObject o = info.toObject();
                Server s;
                s.id = textOrEmpty(o, QStringLiteral("id"));
                s.name = textOrEmpty(o, QStringLiteral("name"));
                s.country = textOrEmpty(o, QStringLiteral("country"));
                s.countryCode = textOrEmpty(o, QStringLiteral("countryCode"));
                s.city = textOrEmpty(o, QStringLiteral("city"));
                s.ip = textOrEmpty(o, QStringLiteral("ip"));
                s.port = optionalPort(o, QStringLiteral("port"));
                server = s;
            }
        }
    } catch (...) {
        // No server then; the state still says connected.
    }
    if (!self)
        co_return;
    copy({.status = VpnStatus::Connected, .connectedServer = server, .connectedAt = m_deps.clock->now()});
    _startHeartbeat();
    _startServerHealthMonitor();
}

void VpnNotifier::markBlocked()
{
    _stopAll();
    copy({.status = VpnStatus::Disconnected, .error = kKillSwitchBlocked});
}

void VpnNotifier::setServers(QList<Server> servers)
{
    m_servers = std::move(servers);
    emit serversChanged();
    if (!m_servers.isEmpty())
        m_deps.ping->measure(m_servers);
}

void VpnNotifier::clearSwitchNotice() { copy(); }

// ---- native events ------------------------------------------------------------------

void VpnNotifier::onNativeCall(const QString &method, const QJsonValue &args)
{
    if (method != QLatin1String("connectFromWidget"))
        m_awaitingEngine = false;
    if (method == QLatin1String("vpn_connected")) {
        fireAndForget(onConnected());
    } else if (method == QLatin1String("vpn_disconnected")) {
        // While disconnecting, this is the echo of the controller's own
        // "stop" (a reconnect, a disconnect): whoever stopped finishes the
        // change. Showing it would flash a false "disconnected" mid-reconnect.
        if (m_state.status() == VpnStatus::Disconnecting)
            return;
        _stopAll();
        setState(VpnState::initial());
    } else if (method == QLatin1String("vpn_permission_denied")) {
        _stopAll();
        copy({.status = VpnStatus::Disconnected, .error = kPermissionDenied});
    } else if (method == QLatin1String("vpn_error")) {
        fireAndForget(onVpnError(args));
    } else if (method == QLatin1String("connectFromWidget")) {
        fireAndForget(connectFromControlCenter());
    }
}

void VpnNotifier::onEngineLost()
{
    if (m_disposed)
        return;
    // An attempt under way fails on its own path: its waiting call has
    // failed, or its next call finds (or starts) an engine.
    if (m_busy)
        return;
    if (m_state.status() == VpnStatus::Connected) {
        fireAndForget(onVpnError(QJsonValue(kEngineStopped)));
    } else if (m_state.status() == VpnStatus::Connecting && m_awaitingEngine) {
        m_awaitingEngine = false;
        const QString text = platformFailureText(PlatformFailure(
            QStringLiteral("ENGINE_DISCONNECTED"), QStringLiteral("the tunnel engine closed the connection")));
        qCWarning(lcVpn) << "connection attempt failed:" << text;
        _saveCrashLog(text);
        _stopAll();
        copy({.status = VpnStatus::Disconnected, .error = text});
    }
}

QCoro::Task<> VpnNotifier::onEngineAttached()
{
    if (m_disposed || m_busy || m_state.status() != VpnStatus::Disconnected)
        co_return;
    QPointer<VpnNotifier> self(this);
    QJsonValue status;
    try {
        const QString method = QStringLiteral("status");
        status = co_await m_deps.channel->invoke(method);
    } catch (const std::exception &e) {
        qCInfo(lcVpn) << "status after the engine came back:" << failureText(e);
        co_return;
    }
    if (!self || m_busy || m_state.status() != VpnStatus::Disconnected)
        co_return;
    if (status.isString() && status.toString() == QLatin1String("connected")) {
        qCInfo(lcVpn) << "the engine came back with the tunnel up";
        co_await markConnectedFromBackground();
    }
}

void VpnNotifier::rememberInbound(const QJsonObject &config)
{
    m_inbound.reset();
    for (const QJsonValue &v : config.value(QStringLiteral("inbounds")).toArray()) {
        const QJsonObject in = v.toObject();
        const QString protocol = in.value(QStringLiteral("protocol")).toString();
        if (protocol != QLatin1String("socks") && protocol != QLatin1String("http"))
            continue;
        const std::optional<int> port = optionalPort(in, QStringLiteral("port"));
        if (!port)
            continue;
        // The engine keeps every inbound on loopback whatever it says.
        QString host = in.value(QStringLiteral("listen")).toString();
        if (host != QLatin1String("::1") && !host.startsWith(QLatin1String("127.")))
            host = QStringLiteral("127.0.0.1");
        m_inbound = Inbound{host, *port, protocol};
        if (protocol == QLatin1String("socks"))
            return;  // preferred: it carries any TCP, not only HTTP
    }
}

QCoro::Task<> VpnNotifier::onConnected()
{
    if (!m_state.connectedServer()) {
        co_await markConnectedFromBackground();
        co_return;
    }
    trace("connected");
    copy({.status = VpnStatus::Connected, .connectedAt = m_deps.clock->now()});
    _startHeartbeat();
    _startServerHealthMonitor();
}

QCoro::Task<> VpnNotifier::onVpnError(QJsonValue args)
{
    const QString message = args.isString() ? args.toString() : kStartFailed;
    qCWarning(lcVpn) << "engine reports a failure:" << message;
    _saveCrashLog(message);
    // The tunnel is not up any more: its heartbeat and health check stop too.
    _stopAll();
    // An engine that enforces the kill switch keeps the traffic blocked now;
    // the banner names that instead of the core's message (kept in the log).
    const bool blocked = m_killSwitchAsked && m_deps.channel && m_deps.channel->engineCaps().killSwitch;
    copy({.status = VpnStatus::Disconnected, .error = blocked ? kKillSwitchBlocked : message});
    co_return;
}

// ---- crash log, last server, migration ------------------------------------------------

QString VpnNotifier::crashLogStamp(const QDateTime &at)
{
    // Qt keeps milliseconds only, so the optional microsecond digits never apply.
    return at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

void VpnNotifier::_saveCrashLog(const QString &text)
{
    try {
        prefs()->setString(prefs::vpnCrashLog,
                           QLatin1Char('[') + crashLogStamp(m_deps.clock->now()) + QStringLiteral("] ") + text);
    } catch (...) {
        // A crash log that cannot be written is not worth another failure.
    }
}

std::optional<QString> VpnNotifier::popCrashLog(PreferencesStore *preferences)
{
    try {
        const auto log = preferences->getString(prefs::vpnCrashLog);
        if (!log)
            return std::nullopt;
        preferences->remove(prefs::vpnCrashLog);
        return log;
    } catch (...) {
        return std::nullopt;
    }
}

QString VpnNotifier::takeCrashLog() { return popCrashLog(prefs()).value_or(QString()); }

std::optional<Server> VpnNotifier::loadLastServer(PreferencesStore *preferences)
{
    try {
        const auto text = preferences->getString(prefs::lastConnectedServer);
        if (!text)
            return std::nullopt;
        const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8());
        if (!doc.isObject())
            return std::nullopt;
        return Server::fromJson(doc.object());
    } catch (...) {
        return std::nullopt;
    }
}

QString VpnNotifier::lastServerJson(const Server &s)
{
    // By hand, to keep the stored keys in their fixed order.
    const QJsonValue ip = s.ip.isEmpty() ? QJsonValue() : QJsonValue(s.ip);
    const QJsonValue port = s.port ? QJsonValue(*s.port) : QJsonValue();
    const QJsonValue protocol = s.protocol.isEmpty() ? QJsonValue() : QJsonValue(s.protocol);
    const QList<QPair<QString, QJsonValue>> fields{
        {QStringLiteral("id"), s.id},           {QStringLiteral("name"), s.name},
        {QStringLiteral("country"), s.country}, {QStringLiteral("countryCode"), s.countryCode},
        {QStringLiteral("city"), s.city},       {QStringLiteral("ip"), ip},
        {QStringLiteral("port"), port},         {QStringLiteral("protocol"), protocol},
    };
    QStringList parts;
    for (const auto &[key, value] : fields)
        parts << jsonLiteral(key) + QLatin1Char(':') + jsonLiteral(value);
    return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
}

void VpnNotifier::_saveLastServer(const std::optional<Server> &server)
{
    if (!server || server->id.isEmpty())
        return;
    try {
        prefs()->setString(prefs::lastConnectedServer, lastServerJson(*server));
    } catch (...) {
        // Saved without anyone waiting: a failure only loses the hint.
    }
}

void VpnNotifier::_migrateOldCache()
{
    try {
        prefs()->remove(prefs::cachedConfigNormal);
    } catch (...) {
    }
}

// ---- servers ----------------------------------------------------------------------------

QList<Server> VpnNotifier::_autoCandidates() const
{
    QList<Server> out;
    for (const Server &s : m_servers)
        if (s.countryCode.toUpper() != QLatin1String("RU"))
            out.append(s);
    return out;
}

std::optional<Server> VpnNotifier::_preferredServerOrNull() const
{
    try {
        const auto autoMode = prefs()->getBool(prefs::autoMode);
        if (!autoMode || *autoMode)
            return std::nullopt;
        const auto id = prefs()->getString(prefs::preferredServerId);
        if (!id)
            return std::nullopt;
        for (const Server &s : m_servers)
            if (s.id == *id)
                return s;
        const auto last = loadLastServer(prefs());
        if (last && last->id == *id)
            return last;
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<Server> VpnNotifier::_resolveConnectedServer(const std::optional<Server> &server,
                                                          const QJsonObject &serverInfo)
{
    if (server)
        return server;
    if (serverInfo.isEmpty())
        return std::nullopt;
    Server s;
    s.id = textOrEmpty(serverInfo, QStringLiteral("id"));
    s.name = textOrEmpty(serverInfo, QStringLiteral("name"));
    s.country = textOrEmpty(serverInfo, QStringLiteral("country"));
    s.countryCode = textOrEmpty(serverInfo, QStringLiteral("countryCode"));
    s.city = textOrEmpty(serverInfo, QStringLiteral("city"));
    s.ip = textOrEmpty(serverInfo, QStringLiteral("ip"));
    // Kept: the health check must probe the port the server really serves.
    s.port = optionalPort(serverInfo, QStringLiteral("port"));
    return s;
}

QCoro::Task<bool> VpnNotifier::_checkNetwork()
{
    try {
        const QString host = probeTarget(m_deps.probeHost).first;
        co_return co_await m_deps.hostLookup->resolves(host, m_timings.networkProbeLimit);
    } catch (...) {
        co_return false;
    }
}

// ---- configuration ------------------------------------------------------------------------

QCoro::Task<std::optional<QString>> VpnNotifier::readConfigCache()
{
    try {
        QCoro::Task<std::optional<QString>> read = m_deps.storage->getVpnConfigCache();
        const auto result = co_await withTimeout(std::move(read), m_timings.cacheReadLimit);
        if (result)
            co_return *result;
        qCWarning(lcVpn) << "the configuration cache did not answer in time";
    } catch (const std::exception &e) {
        qCWarning(lcVpn) << "the configuration cache cannot be read:" << failureText(e);
    }
    co_return std::nullopt;
}

QCoro::Task<QJsonObject> VpnNotifier::_fetchConfig(bool autoMode, QStringList excluded, QStringList packages,
                                                   bool killSwitch, std::optional<Server> server, bool *fromCache)
{
    QPointer<VpnNotifier> self(this);
    const std::optional<QString> cache = co_await readConfigCache();
    if (!self)
        throw PlainFailure(QStringLiteral("the connection controller has gone"));
    const auto limit = cache ? m_timings.configLimitWithCache : m_timings.configLimitWithoutCache;

    std::optional<QJsonObject> fetched;
    bool refused = false;
    // GCC 12 destroys temporaries of a conditional expression twice when they
    // sit inside a co_await expression: every argument below is a named local.
    QString serverId;
    if (server)
        serverId = server->id;
    try {
        QCoro::Task<QJsonObject> request =
            m_deps.backend.getConfig(autoMode, std::move(excluded), std::move(packages), killSwitch, serverId);
        fetched = co_await withTimeout(std::move(request), limit);
        if (!fetched)
            qCWarning(lcVpn) << "no configuration within" << limit.count() << "ms";
    } catch (const HttpFailure &f) {
        refused = f.status() == 403;
        qCWarning(lcVpn) << "configuration request failed:" << f.text();
    } catch (const std::exception &e) {
        qCWarning(lcVpn) << "configuration request failed:" << failureText(e);
    }
    if (!self)
        throw PlainFailure(QStringLiteral("the connection controller has gone"));

    if (fetched) {
        try {
            const QString encoded = encodeCompact(*fetched);
            co_await m_deps.storage->saveVpnConfigCache(encoded);
        } catch (const std::exception &e) {
            // The fresh configuration is still good; only the fallback is lost.
            qCWarning(lcVpn) << "the configuration cache cannot be written:" << failureText(e);
        }
        co_return *fetched;
    }

    if (refused) {
        try {
            const QString expiredMark;
            co_await m_deps.storage->saveVpnConfigCache(expiredMark);
        } catch (const std::exception &e) {
            qCWarning(lcVpn) << "the expiry mark cannot be written:" << failureText(e);
        }
        throw PlainFailure(kSubscriptionExpired);
    }
    if (!cache)
        throw PlainFailure(kNoCacheMessage);
    if (cache->isEmpty())
        throw PlainFailure(kSubscriptionExpired);
    const QJsonDocument doc = QJsonDocument::fromJson(cache->toUtf8());
    if (!doc.isObject())
        throw PlainFailure(QStringLiteral("the cached configuration is damaged"));
    qCInfo(lcVpn) << "backend unreachable: using the cached configuration";
    if (fromCache)
        *fromCache = true;
    co_return doc.object();
}

QJsonObject VpnNotifier::_patchConfigForPlatform(QJsonObject config)
{
    const QJsonValue log = config.value(QStringLiteral("log"));
    if (log.isObject()) {
        QJsonObject copy = log.toObject();
        copy.remove(QStringLiteral("output"));
        config.insert(QStringLiteral("log"), copy);
    }
    const QJsonValue inbounds = config.value(QStringLiteral("inbounds"));
    if (inbounds.isArray()) {
        QJsonArray out;
        for (const QJsonValue &in : inbounds.toArray()) {
            if (in.isObject()) {
                QJsonObject copy = in.toObject();
                copy.remove(QStringLiteral("exclude_package"));
                out.append(copy);
            } else {
                out.append(in);
            }
        }
        config.insert(QStringLiteral("inbounds"), out);
    }
    return config;
}

// ---- health monitor and heartbeat ------------------------------------------------------------

void VpnNotifier::_startServerHealthMonitor()
{
    if (m_healthTimer) {
        m_healthTimer->stop();
        m_healthTimer->deleteLater();
    }
    ++m_healthGeneration;
    m_healthFailures = 0;
    m_healthCheckRunning = false;
    m_healthTimer = new QTimer(this);
    m_healthTimer->setInterval(m_timings.healthInterval);
    QObject::connect(m_healthTimer, &QTimer::timeout, this, [this] { fireAndForget(_checkConnectedServer()); });
    m_healthTimer->start();
}

QCoro::Task<bool> VpnNotifier::canConnectTo(QString host, int port)
{
    // No time limit of our own: the system's connect timeout decides, and a
    // check still under way makes the next tick skip.
    auto socket = std::make_unique<QTcpSocket>();
    auto latch = std::make_unique<AsyncLatch>();
    QObject::connect(socket.get(), &QTcpSocket::connected, latch.get(), &AsyncLatch::fire);
    QObject::connect(socket.get(), &QTcpSocket::errorOccurred, latch.get(), &AsyncLatch::fire);
    socket->connectToHost(host, quint16(port));
    if (socket->state() != QAbstractSocket::ConnectedState && socket->state() != QAbstractSocket::UnconnectedState)
        co_await latch->wait();
    const bool ok = socket->state() == QAbstractSocket::ConnectedState;
    socket->abort();
    co_return ok;
}

QCoro::Task<> VpnNotifier::_checkConnectedServer()
{
    const std::optional<Server> server = m_state.connectedServer();
    if (!server || server->ip.isEmpty() || m_state.status() != VpnStatus::Connected)
        co_return;
    if (m_healthCheckRunning)
        co_return;
    m_healthCheckRunning = true;
    const quint64 generation = m_healthGeneration;
    const QString host = server->ip;
    const int port = server->port.value_or(kDefaultPort);
    QPointer<VpnNotifier> self(this);
    bool ok = co_await canConnectTo(host, port);
    if (!self || generation != m_healthGeneration)
        co_return; // the monitor was stopped or restarted meanwhile
    // The server answering proves nothing about the tunnel: go through it.
    if (ok) {
        ok = co_await _proveTunnel();
        if (!self || generation != m_healthGeneration)
            co_return;
        if (!ok)
            qCWarning(lcVpn) << "the server answers but the tunnel does not carry traffic";
    }
    m_healthCheckRunning = false;
    if (m_state.status() != VpnStatus::Connected)
        co_return;
    if (ok) {
        m_healthFailures = 0;
        co_return;
    }
    ++m_healthFailures;
    qCWarning(lcVpn) << "health check failed" << m_healthFailures << "time(s) for" << server->id;
    if (m_healthFailures >= 2)
        co_await _autoSwitch();
}

QPair<QString, int> VpnNotifier::probeTarget(const QString &setting)
{
    // "host" or "host:port"; an IPv6 address needs brackets to carry a port.
    const qsizetype colon = setting.lastIndexOf(QLatin1Char(':'));
    if (colon > 0 && setting.indexOf(QLatin1Char(':')) == colon) {
        bool ok = false;
        const int port = setting.mid(colon + 1).toInt(&ok);
        if (ok && port >= 1 && port <= 65535)
            return {setting.left(colon), port};
    }
    if (setting.startsWith(QLatin1Char('[')) && setting.contains(QLatin1String("]:"))) {
        bool ok = false;
        const int port = setting.section(QLatin1String("]:"), 1).toInt(&ok);
        if (ok && port >= 1 && port <= 65535)
            return {setting.section(QLatin1String("]:"), 0, 0).mid(1), port};
    }
    return {setting, kDefaultProbePort};
}

QCoro::Task<bool> VpnNotifier::_proveTunnel()
{
    if (!m_inbound)
        co_return true;
    const QPair<QString, int> target = probeTarget(m_deps.probeHost);
    const QString host = target.first;
    const int port = target.second;
    auto socket = std::make_unique<QTcpSocket>();
    const auto type = m_inbound->protocol == QLatin1String("socks") ? QNetworkProxy::Socks5Proxy
                                                                    : QNetworkProxy::HttpProxy;
    socket->setProxy(QNetworkProxy(type, m_inbound->host, quint16(m_inbound->port)));
    auto latch = std::make_unique<AsyncLatch>();
    bool answered = false;
    QObject::connect(socket.get(), &QTcpSocket::connected, socket.get(), [s = socket.get(), host] {
        // Any answer will do; a core that cannot reach the server closes instead.
        s->write("HEAD / HTTP/1.1\r\nHost: " + host.toUtf8() + "\r\nConnection: close\r\n\r\n");
    });
    QObject::connect(socket.get(), &QTcpSocket::readyRead, latch.get(), [&answered, l = latch.get()] {
        answered = true;
        l->fire();
    });
    QObject::connect(socket.get(), &QTcpSocket::errorOccurred, latch.get(), &AsyncLatch::fire);
    QObject::connect(socket.get(), &QTcpSocket::disconnected, latch.get(), &AsyncLatch::fire);
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, latch.get(), &AsyncLatch::fire);
    limit.start(m_timings.tunnelProofLimit);
    socket->connectToHost(host, quint16(port));
    co_await latch->wait();
    answered = answered || socket->bytesAvailable() > 0;
    socket->disconnect();
    socket->abort();
    co_return answered;
}

QCoro::Task<> VpnNotifier::_autoSwitch()
{
    if (m_servers.isEmpty() || m_switching)
        co_return;
    m_switching = true;
    QPointer<VpnNotifier> self(this);
    struct Flag {
        QPointer<VpnNotifier> owner;
        ~Flag()
        {
            if (owner)
                owner->m_switching = false;
        }
    } flag{self};

    const QList<Server> all = m_servers;
    co_await m_deps.ping->measureOnce(all);
    // Only a tunnel that is still up is moved; the user may have stopped it.
    if (!self || m_state.status() != VpnStatus::Connected)
        co_return;
    const QString leaving = m_state.connectedServer() ? m_state.connectedServer()->id : QString();
    QList<Server> candidates;
    for (const Server &s : _autoCandidates())
        if (s.id != leaving)
            candidates.append(s);
    const std::optional<Server> best = m_deps.ping->bestServer(candidates);
    if (!best) {
        qCWarning(lcVpn) << "no other server to switch to";
        co_return;
    }
    const QString notice = kSwitchNoticePrefix + best->city + QStringLiteral(" (") + best->country + QLatin1Char(')');
    qCInfo(lcVpn) << "switching from" << leaving << "to" << best->id;
    co_await disconnect();
    if (!self)
        co_return;
    const quint64 stops = m_stopRequests;
    co_await delay(m_timings.switchPause);
    if (!self || m_stopRequests != stops)
        co_return;
    const VpnConnectOptions options{.server = best, .switchNotice = notice};
    co_await connect(options);
}

void VpnNotifier::_startHeartbeat()
{
    if (m_heartbeatTimer) {
        m_heartbeatTimer->stop();
        m_heartbeatTimer->deleteLater();
        m_heartbeatTimer = nullptr;
    }
    fireAndForget(heartbeatLoop(++m_heartbeatGeneration));
}

QCoro::Task<> VpnNotifier::heartbeatLoop(quint64 generation)
{
    QPointer<VpnNotifier> self(this);
    QString deviceId;
    try {
        deviceId = co_await m_deps.storage->getDeviceId();
    } catch (...) {
        deviceId = QStringLiteral("unknown");
    }
    if (!self || generation != m_heartbeatGeneration)
        co_return;
    auto send = [backend = m_deps.backend, deviceId] {
        if (backend.heartbeat)
            fireAndForget(backend.heartbeat(deviceId));
    };
    send();
    m_heartbeatTimer = new QTimer(this);
    m_heartbeatTimer->setInterval(m_timings.heartbeatInterval);
    QObject::connect(m_heartbeatTimer, &QTimer::timeout, this, send);
    m_heartbeatTimer->start();
}

// ---- QML ---------------------------------------------------------------------------------------

QString VpnNotifier::serverId() const { return m_state.connectedServer() ? m_state.connectedServer()->id : QString(); }
QString VpnNotifier::serverName() const
{
    return m_state.connectedServer() ? m_state.connectedServer()->name : QString();
}
QString VpnNotifier::serverCity() const
{
    return m_state.connectedServer() ? m_state.connectedServer()->city : QString();
}
QString VpnNotifier::serverCountry() const
{
    return m_state.connectedServer() ? m_state.connectedServer()->country : QString();
}
QString VpnNotifier::serverCountryCode() const
{
    return m_state.connectedServer() ? m_state.connectedServer()->countryCode : QString();
}

QVariantList VpnNotifier::serversVariant() const
{
    QVariantList out;
    for (const Server &s : m_servers)
        out.append(serverToVariant(s));
    return out;
}

QJsonObject VpnNotifier::automationState() const
{
    const auto &server = m_state.connectedServer();
    return {{QStringLiteral("status"), statusName()},
            {QStringLiteral("server"), server ? QJsonValue(server->id) : QJsonValue()},
            {QStringLiteral("error"), m_state.error() ? QJsonValue(*m_state.error()) : QJsonValue()}};
}

void VpnNotifier::startToggle() { fireAndForget(toggle()); }

void VpnNotifier::startConnect(const QString &serverId)
{
    std::optional<Server> server;
    for (const Server &s : m_servers)
        if (s.id == serverId)
            server = s;
    if (!serverId.isEmpty() && !server) {
        qCWarning(lcVpn) << "no listed server" << serverId;
        return;
    }
    fireAndForget(connect({.server = server}));
}

void VpnNotifier::startDisconnect() { fireAndForget(disconnect()); }

QVariantMap serverToVariant(const Server &s)
{
    return {{QStringLiteral("id"), s.id},
            {QStringLiteral("name"), s.name},
            {QStringLiteral("country"), s.country},
            {QStringLiteral("countryCode"), s.countryCode},
            {QStringLiteral("city"), s.city},
            {QStringLiteral("ip"), s.ip},
            {QStringLiteral("port"), s.port ? QVariant(*s.port) : QVariant()},
            {QStringLiteral("protocol"), s.protocol},
            {QStringLiteral("iconKey"), s.iconKey},
            {QStringLiteral("isYouTube"), s.isYouTube()},
            {QStringLiteral("isHysteria2"), s.isHysteria2()},
            {QStringLiteral("flagEmoji"), s.flagEmoji()}};
}

// ---- ServersProvider ------------------------------------------------------------------------------

ServersProvider::ServersProvider(Loader loader, VpnNotifier *vpn, QObject *parent)
    : QObject(parent), m_loader(std::move(loader)), m_vpn(vpn), m_done(std::make_unique<AsyncLatch>())
{
}

ServersProvider::~ServersProvider() = default;

ServersProvider *ServersProvider::create(QQmlEngine *engine, QJSEngine *)
{
    Registry *registry = Registry::fromEngine(engine);
    Q_ASSERT_X(registry, "ServersProvider", "the root attaches the registry before loading QML");
    ServersProvider *servers = registry->serversProvider();
    QJSEngine::setObjectOwnership(servers, QJSEngine::CppOwnership);
    return servers;
}

QVariantList ServersProvider::serversVariant() const
{
    QVariantList out;
    for (const Server &s : m_servers)
        out.append(serverToVariant(s));
    return out;
}

void ServersProvider::ensureLoaded()
{
    if (m_phase == Phase::Idle)
        fireAndForget(run(++m_generation));
}

void ServersProvider::invalidate()
{
    m_phase = Phase::Idle;
    m_servers.clear();
    m_error.clear();
    m_failure = nullptr;
    fireAndForget(run(++m_generation));
}

QCoro::Task<QList<Server>> ServersProvider::load()
{
    QPointer<ServersProvider> self(this);
    if (m_phase == Phase::Idle)
        fireAndForget(run(++m_generation));
    while (self && m_phase == Phase::Loading)
        co_await m_done->wait();
    if (!self)
        throw PlainFailure(QStringLiteral("the server list has gone"));
    if (m_phase == Phase::Failed && m_failure)
        std::rethrow_exception(m_failure);
    // A copy on purpose: QCoro's return_value moves from any non-const lvalue.
    const QList<Server> copy = m_servers;
    co_return copy;
}

QCoro::Task<> ServersProvider::run(quint64 generation)
{
    QPointer<ServersProvider> self(this);
    m_phase = Phase::Loading;
    emit changed();
    QList<Server> list;
    std::exception_ptr failure;
    QString error;
    try {
        const QJsonArray data = co_await m_loader();
        for (const QJsonValue &v : data) {
            if (!v.isObject())
                throw TypeFailure(QStringLiteral("a server entry is not an object"));
            list.append(Server::fromJson(v.toObject()));
        }
    } catch (const std::exception &e) {
        failure = std::current_exception();
        error = failureText(e);
    }
    if (!self || generation != m_generation)
        co_return; // invalidated meanwhile: a newer load owns the state
    if (failure) {
        qCWarning(lcVpn) << "server list failed:" << error;
        m_phase = Phase::Failed;
        m_failure = failure;
        m_error = error;
    } else {
        m_phase = Phase::Loaded;
        m_servers = list;
    }
    emit changed();
    m_done->fire();
    if (!failure && m_vpn)
        m_vpn->setServers(list);
}

// ---- auto mode ---------------------------------------------------------------------------------------

void initAutoMode(Registry &registry)
{
    bool on = true;
    try {
        on = registry.preferences()->getBool(prefs::autoMode).value_or(true);
    } catch (...) {
        // An unreadable store leaves the default: the client chooses.
    }
    registry.autoModeProvider()->setValue(on);
}

} // namespace corvane
