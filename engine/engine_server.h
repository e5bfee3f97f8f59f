#pragma once

#include "engine_options.h"

#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>

class QLocalServer;

namespace corvane::engine {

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
    static constexpr int kMaxClients = 16;
    static constexpr int kMaxPings = 64;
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
    // when they are closed (or after a short grace).
    void shutdown(std::function<void()> done);

private:
    void onNewConnection();
    void handleLine(PeerConnection *peer, const QByteArray &line);
    void dispatch(PeerConnection *peer, const QJsonValue &id, const QString &method, const QJsonValue &args);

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
    DesktopProxy *_proxy = nullptr;
    QByteArray _startedConfig;  // the configuration of the latest "start"
    int _pingsInFlight = 0;
};

} // namespace corvane::engine
