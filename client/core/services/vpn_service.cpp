/*
 * Drives the tunnel through its states and joins the engine, the backend, the stored settings and
 * the two background timers. connect() checks the network, picks a server, fetches a configuration
 * and hands it to the engine, but the state becomes Connected only when the engine's event reaches
 * onNativeCall(). Heartbeat and health checks start at that point and are stopped before the state
 * leaves Connected. Almost every step is a coroutine that may resume after a stop or after this
 * object is gone, so they recheck a QPointer, m_stopRequests or the status after waiting. m_busy
 * admits one connection attempt at a time.
 */
#include "vpn_service.h"

#include "../api/api_client.h"
#include "../api/http.h"
#include "../platform/async.h"
#include "../platform/clock.h"
#include "../platform/failure.h"
#include "../platform/host_lookup.h"
#include "../platform/tunnel_channel.h"
#include "../storage/preferences.h"
#include "../storage/storage_service.h"
#include "exclusions_service.h"
#include "ping_service.h"
#include "server_choice.h"
#include "state_controller.h"
#include "vpn_crash_log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>

namespace corvane {

namespace {

Q_LOGGING_CATEGORY(lcVpn, "corvane.vpn")

const QString kConfig = QStringLiteral("config");
const QString kServerInfo = QStringLiteral("serverInfo");

// The platform failure as the connection error shows it.
QString platformFailureText(const PlatformFailure &f)
{
    // A null message is written as the word "null", while an empty one stays empty: code "X" gives
    // "PlatformException: X — null" in the first case and nothing after the dash in the second.
    const QString message = f.message().isNull() ? QStringLiteral("null") : f.message();
    return QStringLiteral("PlatformException: ") + f.code() + QStringLiteral(" — ") + message;
}

QCoro::Task<QJsonObject> requestConfig(QPointer<ApiClient> client, bool autoMode, QStringList excluded,
                                       QStringList packages, bool killSwitch, QString serverId)
{
    // A client destroyed before the call ends as an ordinary request failure, which the caller
    // handles like any other exception.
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
        // The lambda is not a coroutine itself; it forwards to a free function whose parameters
        // are copied into the coroutine frame. A coroutine lambda would read `client` from the
        // closure, which may be gone once the call has been suspended.
        return requestConfig(client, autoMode, std::move(excluded), std::move(packages), killSwitch,
                             std::move(serverId));
    };
    b.heartbeat = [client](QString deviceId) { return sendHeartbeat(client, std::move(deviceId)); };
    return b;
}

// ---- life ------------------------------------------------------------------------

VpnNotifier::VpnNotifier(VpnDependencies deps, QObject *parent)
    : QObject(parent), m_deps(std::move(deps)), m_config(m_deps.storage, m_deps.backend.getConfig),
      m_health(m_state, m_servers, m_deps.ping, m_deps.probeHost,
               [this](Server server, QString notice) { return switchTo(std::move(server), std::move(notice)); }),
      m_heartbeat(m_deps.storage, m_deps.backend.heartbeat)
{
    // Passes the default timings on to the three helpers, which would otherwise keep the defaults
    // of their own headers.
    setTimings(m_timings);
    QPointer<VpnNotifier> self(this);
    // The channel keeps this handler, so it holds a QPointer and does nothing if a call comes in
    // after the notifier is destroyed.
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

// The new intervals reach the health and heartbeat timers at their next start; a timer already
// running keeps its old one. The proof limit is read afresh by each proof.
void VpnNotifier::setTimings(const VpnTimings &t)
{
    m_timings = t;
    m_config.setLimits({.withCache = t.configLimitWithCache,
                        .withoutCache = t.configLimitWithoutCache,
                        .cacheRead = t.cacheReadLimit});
    m_health.setTimings({.interval = t.healthInterval, .proofLimit = t.tunnelProofLimit});
    m_heartbeat.setInterval(t.heartbeatInterval);
}

PreferencesStore *VpnNotifier::prefs() const { return m_deps.storage->preferences(); }

void VpnNotifier::setState(VpnState next)
{
    // Copied before the replacement because stateChanged() hands listeners the old state. Both
    // signals go out even when the status is the same, as other fields may have changed.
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
    // From here on connect() and both engine handlers for loss and return give up at once.
    m_disposed = true;
}

// Stops the timers only; neither the engine nor m_state is touched, so callers change the state
// themselves. Both helpers also bump their generation, which makes a check or a device id read
// still waiting give up.
void VpnNotifier::_stopAll()
{
    m_heartbeat.stop();
    m_health.stop();
}

// ---- connect ------------------------------------------------------------------------

QCoro::Task<> VpnNotifier::connect(ConnectOptions options)
{
    // A second call during an attempt is dropped, not queued.
    if (m_busy || m_disposed)
        co_return;
    // Lowered on every way out, also when this object is gone by then.
    const RaisedFlag busy(this, m_busy);
    QPointer<VpnNotifier> self(this);

    quint64 stops = m_stopRequests;
    // True when the user stopped the tunnel while this attempt waited and
    // nobody has asked for a connection since; the attempt then leaves the
    // state alone. A new request in between (status connecting again) lets
    // the attempt go on for it.
    auto cancelled = [this, &stops]() {
        // If `stops` is 3 and disconnect() raises the counter to 4, the attempt is cancelled. But
        // if a toggle has set Connecting again by then, `stops` becomes 4 and this attempt serves
        // the new request, whose own connect() call is turned away while m_busy is set.
        if (m_stopRequests == stops)
            return false;
        if (m_state.status() == VpnStatus::Connecting) {
            stops = m_stopRequests;
            return false;
        }
        return true;
    };

    // C++ does not allow co_await inside a catch handler, so the handlers only record the text
    // here; stopping the old tunnel, which has to wait, is done after the try block.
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
            // Disconnecting makes onNativeCall() ignore the engine's "vpn_disconnected" for this
            // stop. The status stays so until step 4, unless the attempt ends earlier.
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
        // A cancelled attempt leaves without stopping an old tunnel that is still up, because the
        // disconnect() that cancelled it sends its own "stop". The same holds for the later checks
        // of cancelled().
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
        // A server named by the caller is taken as it is. Otherwise the servers are measured only
        // if there are no ping results yet, then the best candidate is used, or the first one when
        // none qualifies as best. With no candidates `server` stays empty and the choice is left
        // to the backend.
        if (!server && !m_servers.isEmpty()) {
            if (m_deps.ping->state().isEmpty()) {
                // A copy, since setServers() may replace m_servers while the measurement is
                // awaited.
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
        // The excluded domains reach the engine only through the configuration the backend builds
        // from them, whereas the packages are sent to both the backend and the engine.
        const QStringList excluded = m_deps.exclusions->getExcludedDomains();
        const QStringList packages = m_deps.exclusions->getExcludedPackages();

        // 8.
        bool fromCache = false;
        const bool autoMode = m_deps.autoMode->value();
        trace("fetching");
        // `fromCache` lives in this coroutine's frame, which stays alive during the wait, so the
        // fetch can write through the pointer.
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
        // A missing or null "serverInfo" is accepted and becomes an empty object below; any other
        // type, such as an array, ends the attempt.
        if (!infoValue.isUndefined() && !infoValue.isNull() && !infoValue.isObject())
            throw TypeFailure(QStringLiteral("the configuration answer has a \"serverInfo\" that is not an object"));
        const QJsonObject serverInfo = infoValue.toObject();
        const QString serverIp = serverInfo.value(QStringLiteral("ip")).toString();

        // 10. A cached configuration may be for another server than the one
        // chosen; the server shown must be the one the tunnel really uses.
        if (fromCache && !serverInfo.isEmpty())
            server.reset();
        // After the reset above the server comes from "serverInfo"; a cached answer without that
        // object leaves the chosen server in place.
        const std::optional<Server> connected = _resolveConnectedServer(server, serverInfo);
        _saveLastServer(connected);

        // 11.
        const QJsonValue split = serverInfo.value(QStringLiteral("youtubeSplit"));
        // The server is recorded while the status is still Connecting, because onConnected()
        // relies on it: without one it falls back to the cached configuration. Only a JSON true
        // turns youtubeSplit on; 1 or "true" do not.
        copy({.connectedServer = connected,
              .switchNotice = options.switchNotice,
              .youtubeSplit = split.isBool() && split.toBool()});

        // 12. The engine reports back through "vpn_connected" or "vpn_error".
        const QString configText = QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Compact));
        const QJsonValue startArgs = QJsonObject{{QStringLiteral("config"), configText},
                                                 {QStringLiteral("serverIp"), serverIp},
                                                 {QStringLiteral("excludedPackages"), QJsonArray::fromStringList(packages)},
                                                 {QStringLiteral("killSwitch"), killSwitch}};
        // Set before the call because "vpn_error" may arrive while "start" is still awaited, and
        // onVpnError() reads it to choose the error shown.
        m_killSwitchAsked = killSwitch;
        const QString start = QStringLiteral("start");
        trace("starting");
        // Also done before the call: "vpn_connected" may come in before "start" returns and would
        // start health checks with the inbound of the previous configuration.
        m_health.rememberInbound(config);
        co_await m_deps.channel->invoke(start, startArgs);
        // Cleared only once "start" has returned. If the call throws, the flag is still set and
        // the old tunnel is stopped after the handlers.
        oldTunnelUp = false;
        if (!self)
            co_return;
        // The attempt now ends and lowers m_busy while the status is still Connecting. Should the
        // engine vanish before its next event, this flag tells onEngineLost() that there is a
        // connection to report as failed.
        m_awaitingEngine = true;
        trace("started");
        qCInfo(lcVpn) << "engine took the configuration for" << (connected ? connected->id : QStringLiteral("the backend's choice"));
    } catch (const PlatformFailure &f) {
        failure = platformFailureText(f);
    } catch (const std::exception &e) {
        const QString text = failureText(e);
        // An expired subscription is no tunnel failure, so it is kept out of the crash log, and
        // the error becomes the bare marker instead of the longer text around it.
        if (text.contains(kSubscriptionExpired)) {
            failure = kSubscriptionExpired;
            crashLog = false;
        } else {
            failure = text;
        }
    } catch (...) {
        failure = failureText(std::current_exception());
    }

    // When cancelled, the state belongs to whoever stopped the tunnel, so even a real failure is
    // not shown.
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

// A failed "stop" is only logged, so that the caller can go on to show the error that led here.
// The caller must check that the notifier still exists, since this waits.
QCoro::Task<> VpnNotifier::_stopOldTunnel()
{
    try {
        const QString stop = QStringLiteral("stop");
        co_await m_deps.channel->invoke(stop);
    } catch (const std::exception &e) {
        qCWarning(lcVpn) << "stopping the previous tunnel failed:" << failureText(e);
    }
}

QCoro::Task<bool> VpnNotifier::_checkNetwork()
{
    try {
        // The port is cut off because this step only resolves the name.
        const QString host = probeTarget(m_deps.probeHost).first;
        co_return co_await m_deps.hostLookup->resolves(host, m_timings.networkProbeLimit);
    } catch (...) {
        // A lookup that throws counts as being offline.
        co_return false;
    }
}

QCoro::Task<QJsonObject> VpnNotifier::_fetchConfig(bool autoMode, QStringList excluded, QStringList packages,
                                                   bool killSwitch, std::optional<Server> server, bool *fromCache)
{
    return m_config.fetch(autoMode, std::move(excluded), std::move(packages), killSwitch, std::move(server),
                          fromCache);
}

QJsonObject VpnNotifier::_patchConfigForPlatform(QJsonObject config)
{
    return VpnConfigSource::patchForPlatform(std::move(config));
}

// ---- disconnect, toggle, shortcuts ------------------------------------------------------

QCoro::Task<> VpnNotifier::disconnect()
{
    QPointer<VpnNotifier> self(this);
    _stopAll();
    // Raised before the first wait, so that a connection attempt or a pause in progress sees the
    // stop as soon as it resumes.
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
        // Set before the pause so that a second toggle during it takes the disconnect branch. If
        // m_stopRequests was 3, that makes it 4, and this call gives up when the pause ends.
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
    // Unlike toggle(), this can only connect: a request in any other status is ignored.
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

QCoro::Task<> VpnNotifier::switchTo(Server server, QString notice)
{
    QPointer<VpnNotifier> self(this);
    co_await disconnect();
    if (!self)
        co_return;
    // Read after disconnect(), which raises the counter itself; a value taken earlier would never
    // match and the switch would stop here each time. A change from now on is a new stop during
    // the pause.
    const quint64 stops = m_stopRequests;
    co_await delay(m_timings.switchPause);
    if (!self || m_stopRequests != stops)
        co_return;
    const VpnConnectOptions options{.server = server, .switchNotice = notice};
    co_await connect(options);
}

QCoro::Task<> VpnNotifier::markConnectedFromBackground()
{
    QPointer<VpnNotifier> self(this);
    std::optional<Server> server;
    try {
        // The tunnel is up without this object knowing its server, so the server and the local
        // inbound for the health checks are taken from the last stored configuration.
        const std::optional<QString> cached = co_await m_config.readCache();
        if (cached && !cached->isEmpty()) {
            const QJsonDocument doc = QJsonDocument::fromJson(cached->toUtf8());
            m_health.rememberInbound(doc.object().value(kConfig).toObject());
            const QJsonValue info = doc.object().value(kServerInfo);
            if (doc.isObject() && info.isObject())
                server = serverFromInfo(info.toObject());
        }
    } catch (...) {
        // No server then; the state still says connected.
    }
    if (!self)
        co_return;
    // The time at which the tunnel was noticed, not when it came up.
    copy({.status = VpnStatus::Connected, .connectedServer = server, .connectedAt = m_deps.clock->now()});
    _startHeartbeat();
    _startServerHealthMonitor();
}

// Changes only what is shown and stops the timers; the engine is not called.
void VpnNotifier::markBlocked()
{
    _stopAll();
    copy({.status = VpnStatus::Disconnected, .error = kKillSwitchBlocked});
}

void VpnNotifier::setServers(QList<Server> servers)
{
    // The health monitor holds a reference to this list and therefore sees the new servers at its
    // next use.
    m_servers = std::move(servers);
    emit serversChanged();
    if (!m_servers.isEmpty())
        m_deps.ping->measure(m_servers);
}

void VpnNotifier::clearSwitchNotice() { copy(); }

// ---- the engine's events ------------------------------------------------------------------

void VpnNotifier::onNativeCall(const QString &method, const QJsonValue &args)
{
    // Any message from the engine settles the wait begun in connect(), except "connectFromWidget",
    // which is a request to connect and says nothing about the running attempt.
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
        // Losing the engine while connected is handled as an error it reported, including the
        // crash log entry and the kill switch banner.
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
    // Checked again because a connection may have been started, or the status changed, while the
    // engine was answering.
    if (!self || m_busy || m_state.status() != VpnStatus::Disconnected)
        co_return;
    if (status.isString() && status.toString() == QLatin1String("connected")) {
        qCInfo(lcVpn) << "the engine came back with the tunnel up";
        co_await markConnectedFromBackground();
    }
}

QCoro::Task<> VpnNotifier::onConnected()
{
    // No server is recorded when the tunnel was not started by connect() here, or when neither the
    // caller, the ping results nor the backend named one.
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
    // Arguments that are not a string give the general start failure text.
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

// ---- server steps and the crash log, kept in their own files -----------------------------

QList<Server> VpnNotifier::_autoCandidates() const { return autoCandidates(m_servers); }

std::optional<Server> VpnNotifier::_preferredServerOrNull() const { return pinnedServer(prefs(), m_servers); }

std::optional<Server> VpnNotifier::_resolveConnectedServer(const std::optional<Server> &server,
                                                          const QJsonObject &serverInfo)
{
    // The server chosen for the attempt takes precedence over the backend's description; an empty
    // result means neither is known.
    if (server)
        return server;
    if (serverInfo.isEmpty())
        return std::nullopt;
    return serverFromInfo(serverInfo);
}

std::optional<Server> VpnNotifier::loadLastServer(PreferencesStore *preferences)
{
    return lastserver::load(preferences);
}

void VpnNotifier::_saveLastServer(const std::optional<Server> &server) { lastserver::save(prefs(), server); }

QString VpnNotifier::lastServerJson(const Server &server) { return lastserver::json(server); }

void VpnNotifier::_saveCrashLog(const QString &text) { crashlog::save(prefs(), m_deps.clock->now(), text); }

std::optional<QString> VpnNotifier::popCrashLog(PreferencesStore *preferences) { return crashlog::pop(preferences); }

// Reading removes the entry, so a second call returns an empty string until another failure is
// saved.
QString VpnNotifier::takeCrashLog() { return popCrashLog(prefs()).value_or(QString()); }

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

QVariantList VpnNotifier::serversVariant() const { return serversToVariant(m_servers); }

QJsonObject VpnNotifier::automationState() const
{
    const auto &server = m_state.connectedServer();
    // All three keys are present in the result; a missing server or error is given as JSON null.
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
    // An empty id asks for the automatic choice, while an id not in the list is refused, so that a
    // mistyped one does not connect to some other server.
    if (!serverId.isEmpty() && !server) {
        qCWarning(lcVpn) << "no listed server" << serverId;
        return;
    }
    fireAndForget(connect({.server = server}));
}

void VpnNotifier::startDisconnect() { fireAndForget(disconnect()); }

} // namespace corvane
