/*
 * Serves clients over a local socket: each line is parsed as a JSON request, checked, dispatched
 * to a handler and answered under its id, while tunnel signals go out as events. With a guard set,
 * other local users may connect and control needs permission; without one only the engine's own
 * uid gets in. setSystemGuard() has to come before listen(), which picks the socket's file mode
 * from it. Tunnel, access and ping work finishes in callbacks, so handlers hold the peer in a
 * QPointer and replies may leave in another order than their requests.
 */
#include "engine_server.h"

#include "app_scopes.h"
#include "control_gate.h"
#include "core_config.h"
#include "desktop_proxy.h"
#include "peer_connection.h"
#include "pinger.h"
#include "runtime_folder.h"
#include "system_guard.h"
#include "tunnel.h"

#include <cmath>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcServer, "corvane.engine.server")

namespace corvane::engine {

namespace {

const QString kBadRequest = QStringLiteral("BAD_REQUEST");
const QString kBadConfig = QStringLiteral("BAD_CONFIG");
const QString kCoreFailed = QStringLiteral("CORE_FAILED");
const QString kUnknownMethod = QStringLiteral("UNKNOWN_METHOD");
const QString kForbidden = QStringLiteral("FORBIDDEN");
const QString kFirewallFailed = QStringLiteral("FIREWALL_FAILED");
const QString kBusy = QStringLiteral("BUSY");
const QString kTooManyClients = QStringLiteral("TOO_MANY_CLIENTS");

constexpr int kDefaultPingTimeoutMs = 3000;
constexpr int kMaxPingTimeoutMs = 60000;

// Compact output holds no raw line break, since JSON escapes those inside strings. That lets a
// newline mark the end of a message on the socket.
QByteArray encode(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// 8080 and 8080.0 both pass, while 80.5 fails the trunc() test and the text "8080" fails
// isDouble(). A missing value is refused as well, so a caller with a default fills it in first.
bool isInteger(const QJsonValue &v, qint64 min, qint64 max)
{
    if (!v.isDouble())
        return false;
    // The range first: converting 1e300 or 2^63 to an integer is undefined.
    const double d = v.toDouble();
    return d >= double(min) && d <= double(max) && d == std::trunc(d);
}

} // namespace

EngineServer::EngineServer(const EngineOptions &options, Tunnel *tunnel, QObject *parent)
    : QObject(parent), _options(options), _tunnel(tunnel), _pinger(new Pinger(this)), _server(new QLocalServer(this))
{
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(_server, &QLocalServer::newConnection, this, &EngineServer::onNewConnection);

    connect(_tunnel, &Tunnel::connected, this, [this] {
        // "vpn_connected" says the machine's traffic is covered: in proxy
        // mode that holds only once the desktop points at the core.
        if (!_proxy) {
            broadcast(QStringLiteral("vpn_connected"), QJsonValue());
            return;
        }
        // The endpoints come from the configuration handleStart() stored before it started the
        // tunnel, so they fit the core that has just come up.
        _proxy->apply(proxyEndpoints(_startedConfig), [this] {
            // A tunnel replaced or ended meanwhile has its own events.
            if (_tunnel->state() == Tunnel::State::Connected)
                broadcast(QStringLiteral("vpn_connected"), QJsonValue());
        });
    });
    connect(_tunnel, &Tunnel::failed, this, [this](const QString &message) {
        broadcast(QStringLiteral("vpn_error"), message);
    });
}

// Call this before listen(), where the access option and the file mode take effect. From then on
// two answers are needed for control: _gate says whether a user may control tunnels at all, _guard
// whether the present one is theirs. The guard is not deleted here and must stay alive while the
// server handles requests and signals.
void EngineServer::setSystemGuard(SystemGuard *guard)
{
    _guard = guard;
    _gate = new ControlGate(_options.controlGroup, this);
    _server->setSocketOptions(QLocalServer::WorldAccessOption);
    // Before the broadcast of "vpn_error": the capture goes with the core.
    connect(_tunnel, &Tunnel::failed, this, [this] { _guard->coreLost(); });
}

void EngineServer::setDesktopProxy(DesktopProxy *proxy)
{
    _proxy = proxy;
    connect(_tunnel, &Tunnel::failed, this, [this] { _proxy->restore(); });
}

EngineServer::~EngineServer()
{
    close();
}

bool EngineServer::listen(QString *error)
{
    // The caller holds the instance lock, so a socket file here was left by a
    // dead engine. Anything that is not a socket is not ours to delete.
    if (QFile::exists(_options.socketPath) || isSocketFile(_options.socketPath)) {
        if (!isSocketFile(_options.socketPath)) {
            *error = QStringLiteral("%1 exists and is not a socket").arg(_options.socketPath);
            return false;
        }
        qCInfo(lcServer) << "removing stale socket" << _options.socketPath;
        QFile::remove(_options.socketPath);
    }
    if (!_server->listen(_options.socketPath)) {
        *error = QStringLiteral("cannot listen on %1: %2").arg(_options.socketPath, _server->errorString());
        return false;
    }
    // This gives 0600 for the per-user engine and 0666 with a guard. Connecting to a Unix socket
    // needs write permission on its file, so with 0600 other users would be turned away before
    // onNewConnection() could look at their uid.
    QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner;
    if (_guard)  // every request is checked by the caller's uid instead
        mode |= QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther;
    QFile::setPermissions(_options.socketPath, mode);
    return true;
}

// Drops the clients without a farewell: unlike shutdown(), it sends no event and does not wait for
// pending lines. A second call finds no peers and no listener and does nothing.
void EngineServer::close()
{
    for (const auto &peer : std::as_const(_peers)) {
        if (peer)
            peer->deleteLater();
    }
    _peers.clear();
    // Only a listening server removes the file. After a failed listen(), or once shutdown() has
    // freed the path, whatever lies there may belong to another engine.
    if (_server->isListening()) {
        _server->close();
        QFile::remove(_options.socketPath);
    }
}

// The steps run in turn, each after the one before has finished: listener closed, tunnel stopped,
// guard told, desktop proxy restored, clients informed and closed, done. Clients thus hear
// "vpn_disconnected" only when the desktop no longer points at the stopped core.
void EngineServer::shutdown(std::function<void()> done, bool restarting)
{
    // No new clients from here on; the ones connected hear how it ends.
    if (_server->isListening()) {
        _server->close();
        QFile::remove(_options.socketPath);
    }
    _tunnel->stop([this, restarting, done = std::move(done)](bool) mutable {
        // Once the service is gone nothing could lift a block, so only a
        // restart, with an engine coming back, leaves the kill switch.
        if (_guard) {
            if (restarting)
                _guard->coreLost();
            else
                _guard->stopped();
        }
        if (_proxy)
            _proxy->restore([this, done = std::move(done)] { closeClients(done); });
        else
            closeClients(done);
    });
}

void EngineServer::closeClients(const std::function<void()> &done)
{
    broadcast(QStringLiteral("vpn_disconnected"), QJsonValue());
    // Two paths lead to finish(), the last client's close and the timer, and the shared flag lets
    // only the first one call done(). With three clients of which one does not read, remaining
    // goes 3, 2, 1, the timer ends the wait after 1000 ms, and a later close of that client finds
    // the flag set.
    auto finished = std::make_shared<bool>(false);
    auto finish = [finished, done] {
        if (*finished)
            return;
        *finished = true;
        done();
    };
    // Each client gets its pending lines before its connection closes;
    // one that does not take them in time is not waited for.
    auto remaining = std::make_shared<int>(0);
    // The closed handler from onNewConnection() takes peers out of _peers, so the loop walks a
    // copy.
    const auto peers = _peers;
    for (const auto &peer : peers) {
        if (!peer)
            continue;
        ++*remaining;
        connect(peer, &PeerConnection::closed, this, [remaining, finish] {
            if (--*remaining == 0)
                finish();
        });
        peer->closeWhenSent();
    }
    if (*remaining == 0)
        finish();
    else
        QTimer::singleShot(kShutdownGraceMs, this, finish);
}

// Counts the peers already listed, without the new one: with 16 clients of a uid connected, the
// 17th is refused. In system mode ordinary users also share 256 places, which root and the
// tunnel's owner neither use up nor need.
bool EngineServer::admits(const Caller &caller) const
{
    int same = 0, others = 0;
    for (const auto &p : _peers) {
        if (!p)
            continue;
        same += p->uid() == caller.uid;
        others += p->uid() != 0 && !(_guard && _guard->owns(p->uid()));
    }
    if (!_guard)
        return same < kMaxClients;
    // Whoever holds the tunnel, and root, can always reach it.
    if (caller.uid == 0 || _guard->owns(caller.uid))
        return true;
    return same < kMaxClients && others < kMaxSystemClients;
}

void EngineServer::onNewConnection()
{
    while (QLocalSocket *socket = _server->nextPendingConnection()) {
        const int fd = int(socket->socketDescriptor());
        const Caller caller = callerOf(fd);
        // A negative uid leaves nothing to judge the client by, so it is refused in both modes.
        // Such a client gets no answer; abort() just cuts it off.
        if (caller.uid < 0 || (!_guard && caller.uid != ::getuid())) {
            qCWarning(lcServer) << "refused a client of uid" << caller.uid << "pid" << caller.pid
                                << "- only uid" << ::getuid() << "may connect";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        if (!admits(caller)) {
            qCWarning(lcServer) << "refused a client of uid" << caller.uid << "pid" << caller.pid
                                << "- too many clients";
            const QByteArray line = encode(QJsonObject{
                {QStringLiteral("id"), QJsonValue()},
                {QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), kTooManyClients},
                                                      {QStringLiteral("message"),
                                                       QStringLiteral("at most %1 clients of one user at a time").arg(kMaxClients)}}}});
            // No PeerConnection exists for this socket, so the newline is added by hand and the
            // socket deletes itself once disconnected. disconnectFromServer() lets the written
            // line drain first, where abort() would throw it away.
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            socket->write(line + '\n');
            socket->disconnectFromServer();
            continue;
        }
        auto *peer = new PeerConnection(socket, caller.pid, this);
        // The caller is set before the peer joins _peers, because admits() and broadcast() read
        // uid() from the entries there.
        peer->setCaller(caller);
        _peers.append(peer);
        qCInfo(lcServer) << "client connected, pid" << caller.pid << "uid" << caller.uid;
        connect(peer, &PeerConnection::lineReceived, this, [this, peer](const QByteArray &line) { handleLine(peer, line); });
        connect(peer, &PeerConnection::oversizedLine, this, [this, peer] {
            replyError(peer, QJsonValue(), kBadRequest,
                       QStringLiteral("request line longer than %1 bytes").arg(PeerConnection::kMaxLine));
        });
        connect(peer, &PeerConnection::overflowed, this, [peer] {
            qCWarning(lcServer) << "dropping client pid" << peer->pid() << "- it does not read its answers";
        });
        // The signal comes from the peer itself, so it leaves the list now but is deleted later,
        // after its own code has returned.
        connect(peer, &PeerConnection::closed, this, [this, peer] {
            qCInfo(lcServer) << "client disconnected, pid" << peer->pid();
            _peers.removeAll(peer);
            peer->deleteLater();
        });
    }
}

// A line that fails a check gets one error reply, and the connection stays open. Once the id has
// passed its test, errors can name the request: {"id":7} without a method is answered with id 7,
// while [] or {"id":[1]} gets null.
void EngineServer::handleLine(PeerConnection *peer, const QByteArray &line)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        replyError(peer, QJsonValue(), kBadRequest,
                   QStringLiteral("malformed JSON: %1 at offset %2").arg(parseError.errorString()).arg(parseError.offset));
        return;
    }
    if (!doc.isObject()) {
        replyError(peer, QJsonValue(), kBadRequest, QStringLiteral("a request must be a JSON object"));
        return;
    }
    const QJsonObject request = doc.object();
    const QJsonValue id = request.value(QStringLiteral("id"));
    // A QJsonObject drops a key whose value is undefined; turned into null, the reply still has
    // its "id".
    const QJsonValue safeId = id.isUndefined() ? QJsonValue() : id;
    if (!id.isUndefined() && !id.isNull() && !id.isDouble() && !id.isString()) {
        replyError(peer, QJsonValue(), kBadRequest, QStringLiteral("\"id\" must be a number or a text"));
        return;
    }
    const QJsonValue method = request.value(QStringLiteral("method"));
    if (!method.isString() || method.toString().isEmpty()) {
        replyError(peer, safeId, kBadRequest, QStringLiteral("a request needs a \"method\" text"));
        return;
    }
    const QJsonValue args = request.value(QStringLiteral("args"));
    dispatch(peer, safeId, method.toString(), args.isUndefined() ? QJsonValue() : args);
}

// The gate is asked once per connection and its verdict kept in peer->access, so a changed
// permission shows only on a new connection. Requests that come in during the check queue up
// behind it. done may run inside this call, later, or not at all if the client goes away first.
void EngineServer::resolveAccess(PeerConnection *peer, std::function<void(bool)> done)
{
    using Access = PeerConnection::Access;
    if (!_gate || peer->access == Access::Allowed || peer->access == Access::Denied) {
        done(!_gate || peer->access == Access::Allowed);
        return;
    }
    peer->accessWaiters.push_back(std::move(done));
    if (peer->access == Access::Checking)
        return;
    peer->access = Access::Checking;
    // The peer is the context: a client that goes away takes the answer with it.
    _gate->check(peer->caller(), peer, [peer](bool allowed) {
        // The verdict is stored and the queue emptied before the waiters run, so one that asks
        // again is answered at once and cannot disturb the loop.
        peer->access = allowed ? Access::Allowed : Access::Denied;
        qCInfo(lcServer) << "uid" << peer->uid() << (allowed ? "may" : "may not") << "control the tunnel";
        auto waiters = std::move(peer->accessWaiters);
        peer->accessWaiters.clear();
        for (auto &waiter : waiters)
            waiter(allowed);
    });
}

void EngineServer::withControl(PeerConnection *peer, const QJsonValue &id, std::function<void()> then)
{
    QPointer<PeerConnection> target(peer);
    resolveAccess(peer, [this, target, id, then = std::move(then)](bool allowed) {
        if (!target)
            return;
        if (!allowed)
            replyError(target, id, kForbidden, _gate->refusal());
        else
            then();
    });
}

void EngineServer::dispatch(PeerConnection *peer, const QJsonValue &id, const QString &method, const QJsonValue &args)
{
    QPointer<PeerConnection> target(peer);
    if (method == u"hello") {
        handleHello(peer, id);
    } else if (method == u"start" || method == u"stop") {
        // withControl() asks whether this user may control tunnels, mayControl() whether the
        // present one is theirs. The second question is put inside the callback because the owner
        // may have changed while the first was pending.
        withControl(peer, id, [this, target, id, method, args] {
            // A tunnel belongs to the uid that started it.
            if (_guard && !_guard->mayControl(target->uid())) {
                replyError(target, id, kForbidden, QStringLiteral("the tunnel belongs to another user"));
                return;
            }
            if (method == u"start")
                handleStart(target, id, args);
            else
                handleStop(target, id);
        });
    } else if (method == u"status") {
        // "status" needs no permission. "blocked" is reported only when no tunnel runs and the
        // guard still holds traffic back; in other states the tunnel's own state name is sent,
        // whatever the guard says.
        const bool blocked = _guard && _guard->blocking() && _tunnel->state() == Tunnel::State::Disconnected;
        reply(peer, id, blocked ? QStringLiteral("blocked") : Tunnel::stateName(_tunnel->state()));
    } else if (method == u"ping") {
        // Connections opened by root on the caller's behalf.
        withControl(peer, id, [this, target, id, args] { handlePing(target, id, args); });
    } else if (method == u"isTv") {
        reply(peer, id, _options.tv);
    } else if (method == u"clearWidgetData") {
        // The desktop has no widget or tile that keeps data.
        reply(peer, id, QJsonValue());
    } else {
        replyError(peer, id, kUnknownMethod, QStringLiteral("unknown method \"%1\"").arg(method.left(64)));
    }
}

// "hello" waits for the access check because canControl is part of its answer. A refusal shows in
// that field and not as an error, since a client without control can still ask for the status.
void EngineServer::handleHello(PeerConnection *peer, const QJsonValue &id)
{
    QPointer<PeerConnection> target(peer);
    resolveAccess(peer, [this, target, id](bool allowed) {
        if (!target)
            return;
        reply(target, id, QJsonObject{{QStringLiteral("protocol"), kProtocol},
                                      {QStringLiteral("engine"), QStringLiteral("corvane-engine")},
                                      {QStringLiteral("mode"), _guard ? QStringLiteral("system") : QStringLiteral("user")},
                                      {QStringLiteral("canControl"), allowed},
                                      {QStringLiteral("capabilities"),
                                       _guard ? _guard->capabilities()
                                              : QJsonObject{{QStringLiteral("fullTunnel"), false},
                                                            {QStringLiteral("killSwitch"), false},
                                                            {QStringLiteral("appExclusions"), false}}}});
    });
}

// All of args is checked before the guard or the tunnel is touched, so a request refused by those
// checks leaves a running tunnel as it is. In the per-user engine serverIp, killSwitch and
// excludedPackages are checked too but have no further use.
void EngineServer::handleStart(PeerConnection *peer, const QJsonValue &id, const QJsonValue &args)
{
    if (!args.isObject()) {
        replyError(peer, id, kBadRequest, QStringLiteral("start needs args {\"config\", \"serverIp\", \"excludedPackages\"}"));
        return;
    }
    const QJsonObject a = args.toObject();
    const QJsonValue config = a.value(QStringLiteral("config"));
    if (!config.isString()) {
        replyError(peer, id, kBadConfig, QStringLiteral("\"config\" must be the configuration as JSON text"));
        return;
    }
    const QJsonValue serverIp = a.value(QStringLiteral("serverIp"));
    if (!serverIp.isUndefined() && !serverIp.isNull() && !serverIp.isString()) {
        replyError(peer, id, kBadRequest, QStringLiteral("\"serverIp\" must be a text"));
        return;
    }
    // Desktop-file ids; the system engine excludes those applications of
    // the caller. Checked here in full: they end up matched against names
    // in the kernel's cgroup tree.
    const QJsonValue excluded = a.value(QStringLiteral("excludedPackages"));
    QStringList excludedApps;
    if (!excluded.isUndefined() && !excluded.isNull()) {
        // toArray() gives an empty array for a value of another type, so only ok tells that from
        // []. One bad entry fails the whole request: ["a", 5] starts nothing.
        bool ok = excluded.isArray() && excluded.toArray().size() <= kMaxExcludedApps;
        for (const QJsonValue &v : excluded.toArray()) {
            ok = ok && v.isString() && isDesktopId(v.toString());
            excludedApps << v.toString();
        }
        if (!ok) {
            replyError(peer, id, kBadRequest,
                       QStringLiteral("\"excludedPackages\" must be a list of at most %1 desktop-file ids "
                                      "(letters, digits, '.', '_', '-', at most 255 characters each)")
                           .arg(kMaxExcludedApps));
            return;
        }
    }

    const QJsonValue killSwitch = a.value(QStringLiteral("killSwitch"));
    if (!killSwitch.isUndefined() && !killSwitch.isNull() && !killSwitch.isBool()) {
        replyError(peer, id, kBadRequest, QStringLiteral("\"killSwitch\" must be true or false"));
        return;
    }

    CoreConfig core;
    QString error;
    if (!parseCoreConfig(config.toString().toUtf8(), &core, &error)) {
        replyError(peer, id, kBadConfig, error);
        return;
    }
    for (const QString &note : std::as_const(core.moved))
        qCWarning(lcServer).noquote() << note;
    if (_guard && !_guard->prepare(&core, serverIp.toString(), killSwitch.toBool(false), peer->uid(), &error, excludedApps)) {
        // The tools' own words may quote files; only root hears them.
        qCWarning(lcServer).noquote() << "firewall:" << redact(error, core.secrets);
        replyError(peer, id, kFirewallFailed,
                   peer->uid() == 0 ? redact(error, core.secrets)
                                    : QStringLiteral("the firewall rules for the tunnel could not be loaded; "
                                                     "the system engine's log says why"));
        return;
    }
    // Taken after prepare(), which gets core by pointer and can still change it, and before
    // start(), whose later signals and callback read it.
    _startedConfig = core.text;
    QPointer<PeerConnection> target(peer);
    // "started" only says that the core was launched; that it is up follows as "vpn_connected". If
    // the launch fails, the guard hears of it, because its rules were prepared beforehand. A
    // client that has left misses its answer, but the tunnel goes on without it.
    _tunnel->start(core, [this, target, id](const QString &startError) {
        if (!startError.isEmpty() && _guard)
            _guard->coreLost();
        if (target) {
            if (startError.isEmpty())
                reply(target, id, QStringLiteral("started"));
            else
                replyError(target, id, kCoreFailed, startError);
        }
        // While the core comes up, so that once it listens only the
        // settings' sending is left.
        if (startError.isEmpty() && _proxy && _tunnel->state() == Tunnel::State::Connecting)
            _proxy->prepare(proxyEndpoints(_startedConfig));
    });
}

// The caller gets null whether or not a tunnel was active; the event follows that reply only if
// one was. An idle engine still reaches _guard->stopped(), which matters when the status is
// "blocked" and there is no core left to stop.
void EngineServer::handleStop(PeerConnection *peer, const QJsonValue &id)
{
    QPointer<PeerConnection> target(peer);
    _tunnel->stop([this, target, id](bool wasActive) {
        if (_guard)
            _guard->stopped();
        // Answered once the desktop no longer points at the stopped core.
        auto answer = [this, target, id, wasActive] {
            if (target)
                reply(target, id, QJsonValue());
            if (wasActive)
                broadcast(QStringLiteral("vpn_disconnected"), QJsonValue());
        };
        if (_proxy)
            _proxy->restore(answer);
        else
            answer();
    });
}

void EngineServer::handlePing(PeerConnection *peer, const QJsonValue &id, const QJsonValue &args)
{
    const QJsonObject a = args.toObject();
    const QString host = a.value(QStringLiteral("host")).toString();
    const QJsonValue port = a.value(QStringLiteral("port"));
    QJsonValue timeout = a.value(QStringLiteral("timeout"));
    if (!args.isObject() || host.isEmpty() || host.size() > 253 || !isInteger(port, 1, 65535)) {
        replyError(peer, id, kBadRequest, QStringLiteral("ping needs args {\"host\": text, \"port\": 1-65535, \"timeout\": ms}"));
        return;
    }
    // Only a missing or null timeout becomes 3000 ms; 0 or "5" is refused by the check below, not
    // replaced.
    if (timeout.isUndefined() || timeout.isNull())
        timeout = kDefaultPingTimeoutMs;
    if (!isInteger(timeout, 1, kMaxPingTimeoutMs)) {
        replyError(peer, id, kBadRequest, QStringLiteral("ping \"timeout\" must be 1-%1 ms").arg(kMaxPingTimeoutMs));
        return;
    }
    // Pings are counted per uid and not per connection, so opening more connections does not raise
    // the limit of 64. The uid is copied because the callback has to lower the count even when the
    // client is gone.
    const qint64 uid = peer->uid();
    if (_pingsInFlight.value(uid) >= kMaxPings) {
        replyError(peer, id, kBusy, QStringLiteral("at most %1 pings at a time").arg(kMaxPings));
        return;
    }
    ++_pingsInFlight[uid];
    QPointer<PeerConnection> target(peer);
    _pinger->ping(host, quint16(port.toInteger()), int(timeout.toInteger()), [this, target, id, uid](std::optional<qint64> ms) {
        if (--_pingsInFlight[uid] <= 0)
            _pingsInFlight.remove(uid);
        // ms is tested for being set, not for its value: a measured 0 is sent as 0, no result as
        // null.
        if (target)
            reply(target, id, ms ? QJsonValue(*ms) : QJsonValue());
    });
}

void EngineServer::reply(PeerConnection *peer, const QJsonValue &id, const QJsonValue &result)
{
    peer->send(encode(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("result"), result}}));
}

void EngineServer::replyError(PeerConnection *peer, const QJsonValue &id, const QString &code, const QString &message)
{
    qCInfo(lcServer).noquote() << "error reply" << code << "-" << message;
    peer->send(encode(QJsonObject{
        {QStringLiteral("id"), id},
        {QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}}}}));
}

// In system mode mayHear() decides which clients get the event. Events carry a "method" and no
// "id", which is how a client tells them from replies.
void EngineServer::broadcast(const QString &method, const QJsonValue &args)
{
    qCInfo(lcServer).noquote() << "event" << method;
    const QByteArray line = encode(QJsonObject{{QStringLiteral("method"), method}, {QStringLiteral("args"), args}});
    // A copy: a client that overflows is dropped from the list on the way.
    const auto peers = _peers;
    for (const auto &peer : peers) {
        if (peer && (!_guard || _guard->mayHear(peer->uid())))
            peer->send(line);
    }
}

} // namespace corvane::engine
