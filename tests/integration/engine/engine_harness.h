// Drives the real corvane-engine: spawns it on a socket in a private folder,
// talks to it as the client does, and looks for the core processes it runs.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QLocalSocket>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

quint16 freePort();

// PIDs of live processes whose command line mentions text (the config path
// is on every core's command line, so this finds the engine's core).
QList<qint64> processesMentioning(const QString &text);

// A v2ray client configuration: SOCKS inbound on socksPort, VLESS outbound to
// the loopback server on serverPort with the given user id.
QByteArray clientConfig(quint16 socksPort, quint16 serverPort, const QString &userId);

class EngineProcess {
public:
    // Cores outlive an engine killed outright (the next engine takes them
    // over), so tests end their engines the clean way first.
    ~EngineProcess()
    {
        if (terminate(5000) < 0)
            kill();
    }

    // Starts the engine with extra arguments (and --socket unless noSocketArg);
    // waits for its "listening" line.
    bool start(const QString &socketPath, const QStringList &extraArgs = {},
               const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(), bool noSocketArg = false);
    // Runs the engine to completion (for engines that are expected to refuse).
    static int runToExit(const QStringList &args, QByteArray *stderrText, int timeoutMs = 10000);

    int terminate(int timeoutMs = 10000);  // SIGTERM; exit code, or -1 if it did not exit normally
    void kill();                           // SIGKILL, for stale-socket cases
    bool isRunning() const { return _process && _process->state() == QProcess::Running; }
    QByteArray stderrText();
    QString listeningLine() const { return _listening; }

    static QString program();

private:
    std::unique_ptr<QProcess> _process;
    QString _listening;
    QByteArray _stderr;
};

class EngineClient : public QObject {
    Q_OBJECT
public:
    bool connectTo(const QString &socketPath, int timeoutMs = 5000);
    void close() { _socket.abort(); }

    // Sends a request and waits for the reply with its id (an empty object on time-out).
    QJsonObject call(const QString &method, const QJsonValue &args = QJsonValue(), int timeoutMs = 10000);
    // Sends one raw line and waits for the next reply, whatever its id.
    QJsonObject sendRaw(const QByteArray &line, int timeoutMs = 10000);
    // Writes a request without waiting; returns its id.
    qint64 post(const QString &method, const QJsonValue &args = QJsonValue());
    // The same for several requests in one write, so that the engine reads
    // them as one batch.
    QList<qint64> postBatch(const QString &method, const QList<QJsonValue> &args);
    QJsonObject waitReply(qint64 id, int timeoutMs = 10000);

    // Waits for an event (a line without an id) and returns its args.
    bool waitEvent(const QString &method, int timeoutMs, QJsonValue *args = nullptr);
    QStringList eventNames() const;
    void clearEvents() { _events.clear(); }

private:
    void readLines();

    QLocalSocket _socket;
    QByteArray _buffer;
    QList<QJsonObject> _replies;
    QList<QJsonObject> _events;
    qint64 _nextId = 1;
};
