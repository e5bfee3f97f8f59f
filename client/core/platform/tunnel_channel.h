#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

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

protected:
    void deliver(const QString &method, const QJsonValue &args)
    {
        if (m_handler)
            m_handler(method, args);
    }

private:
    Handler m_handler;
};

// The channel over the engine's local socket: one JSON object per line.
class EngineChannel final : public TunnelChannel {
    Q_OBJECT
public:
    static constexpr int kProtocolVersion = 1;

    // `engineProgram` empty: corvane-engine beside the running program.
    EngineChannel(QString socketPath, QString engineProgram, QObject *parent = nullptr);
    ~EngineChannel() override;

    QCoro::Task<QJsonValue> invoke(QString method, QJsonValue args = QJsonValue()) override;

    // How long a call may wait for its answer, and how long to wait for a
    // freshly started engine to listen.
    void setCallTimeout(std::chrono::milliseconds t) { m_callTimeout = t; }
    void setStartWait(std::chrono::milliseconds t) { m_startWait = t; }
    // Off in tests that want a missing engine to stay missing.
    void setAutoStart(bool on) { m_autoStart = on; }

    bool isConnected() const;

signals:
    void connectionAttemptFinished();

private:
    struct Pending;

    QCoro::Task<bool> ensureConnected();
    QCoro::Task<bool> tryConnect();
    QCoro::Task<QJsonValue> call(QString method, QJsonValue args);
    bool startEngine();
    void onReadyRead();
    void onDisconnected();
    void handleLine(const QByteArray &line);
    void failAll(const QString &code, const QString &message);

    QString m_socketPath;
    QString m_engineProgram;
    QLocalSocket *m_socket = nullptr;
    bool m_connecting = false;
    bool m_startTried = false;
    bool m_autoStart = true;
    qint64 m_nextId = 1;
    QHash<qint64, std::shared_ptr<Pending>> m_pending;
    std::chrono::milliseconds m_callTimeout{20000};
    std::chrono::milliseconds m_startWait{3000};
};

} // namespace corvane
