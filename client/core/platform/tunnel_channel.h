#pragma once

#include "engine_caps.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

class QFileSystemWatcher;
class QLocalSocket;

namespace corvane {

// The native channel "com.corvane/vpn": calls into the tunnel engine and the
// engine's calls back. Calls complete with the engine's result or fail with a
// PlatformFailure carrying the engine's code and message.
class TunnelChannel : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const QString &method, const QJsonValue &args)>;

    using QObject::QObject;
    ~TunnelChannel() override = default;

    virtual QCoro::Task<QJsonValue> invoke(QString method, QJsonValue args = QJsonValue()) = 0;

    // One handler at a time; the connection controller installs it.
    void setMethodCallHandler(Handler handler) { m_handler = std::move(handler); }

    // What the engine answered to "hello"; per-user defaults until then.
    const EngineCaps &engineCaps() const { return m_caps; }
    void setEngineCaps(const EngineCaps &caps)
    {
        if (caps == m_caps)
            return;
        m_caps = caps;
        emit engineCapsChanged();
    }

signals:
    // The connection to the engine broke (the engine stopped or crashed);
    // calls that were waiting have failed.
    void engineLost();
    // An engine answers again after a loss; its "status" tells what runs.
    void engineAttached();
    void engineCapsChanged();

protected:
    void deliver(const QString &method, const QJsonValue &args)
    {
        if (m_handler)
            m_handler(method, args);
    }

private:
    Handler m_handler;
    EngineCaps m_caps;
};

// The system engine's folder; every other socket folder must be this user's
// own and private.
inline constexpr char kSystemEngineFolder[] = "/run/corvane";

// Why the engine socket at this path must not be used, or empty when it may:
// its folder must be this user's and 0700 (root's and not writable by others
// for the system engine), and the socket, if present, a socket of this user
// or root. A missing folder is no refusal: no engine runs yet.
QString engineSocketRefusal(const QString &socketPath);
// Why the peer on this connected socket must not be trusted, or empty: the
// engine must run as this user or as root.
QString enginePeerRefusal(qintptr descriptor);

// The channel over the engine's local socket: one JSON object per line.
class EngineChannel final : public TunnelChannel {
    Q_OBJECT
public:
    static constexpr int kProtocolVersion = 1;

    // `engineProgram` empty: corvane-engine beside the running program.
    EngineChannel(QString socketPath, QString engineProgram, QObject *parent = nullptr);
    // Tried first on every connect; when it answers, the per-user engine is
    // neither used nor started. Empty: only `socketPath`.
    void setSystemSocket(QString path) { m_systemSocketPath = std::move(path); }
    ~EngineChannel() override;

    QCoro::Task<QJsonValue> invoke(QString method, QJsonValue args = QJsonValue()) override;

    // How long a call may wait for its answer, and how long to wait for a
    // freshly started engine to listen.
    void setCallTimeout(std::chrono::milliseconds t) { m_callTimeout = t; }
    void setStartWait(std::chrono::milliseconds t) { m_startWait = t; }
    // Off in tests that want a missing engine to stay missing.
    void setAutoStart(bool on) { m_autoStart = on; }
    // The pause before the first repeated start of the engine; it doubles
    // after each start that brings no engine, up to the ceiling.
    void setStartRetryPause(std::chrono::milliseconds first, std::chrono::milliseconds ceiling)
    {
        m_firstStartPause = first;
        m_startPause = first;
        m_maxStartPause = ceiling;
    }
    // The tunnel core command handed to an engine this channel starts.
    void setCoreCommand(const QString &command) { m_coreCommand = command; }

    bool isConnected() const;

signals:
    void connectionAttemptFinished();

private:
    struct Pending;

    QCoro::Task<bool> ensureConnected(bool mayStart = true);
    QCoro::Task<bool> tryConnect(QString path = {});
    QCoro::Task<QJsonValue> call(QString method, QJsonValue args);
    QCoro::Task<> reattach();
    bool startEngine();
    bool mayStartNow() const;
    void onReadyRead();
    void onDisconnected();
    void watchForEngine(bool on);
    void handleLine(const QByteArray &line);
    void failAll(const QString &code, const QString &message);

    QString m_socketPath;
    QString m_systemSocketPath;
    QString m_engineProgram;
    QString m_coreCommand;
    QLocalSocket *m_socket = nullptr;
    QFileSystemWatcher *m_watcher = nullptr;
    QString m_refusal;  // why the last socket was not trusted
    bool m_connecting = false;
    bool m_autoStart = true;
    bool m_handshaken = false;  // the current connection passed its hello
    bool m_onSystem = false;    // the current connection is the system engine's
    bool m_systemDenied = false;  // the system engine lets this user look, not control
    bool m_lost = false;        // an engine was lost and none answered since
    std::chrono::steady_clock::time_point m_nextStart{};
    std::chrono::milliseconds m_firstStartPause{1000};
    std::chrono::milliseconds m_startPause{1000};
    std::chrono::milliseconds m_maxStartPause{30000};
    qint64 m_nextId = 1;
    QHash<qint64, std::shared_ptr<Pending>> m_pending;
    std::chrono::milliseconds m_callTimeout{20000};
    std::chrono::milliseconds m_startWait{3000};
};

} // namespace corvane
