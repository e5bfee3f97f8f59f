/*
 * Runs the engine binary as a child process and talks to it over a local socket, one compact JSON
 * object per line. Each request takes the next id, and incoming lines are sorted as they arrive:
 * those with an id go to the reply queue, the rest to the event queue. The waiting methods run the
 * Qt event loop until a matching entry is in its queue and then take it out, so replies and events
 * may come in a different order from the waits. Processes are also watched from outside, through
 * /proc and the engine's own output.
 */
#include "engine_harness.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTest>

#include <csignal>

// Port 0 lets the kernel choose an unused port. The server closes on return, which frees the
// number for another process to bind. Returns 0 if listening fails.
quint16 freePort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

QList<qint64> processesMentioning(const QString &text)
{
    QList<qint64> pids;
    // The kernel separates arguments in cmdline with NUL bytes, so the text has to lie within one
    // argument to be found.
    const QByteArray needle = QFile::encodeName(text);
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        // A process may end between the listing and this open; it is then passed over. A zombie
        // has an empty cmdline and does not match either.
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(needle))
            pids << pid;
    }
    return pids;
}

QByteArray clientConfig(quint16 socksPort, quint16 serverPort, const QString &userId)
{
    const QJsonObject socks{
        {"tag", "socks-in"}, {"listen", "127.0.0.1"}, {"port", socksPort}, {"protocol", "socks"},
        {"settings", QJsonObject{{"auth", "noauth"}, {"udp", false}}}};
    const QJsonObject vless{
        {"tag", "proxy"}, {"protocol", "vless"},
        {"settings", QJsonObject{{"vnext", QJsonArray{QJsonObject{
            {"address", "127.0.0.1"}, {"port", serverPort},
            {"users", QJsonArray{QJsonObject{{"id", userId}, {"encryption", "none"}}}}}}}}}};
    // v2ray sends traffic that no routing rule claims to the first outbound, so without a routing
    // section the SOCKS traffic goes out through VLESS.
    const QJsonObject root{{"log", QJsonObject{{"loglevel", "warning"}}},
                           {"inbounds", QJsonArray{socks}},
                           {"outbounds", QJsonArray{vless}}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// --- EngineProcess --------------------------------------------------------

QString EngineProcess::program()
{
    return QDir(qEnvironmentVariable("CORVANE_BIN_DIR")).filePath("corvane-engine");
}

bool EngineProcess::start(const QString &socketPath, const QStringList &extraArgs, const QProcessEnvironment &env,
                          bool noSocketArg)
{
    _process = std::make_unique<QProcess>();
    _process->setProcessEnvironment(env);
    QStringList args = extraArgs;
    if (!noSocketArg)
        args << "--socket" << socketPath;
    _process->start(program(), args);
    if (!_process->waitForStarted(5000))
        return false;
    QByteArray out;
    // The line may arrive in pieces, so output is collected until a newline. An engine that exits
    // early also ends the wait, which is why the text is checked below even when ok is true.
    const bool ok = QTest::qWaitFor([&] {
        out += _process->readAllStandardOutput();
        return out.contains('\n') || _process->state() != QProcess::Running;
    }, 10000);
    _listening = QString::fromUtf8(out).trimmed();
    if (!ok || !out.startsWith("corvane-engine: listening on ")) {
        qWarning().noquote() << "engine did not start:" << out << stderrText();
        return false;
    }
    return true;
}

int EngineProcess::runToExit(const QStringList &args, QByteArray *stderrText, int timeoutMs)
{
    QProcess process;
    process.start(program(), args);
    if (!process.waitForFinished(timeoutMs)) {
        // Waiting after the kill reaps the child before its QProcess is destroyed.
        process.kill();
        process.waitForFinished();
        return -1;
    }
    *stderrText = process.readAllStandardError();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

int EngineProcess::terminate(int timeoutMs)
{
    // The destructor relies on -1 here as well: it then calls kill(), which does nothing for an
    // engine that has already ended.
    if (!isRunning())
        return -1;
    ::kill(pid_t(_process->processId()), SIGTERM);
    if (!_process->waitForFinished(timeoutMs))
        return -1;
    return _process->exitStatus() == QProcess::NormalExit ? _process->exitCode() : -1;
}

void EngineProcess::kill()
{
    if (!isRunning())
        return;
    _process->kill();
    _process->waitForFinished(5000);
}

QByteArray EngineProcess::stderrText()
{
    // Each read returns only what is new, so the text is added up and callers see the whole output
    // so far, also after the engine has ended.
    if (_process)
        _stderr += _process->readAllStandardError();
    return _stderr;
}

// --- EngineClient ---------------------------------------------------------

bool EngineClient::connectTo(const QString &socketPath, int timeoutMs)
{
    // UniqueConnection keeps a second connectTo() from attaching readLines() twice.
    connect(&_socket, &QLocalSocket::readyRead, this, &EngineClient::readLines, Qt::UniqueConnection);
    _socket.connectToServer(socketPath);
    return _socket.waitForConnected(timeoutMs);
}

qint64 EngineClient::post(const QString &method, const QJsonValue &args)
{
    const qint64 id = _nextId++;
    const QJsonObject request{{"id", id}, {"method", method}, {"args", args}};
    _socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    _socket.flush();
    return id;
}

QList<qint64> EngineClient::postBatch(const QString &method, const QList<QJsonValue> &args)
{
    QList<qint64> ids;
    QByteArray lines;
    for (const QJsonValue &a : args) {
        const qint64 id = _nextId++;
        lines += QJsonDocument(QJsonObject{{"id", id}, {"method", method}, {"args", a}}).toJson(QJsonDocument::Compact) + '\n';
        ids << id;
    }
    _socket.write(lines);
    _socket.flush();
    return ids;
}

QJsonObject EngineClient::waitReply(qint64 id, int timeoutMs)
{
    // Replies to other ids stay queued for their own waits. An id that is null or absent as a
    // number reads as -1, so waiting for -1 finds a reply to no request.
    QJsonObject found;
    (void)QTest::qWaitFor([&] {
        for (qsizetype i = 0; i < _replies.size(); ++i) {
            if (_replies[i].value("id").toInteger(-1) == id) {
                found = _replies.takeAt(i);
                return true;
            }
        }
        return false;
    }, timeoutMs);
    return found;
}

QJsonObject EngineClient::call(const QString &method, const QJsonValue &args, int timeoutMs)
{
    return waitReply(post(method, args), timeoutMs);
}

QJsonObject EngineClient::sendRaw(const QByteArray &line, int timeoutMs)
{
    // Drops replies left from earlier requests, so that they are not taken for the answer to this
    // line.
    _replies.clear();
    _socket.write(line + '\n');
    _socket.flush();
    (void)QTest::qWaitFor([&] { return !_replies.isEmpty(); }, timeoutMs);
    return _replies.isEmpty() ? QJsonObject() : _replies.takeFirst();
}

bool EngineClient::waitEvent(const QString &method, int timeoutMs, QJsonValue *args)
{
    return QTest::qWaitFor([&] {
        // Takes the oldest event of that name, including one that came before this call; other
        // events keep their order.
        for (qsizetype i = 0; i < _events.size(); ++i) {
            if (_events[i].value("method").toString() == method) {
                if (args)
                    *args = _events[i].value("args");
                _events.removeAt(i);
                return true;
            }
        }
        return false;
    }, timeoutMs);
}

QStringList EngineClient::eventNames() const
{
    QStringList names;
    for (const QJsonObject &event : _events)
        names << event.value("method").toString();
    return names;
}

void EngineClient::readLines()
{
    _buffer += _socket.readAll();
    qsizetype nl;
    // A read may end inside a line. From {"id":1}, a newline and {"me, the first part becomes a
    // reply and {"me stays in the buffer until its newline comes.
    while ((nl = _buffer.indexOf('\n')) >= 0) {
        const QByteArray line = _buffer.left(nl);
        _buffer.remove(0, nl + 1);
        // A line that does not parse gives an empty object, which has no id and so lands among the
        // events.
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.contains("id"))
            _replies << object;
        else
            _events << object;
    }
}
