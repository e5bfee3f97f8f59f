#pragma once

#include "engine_options.h"

#include <QHash>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>

class QLocalServer;

namespace corvane::engine {

struct Caller;
class ControlGate;
class DesktopProxy;
class PeerConnection;
class Pinger;
class SystemGuard;
class Tunnel;

// The engine's local socket: accepts clients of this user only, answers
// requests (one JSON object per line) and pushes tunnel events to every client.
class EngineServer : public QObject {
    Q_OBJECT
public:
    static constexpr int kProtocol = 1;
    // Per uid, so one user cannot lock others out; in the per-user engine
    // every client is the same user. Root and the tunnel's owner are always
    // let in to the system engine.
    static constexpr int kMaxClients = 16;
    static constexpr int kMaxSystemClients = 256;  // every other uid together
    static constexpr int kMaxPings = 64;           // in flight, per uid
    static constexpr int kShutdownGraceMs = 1000;

    EngineServer(const EngineOptions &options, Tunnel *tunnel, QObject *parent = nullptr);
    ~EngineServer() override;

    // System mode: any local user may connect; the guard decides who may
    // control the tunnel and loads the machine-wide rules.
    void setSystemGuard(SystemGuard *guard);

    // Per-user mode: the desktop's proxy settings follow the tunnel.
    void setDesktopProxy(DesktopProxy *proxy);

    bool listen(QString *error);
    // Stops accepting, drops the clients and removes the socket file.
    void close();
    // The clean exit: stops accepting, stops the tunnel, tells every client
    // "vpn_disconnected", and only then closes their connections; done runs
    // when they are closed (or after a short grace). A restart keeps the
    // kill switch for the next engine; any other exit lifts everything.
    void shutdown(std::function<void()> done, bool restarting = false);

private:
    void onNewConnection();
    void handleLine(PeerConnection *peer, const QByteArray &line);
    void dispatch(PeerConnection *peer, const QJsonValue &id, const QString &method, const QJsonValue &args);

    // Runs then() once the caller may control the machine's tunnel (always
    // in the per-user engine); answers FORBIDDEN otherwise.
    void withControl(PeerConnection *peer, const QJsonValue &id, std::function<void()> then);
    void resolveAccess(PeerConnection *peer, std::function<void(bool)> done);
    bool admits(const Caller &caller) const;
    void handleHello(PeerConnection *peer, const QJsonValue &id);
    void handleStart(PeerConnection *peer, const QJsonValue &id, const QJsonValue &args);
    void handleStop(PeerConnection *peer, const QJsonValue &id);
    void handlePing(PeerConnection *peer, const QJsonValue &id, const QJsonValue &args);

    void reply(PeerConnection *peer, const QJsonValue &id, const QJsonValue &result);
    void replyError(PeerConnection *peer, const QJsonValue &id, const QString &code, const QString &message);
    void broadcast(const QString &method, const QJsonValue &args);
    // The end of shutdown(): "vpn_disconnected", then each client closed.
    void closeClients(const std::function<void()> &done);

    EngineOptions _options;
    Tunnel *_tunnel;
    Pinger *_pinger;
    QLocalServer *_server;
    QList<QPointer<PeerConnection>> _peers;
    SystemGuard *_guard = nullptr;
    ControlGate *_gate = nullptr;
    DesktopProxy *_proxy = nullptr;
    QByteArray _startedConfig;  // the configuration of the latest "start"
    QHash<qint64, int> _pingsInFlight;  // by uid
};

} // namespace corvane::engine
