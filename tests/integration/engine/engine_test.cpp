// corvane-engine against real peers: a loopback VLESS server run by v2ray, a
// local HTTP server, and clients on the engine's socket.

#include "engine_harness.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <csignal>
#include <cstring>
#include <memory>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace {

const QString kUserId = QStringLiteral("0b7e4d3c-5f6a-4b8c-9d0e-1f2a3b4c5d6e");
const QByteArray kBody = "hello through the tunnel";

// Answers every request with kBody and remembers the paths it saw.
class HttpServer : public QTcpServer {
public:
    QStringList paths;

    HttpServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // Peeking leaves the bytes in the socket, so a request head that arrives in
                    // several pieces is looked at from its start each time, until the blank line
                    // that ends it is there.
                    const QByteArray head = socket->peek(64 * 1024);
                    if (!head.contains("\r\n\r\n"))
                        return;
                    // "GET /through-tunnel HTTP/1.1" split at the spaces has "/through-tunnel" at
                    // index 1; value() gives an empty string if there is no such part.
                    paths << QString::fromLatin1(head.split(' ').value(1));
                    socket->readAll();
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: "
                                  + QByteArray::number(kBody.size()) + "\r\n\r\n" + kBody);
                    // Closes only after the pending answer has been written, as the Connection:
                    // close header announces.
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
};

struct HttpResult {
    bool ok = false;
    QByteArray body;
    QString error;
};

// Fetches the URL through the SOCKS proxy on the given loopback port. The manager lives for one
// call only, so no connection kept open by an earlier call can be reused, and a request made after
// a stop has to go through the proxy port afresh.
HttpResult getThroughSocks(quint16 socksPort, const QUrl &url)
{
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), socksPort));
    QNetworkRequest request(url);
    request.setTransferTimeout(5000);
    QNetworkReply *reply = nam.get(request);
    (void)QTest::qWaitFor([reply] { return reply->isFinished(); }, 10000);
    HttpResult result;
    // An unfinished reply still reports NoError, so being finished is checked as well; otherwise a
    // time-out would count as success.
    result.ok = reply->isFinished() && reply->error() == QNetworkReply::NoError;
    result.body = reply->readAll();
    result.error = reply->errorString();
    delete reply;
    return result;
}

// The configuration travels as a string that holds JSON text, not as a nested object. That lets
// faults_data() send a well-formed request around a broken configuration.
QJsonObject startArgs(const QByteArray &config)
{
    return QJsonObject{{"config", QString::fromUtf8(config)}, {"serverIp", "127.0.0.1"}, {"excludedPackages", QJsonArray{}}};
}

// Missing keys read as empty values, so a successful or an empty reply gives "" rather than
// failing.
QString errorCode(const QJsonObject &reply)
{
    return reply.value("error").toObject().value("code").toString();
}

// Permission bits without the file type, to be compared with octal values such as 0600. A path
// that cannot be examined gives -1, which equals no mode.
int fileMode(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// A configuration for cores that are not v2ray: only the inbound port matters.
QByteArray fakeCoreConfig()
{
    return clientConfig(freePort(), freePort(), kUserId);
}

} // namespace

// Qt Test runs the private slots in the order declared, with init() before each test row. The HTTP
// server and the v2ray server are shared by the whole run, while each row gets a new folder for
// its socket. Engines and clients are locals of their test, so they are gone before init()
// replaces that folder.
class EngineTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void basics_data();
    void basics();
    void defaultSocketIsPrivate();
    void tunnelCarriesTraffic();
    void coreKilledWhileConnected();
    void startReplacesRunningTunnel();
    void faults_data();
    void faults();
    void stopKillsStubbornCore();
    void sigtermStopsCoreAndCleansUp();
    void secondEngineRefusedStaleSocketReplaced();
    void ping();
    void readyOnlyWhenOwnCoreListens_data();
    void readyOnlyWhenOwnCoreListens();
    void crashedEngineTunnelTakenOver();
    void limits();

private:
    void requireV2ray();
    QString socketPath() const { return _dir->filePath("engine.sock"); }
    // Where the tests expect the core's configuration, beside the socket. The name does two jobs:
    // processesMentioning() finds cores by it, and its absence shows that the engine has cleaned
    // up.
    QString configPath() const { return _dir->filePath("engine.core.json"); }

    // Empty when v2ray is not installed; the loopback VLESS server is then not started and
    // _serverPort stays 0.
    QString _v2ray;
    QTemporaryDir _serverDir;
    QProcess _vlessServer;
    quint16 _serverPort = 0;
    HttpServer _http;
    // Held by pointer so that init() can replace it; dropping the old object deletes the old
    // folder.
    std::unique_ptr<QTemporaryDir> _dir;
};

void EngineTest::initTestCase()
{
    QVERIFY2(QFileInfo(EngineProcess::program()).isExecutable(), qPrintable(EngineProcess::program()));
    QVERIFY(_http.listen(QHostAddress::LocalHost, 0));

    _v2ray = QStandardPaths::findExecutable("v2ray");
    if (_v2ray.isEmpty())
        return;
    _serverPort = freePort();
    // The server accepts the same user id that the client configurations carry. Its freedom
    // outbound connects straight to the requested address, which is how tunnelled requests reach
    // _http on loopback.
    const QJsonObject server{
        {"log", QJsonObject{{"loglevel", "warning"}}},
        {"inbounds", QJsonArray{QJsonObject{
            {"listen", "127.0.0.1"}, {"port", _serverPort}, {"protocol", "vless"},
            {"settings", QJsonObject{{"clients", QJsonArray{QJsonObject{{"id", kUserId}}}}, {"decryption", "none"}}}}}},
        {"outbounds", QJsonArray{QJsonObject{{"protocol", "freedom"}}}}};
    QFile file(_serverDir.filePath("server.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(server).toJson());
    file.close();
    _vlessServer.setProcessChannelMode(QProcess::MergedChannels);
    _vlessServer.start(_v2ray, {"-config", file.fileName()});
    QVERIFY(_vlessServer.waitForStarted());
    // A started process does not listen yet, so the port is tried until a connection succeeds.
    // Going on earlier would let the first tunnel test fail for want of a server.
    QVERIFY2(QTest::qWaitFor([this] {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, _serverPort);
        return probe.waitForConnected(200);
    }, 10000), _vlessServer.readAll().constData());
}

void EngineTest::cleanupTestCase()
{
    if (_vlessServer.state() == QProcess::Running) {
        _vlessServer.terminate();
        _vlessServer.waitForFinished(5000);
    }
}

void EngineTest::init()
{
    // QTemporaryDir creates its folder for the owner only. The engine insists on that:
    // defaultSocketIsPrivate() shows it refusing a folder that others can enter.
    _dir = std::make_unique<QTemporaryDir>();
    QVERIFY(_dir->isValid());
}

void EngineTest::requireV2ray()
{
    if (_v2ray.isEmpty())
        QSKIP("v2ray is not installed");
}

void EngineTest::basics_data()
{
    QTest::addColumn<bool>("tv");
    QTest::newRow("desktop") << false;
    QTest::newRow("television") << true;
}

void EngineTest::basics()
{
    QFETCH(bool, tv);
    EngineProcess engine;
    QVERIFY(engine.start(socketPath(), tv ? QStringList{"--tv"} : QStringList{}));
    QCOMPARE(engine.listeningLine(), "corvane-engine: listening on " + socketPath());
    // Only the owner may connect. The socket mode is checked apart from the folder's, so each of
    // the two barriers has to hold by itself.
    QCOMPARE(fileMode(socketPath()), 0600);

    EngineClient client;
    QVERIFY(client.connectTo(socketPath()));
    // Requests work without a hello first.
    QCOMPARE(client.call("status").value("result").toString(), "disconnected");
    // Its messages are kept beside the socket, for the diagnostics archive, private.
    const QString log = QFileInfo(socketPath()).absolutePath() + "/engine.log";
    // The log is written by another process, so its first content is waited for and not expected
    // at once.
    QTRY_VERIFY(QFile(log).size() > 0);
    QCOMPARE(fileMode(log), 0600);
    QFile logFile(log);
    QVERIFY(logFile.open(QIODevice::ReadOnly));
    QVERIFY(logFile.readAll().contains("client connected"));

    const QJsonObject hello = client.call("hello", QJsonObject{{"protocol", 1}, {"client", "corvane"}});
    // A per-user engine enforces nothing beyond its local proxy, and says so;
    // its own user always controls it.
    const QJsonObject caps{{"fullTunnel", false}, {"killSwitch", false}, {"appExclusions", false}};
    // The whole object is compared, so a field added to or missing from the hello answer fails
    // here too, and not only a changed value.
    QCOMPARE(hello.value("result").toObject(),
             (QJsonObject{{"protocol", 1}, {"engine", "corvane-engine"}, {"mode", "user"}, {"canControl", true},
                          {"capabilities", caps}}));
    QCOMPARE(client.call("isTv").value("result"), QJsonValue(tv));

    const QJsonObject clear = client.call("clearWidgetData");
    // An absent key reads as undefined, for which isNull() is false. Only an answer that carries
    // an explicit null passes; the empty object of a time-out does not.
    QVERIFY(clear.contains("result") && clear.value("result").isNull());

    // Stopping when nothing runs answers null and announces nothing.
    const QJsonObject stop = client.call("stop");
    QVERIFY(stop.contains("result") && stop.value("result").isNull());
    // The full 200 ms have to pass without the event for this to hold.
    QVERIFY(!client.waitEvent("vpn_disconnected", 200));
}

void EngineTest::defaultSocketIsPrivate()
{
    const QString runtime = _dir->filePath("runtime");
    QVERIFY(QDir().mkpath(runtime));
    // mkpath() follows the umask, which commonly gives 0755. The folder is set to 0700 explicitly,
    // as a session's runtime folder would be.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime);
    // A value set in the environment of the person running the tests could otherwise choose the
    // socket instead of the default under test.
    env.remove("CORVANE_ENGINE_SOCKET");
    EngineProcess engine;
    // With noSocketArg set the empty path is not passed on, so the engine has to work out the path
    // itself.
    QVERIFY(engine.start(QString(), {}, env, true));
    const QString expected = runtime + "/corvane/engine.sock";
    QCOMPARE(engine.listeningLine(), "corvane-engine: listening on " + expected);
    QCOMPARE(fileMode(runtime + "/corvane"), 0700);
    QCOMPARE(fileMode(expected), 0600);
    QCOMPARE(engine.terminate(), 0);
    // A clean exit removes the socket file, unlike a kill, which
    // secondEngineRefusedStaleSocketReplaced() relies on to leave one behind.
    QVERIFY(!QFile::exists(expected));

    // A folder others can enter is refused, not silently used.
    // Without a session runtime folder there is no default: no made-up
    // folder under the shared /tmp.
    QProcessEnvironment bare = QProcessEnvironment::systemEnvironment();
    bare.remove("XDG_RUNTIME_DIR");
    bare.remove("CORVANE_ENGINE_SOCKET");
    QProcess noRuntime;
    noRuntime.setProcessEnvironment(bare);
    noRuntime.start(EngineProcess::program(), {});
    QVERIFY(noRuntime.waitForFinished(10000));
    // Exit code 2 stands for a refused socket location, here and in the check below; an engine
    // that finds another one serving exits with 3.
    QCOMPARE(noRuntime.exitCode(), 2);
    QVERIFY(noRuntime.readAllStandardError().contains("XDG_RUNTIME_DIR"));

    const QString open = _dir->filePath("open");
    QVERIFY(QDir().mkpath(open));
    // These flags make mode 0705: the group gets nothing, but others may read and enter, which is
    // enough for a refusal.
    QFile::setPermissions(open, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    QByteArray stderrText;
    QCOMPARE(EngineProcess::runToExit({"--socket", open + "/engine.sock"}, &stderrText), 2);
    QVERIFY2(stderrText.contains("must be private"), stderrText.constData());
}

void EngineTest::tunnelCarriesTraffic()
{
    requireV2ray();
    EngineProcess engine;
    QVERIFY(engine.start(socketPath()));
    // The client that starts the tunnel is closed later in the test, while others look at the
    // state from their own connections.
    EngineClient first;
    QVERIFY(first.connectTo(socketPath()));
    QVERIFY(first.call("hello", QJsonObject{{"protocol", 1}, {"client", "corvane"}}).contains("result"));

    const quint16 socksPort = freePort();
    const QJsonObject started = first.call("start", startArgs(clientConfig(socksPort, _serverPort, kUserId)));
    QCOMPARE(started.value("result").toString(), "started");
    QVERIFY2(first.waitEvent("vpn_connected", 10000), engine.stderrText().constData());
    QCOMPARE(fileMode(configPath()), 0600);
    // The engine's own command line names engine.sock, not engine.core.json, so the single match
    // is the core.
    QCOMPARE(processesMentioning(configPath()).size(), 1);

    const QUrl url(QStringLiteral("http://127.0.0.1:%1/through-tunnel").arg(_http.serverPort()));
    const HttpResult viaTunnel = getThroughSocks(socksPort, url);
    QVERIFY2(viaTunnel.ok, qPrintable(viaTunnel.error));
    QCOMPARE(viaTunnel.body, kBody);
    // The body alone shows that an answer came back; the recorded path shows that it was this
    // request that reached the server.
    QVERIFY(_http.paths.contains("/through-tunnel"));

    // The state belongs to the engine, not to a client connection.
    EngineClient later;
    QVERIFY(later.connectTo(socketPath()));
    QCOMPARE(later.call("status").value("result").toString(), "connected");
    // Aborts the connection that started the tunnel. If the tunnel were tied to its starter, the
    // status asked for below would no longer be "connected".
    first.close();
    EngineClient reattached;
    QVERIFY(reattached.connectTo(socketPath()));
    QCOMPARE(reattached.call("status").value("result").toString(), "connected");

    const QJsonObject stopped = reattached.call("stop");
    QVERIFY(stopped.contains("result") && stopped.value("result").isNull());
    QVERIFY(reattached.waitEvent("vpn_disconnected", 5000));
    // Events go to each connected client, not just to the one that asked for the stop.
    QVERIFY(later.waitEvent("vpn_disconnected", 5000));
    QCOMPARE(reattached.call("status").value("result").toString(), "disconnected");
    // Checked once without retrying: by the time the stop has been answered and announced, the
    // core has to be gone and its configuration deleted.
    QVERIFY(processesMentioning(configPath()).isEmpty());
    QVERIFY(!QFile::exists(configPath()));

    // With the tunnel down the same request has no way through.
    QVERIFY(!getThroughSocks(socksPort, url).ok);
    // The user id is the credential of the connection, and must not show up in the engine's
    // messages even after a full start and stop.
    QVERIFY(!engine.stderrText().contains(kUserId.toUtf8()));
}

void EngineTest::coreKilledWhileConnected()
{
    requireV2ray();
    EngineProcess engine;
    QVERIFY(engine.start(socketPath()));
    EngineClient starter, watcher;
    QVERIFY(starter.connectTo(socketPath()));
    QVERIFY(watcher.connectTo(socketPath()));
    QCOMPARE(starter.call("start", startArgs(clientConfig(freePort(), _serverPort, kUserId))).value("result").toString(),
             "started");
    QVERIFY(starter.waitEvent("vpn_connected", 10000));
    // The watcher gets a shorter wait, as the engine announces the state to its clients together
    // and the starter has already heard it.
    QVERIFY(watcher.waitEvent("vpn_connected", 1000));

    const QList<qint64> cores = processesMentioning(configPath());
    // The kill that follows takes the first entry, so exactly one match has to be sure by then;
    // the list must not be empty nor name a second process.
    QCOMPARE(cores.size(), 1);
    ::kill(pid_t(cores.first()), SIGKILL);

    QJsonValue message;
    QVERIFY(starter.waitEvent("vpn_error", 5000, &message));
    // SIGKILL is signal 9. The text tells a core ended by a signal from one that exits with a
    // code, which faults_data() covers as "core exited with code 1".
    QCOMPARE(message.toString(), "core was killed by signal 9");
    QVERIFY(watcher.waitEvent("vpn_error", 1000));
    QCOMPARE(starter.call("status").value("result").toString(), "disconnected");
    // An unexpected end has to clean up as a stop does, since the configuration holds the user id.
    QVERIFY(!QFile::exists(configPath()));

    // Already down: stop answers but announces nothing more.
    QVERIFY(starter.call("stop").contains("result"));
    QVERIFY(!starter.waitEvent("vpn_disconnected", 200));
}

void EngineTest::startReplacesRunningTunnel()
{
    requireV2ray();
    EngineProcess engine;
    QVERIFY(engine.start(socketPath()));
    EngineClient client;
    QVERIFY(client.connectTo(socketPath()));
    QCOMPARE(client.call("start", startArgs(clientConfig(freePort(), _serverPort, kUserId))).value("result").toString(),
             "started");
    QVERIFY(client.waitEvent("vpn_connected", 10000));
    // The process id is kept to prove below that the core was really replaced and not merely left
    // running with its old configuration.
    const QList<qint64> before = processesMentioning(configPath());
    QCOMPARE(before.size(), 1);

    const quint16 socksPort = freePort();
    QCOMPARE(client.call("start", startArgs(clientConfig(socksPort, _serverPort, kUserId))).value("result").toString(),
             "started");
    // The first wait took its event out of the queue, so only a second announcement can satisfy
    // this one.
    QVERIFY(client.waitEvent("vpn_connected", 10000));
    const QList<qint64> after = processesMentioning(configPath());
    QCOMPARE(after.size(), 1);
    QVERIFY(after.first() != before.first());
    QVERIFY2(client.eventNames().isEmpty(), qPrintable(client.eventNames().join(',')));  // no error, no disconnect
    // The new SOCKS port differs from the first, so a working request shows that the new
    // configuration is in use.
    QVERIFY(getThroughSocks(socksPort, QUrl(QStringLiteral("http://127.0.0.1:%1/replaced").arg(_http.serverPort()))).ok);
    QCOMPARE(engine.terminate(), 0);
    QVERIFY(processesMentioning(configPath()).isEmpty());
}

void EngineTest::faults_data()
{
    QTest::addColumn<QString>("core");         // core command; "" means the default
    QTest::addColumn<QByteArray>("request");   // raw line; CONFIG is replaced by a valid start request
    QTest::addColumn<QString>("replyError");   // expected error code, or "" for a result
    QTest::addColumn<QString>("event");        // expected vpn_error text (substring), or ""

    // Writes to both streams. The expected event text is the line from standard error; "starting"
    // on standard output is not the reason for the failure.
    const QString crashing = "sh -c 'echo starting; echo \"fatal: cannot bind 127.0.0.1\" >&2; exit 3'";
    // The message worth reporting is the first line. Reporting the last one would give
    // "main.go:139", which says nothing to a user.
    const QString panicking = "sh -c 'echo \"panic: failed to read config file\" >&2; "
                              "echo \"goroutine 1 [running]:\" >&2; echo \"main.go:139\" >&2; exit 2'";
    const QString leaking = "sh -c 'echo \"invalid user " + kUserId + "\" >&2; exit 1'";
    // The argument after a sh -c script becomes its $0, which puts the configuration path on the
    // shell's command line where processesMentioning() can see it. The closing no-op keeps a
    // command after the sleep, so the shell does not replace itself with sleep and lose that
    // argument.
    const QString idle = "sh -c 'sleep 30; : \"$0\"' {config}";

    QTest::newRow("unknown method") << "" << QByteArray(R"({"id":1,"method":"teleport"})") << "UNKNOWN_METHOD" << "";
    // The closing brace is left out on purpose.
    QTest::newRow("malformed JSON") << "" << QByteArray(R"({"id":1,"method":"status")") << "BAD_REQUEST" << "";
    QTest::newRow("not an object") << "" << QByteArray(R"(["status"])") << "BAD_REQUEST" << "";
    QTest::newRow("no method") << "" << QByteArray(R"({"id":1,"args":{}})") << "BAD_REQUEST" << "";
    // The padding alone is 1100 * 1024 = 1126400 bytes, more than 1 MiB (1048576). The line is
    // otherwise a valid status request, so its length is the only ground for refusing it.
    QTest::newRow("oversized line") << "" << QByteArray(R"({"id":1,"method":"status","pad":")") + QByteArray(1100 * 1024, 'x') + "\"}"
                                    << "BAD_REQUEST" << "";
    QTest::newRow("ping without port") << "" << QByteArray(R"({"id":1,"method":"ping","args":{"host":"127.0.0.1"}})")
                                       << "BAD_REQUEST" << "";
    QTest::newRow("config not JSON") << "" << QByteArray(R"({"id":1,"method":"start","args":{"config":"{inbounds: ["}})")
                                     << "BAD_CONFIG" << "";
    // Valid JSON, but an array, so this row gets past the parser and tests the check that follows
    // it.
    QTest::newRow("config not an object") << "" << QByteArray(R"({"id":1,"method":"start","args":{"config":"[1,2]"}})")
                                          << "BAD_CONFIG" << "";
    QTest::newRow("config without inbound port") << "" << QByteArray(R"({"id":1,"method":"start","args":{"config":"{\"inbounds\":[]}"}})")
                                                 << "BAD_CONFIG" << "";
    // A core that cannot be launched is an error in the reply itself. In the rows below the launch
    // succeeds, so the reply is "started" and the failure comes later as an event.
    QTest::newRow("missing core binary") << "/nonexistent/corvane-core -c {config}" << QByteArray("CONFIG") << "CORE_FAILED" << "";
    // The false command exits with 1 and prints nothing, which leaves the exit code as the only
    // thing to report.
    QTest::newRow("core exits at once") << "false" << QByteArray("CONFIG") << "" << "core exited with code 1";
    QTest::newRow("core reports an error") << crashing << QByteArray("CONFIG") << "" << "fatal: cannot bind 127.0.0.1";
    QTest::newRow("core panics") << panicking << QByteArray("CONFIG") << "" << "panic: failed to read config file";
    QTest::newRow("core echoes a credential") << leaking << QByteArray("CONFIG") << "" << "invalid user ***";
    // The 400-character cut of a long line must not leave half a credential.
    const QString longLeak = "sh -c 'echo \"failed: " + QString(380, 'x') + kUserId + "\" >&2; exit 1'";
    // "failed: " and the 380 letters make 388 characters, so a cut at 400 falls 12 characters into
    // the 36-character id. The id has to be masked before the cut: a shortened one would no longer
    // match and its start would be shown.
    QTest::newRow("credential across the cut") << longLeak << QByteArray("CONFIG") << "" << "xxx***";
    // The idle core runs but opens no port, so the ready time-out that faults() sets decides the
    // outcome.
    QTest::newRow("core never ready") << idle << QByteArray("CONFIG") << "" << "did not accept connections";
}

void EngineTest::faults()
{
    QFETCH(QString, core);
    QFETCH(QByteArray, request);
    QFETCH(QString, replyError);
    QFETCH(QString, event);

    // 400 ms keeps the row with a core that is never ready short; the other cores in the table end
    // by themselves.
    QStringList args{"--ready-timeout", "400"};
    if (!core.isEmpty())
        args << "--core-command" << core;
    EngineProcess engine;
    QVERIFY(engine.start(socketPath(), args));
    EngineClient client;
    QVERIFY(client.connectTo(socketPath()));

    // The request is built here because it needs fresh ports, chosen when the row runs.
    if (request == "CONFIG") {
        const QJsonObject line{{"id", 1}, {"method", "start"}, {"args", startArgs(fakeCoreConfig())}};
        request = QJsonDocument(line).toJson(QJsonDocument::Compact);
    }
    // A refused line may have no usable id, so the next reply is taken whatever its id is.
    const QJsonObject reply = client.sendRaw(request);
    QVERIFY2(!reply.isEmpty(), engine.stderrText().constData());
    if (replyError.isEmpty()) {
        QCOMPARE(reply.value("result").toString(), "started");
    } else {
        QCOMPARE(errorCode(reply), replyError);
        QVERIFY(!reply.value("error").toObject().value("message").toString().isEmpty());
    }

    // A core's failure arrives after the "started" reply, and so as an event. Rows refused in the
    // reply leave this column empty.
    if (!event.isEmpty()) {
        QJsonValue message;
        QVERIFY2(client.waitEvent("vpn_error", 5000, &message), engine.stderrText().constData());
        QVERIFY2(message.toString().contains(event), qPrintable(message.toString()));
        // The first 8 characters are enough to find a part of the id that was left over; searching
        // for the whole id would miss a shortened one.
        QVERIFY(!message.toString().contains(kUserId.left(8)));
    }
    QVERIFY(!engine.stderrText().contains(kUserId.left(8).toUtf8()));

    // Whatever went wrong, the engine keeps serving and keeps nothing behind.
    QVERIFY(engine.isRunning());
    QCOMPARE(client.call("status").value("result").toString(), "disconnected");
    EngineClient another;
    QVERIFY(another.connectTo(socketPath()));
    QCOMPARE(another.call("isTv").value("result"), QJsonValue(false));
    // Retried because the last process may still be going away when the client already has its
    // answer.
    QTRY_VERIFY(processesMentioning(configPath()).isEmpty());
    QVERIFY(!QFile::exists(configPath()));
}

void EngineTest::stopKillsStubbornCore()
{
    EngineProcess engine;
    // The empty trap makes the shell ignore SIGTERM, and the loop keeps it alive, so only SIGKILL
    // ends it.
    const QString stubborn = "sh -c 'trap \"\" TERM; while :; do sleep 0.1; done; : \"$0\"' {config}";
    // The long ready time-out keeps the engine in "connecting" for the whole test, so the stop
    // arrives before the core is ready. The short stop time-out is the grace period before the
    // core is killed.
    QVERIFY(engine.start(socketPath(), {"--core-command", stubborn, "--ready-timeout", "60000", "--stop-timeout", "300"}));
    EngineClient client;
    QVERIFY(client.connectTo(socketPath()));
    QCOMPARE(client.call("start", startArgs(fakeCoreConfig())).value("result").toString(), "started");
    QCOMPARE(client.call("status").value("result").toString(), "connecting");
    // Waits until the core is visible, so that the empty list after the stop means it was ended
    // and not that it had yet to appear.
    QVERIFY(QTest::qWaitFor([this] { return !processesMentioning(configPath()).isEmpty(); }, 2000));

    QElapsedTimer clock;
    clock.start();
    const QJsonObject stopped = client.call("stop", QJsonValue(), 5000);
    QVERIFY(stopped.contains("result"));
    // The 300 ms grace period plus a wide margin for a slow machine. The call itself may take 5000
    // ms, so a stop that is merely late is caught here.
    QVERIFY(clock.elapsed() < 3000);
    QVERIFY(client.waitEvent("vpn_disconnected", 1000));
    QVERIFY(processesMentioning(configPath()).isEmpty());
    QVERIFY(!QFile::exists(configPath()));
}

void EngineTest::sigtermStopsCoreAndCleansUp()
{
    EngineProcess engine;
    // The core sleeps and never listens, so with 60 s to become ready the engine is still
    // connecting when the signal comes. Shutting down has to work from that state too, not only
    // from a finished connection.
    QVERIFY(engine.start(socketPath(), {"--core-command", "sh -c 'sleep 30; : \"$0\"' {config}", "--ready-timeout", "60000"}));
    EngineClient client, watcher;
    QVERIFY(client.connectTo(socketPath()));
    QVERIFY(watcher.connectTo(socketPath()));
    QCOMPARE(client.call("start", startArgs(fakeCoreConfig())).value("result").toString(), "started");
    QVERIFY(QTest::qWaitFor([this] { return !processesMentioning(configPath()).isEmpty(); }, 2000));
    QVERIFY(QFile::exists(configPath()));

    // The engine has exited when this returns. The events it sent wait in the clients' sockets and
    // are read when the waits below run the event loop.
    QCOMPARE(engine.terminate(), 0);
    // Every client hears that the tunnel is down before its connection closes.
    QVERIFY(client.waitEvent("vpn_disconnected", 2000));
    QVERIFY(watcher.waitEvent("vpn_disconnected", 2000));
    QVERIFY(processesMentioning(configPath()).isEmpty());
    QVERIFY(!QFile::exists(configPath()));
    // Removing the socket file is part of a clean exit, so the next engine finds nothing stale.
    QVERIFY(!QFile::exists(socketPath()));
}

void EngineTest::secondEngineRefusedStaleSocketReplaced()
{
    EngineProcess first;
    QVERIFY(first.start(socketPath()));
    QByteArray stderrText;
    // The second engine gives up by itself with code 3, within the time runToExit() allows.
    QCOMPARE(EngineProcess::runToExit({"--socket", socketPath()}, &stderrText), 3);
    QVERIFY2(stderrText.contains("already serving"), stderrText.constData());
    EngineClient client;
    QVERIFY(client.connectTo(socketPath()));
    // The first engine must still answer: a newcomer that deleted or rebound the socket before
    // noticing the other one would break this.
    QCOMPARE(client.call("status").value("result").toString(), "disconnected");

    // A dead engine leaves its socket file; the next one takes over.
    first.kill();
    // SIGKILL leaves the engine no chance to tidy up. Checking that the file is there makes sure
    // the next start really meets a stale one.
    QVERIFY(QFile::exists(socketPath()));
    EngineProcess second;
    QVERIFY(second.start(socketPath()));
    EngineClient again;
    QVERIFY(again.connectTo(socketPath()));
    QCOMPARE(again.call("status").value("result").toString(), "disconnected");
}

void EngineTest::ping()
{
    QTcpServer open;
    QVERIFY(open.listen(QHostAddress::LocalHost, 0));
    // Nothing listens on this port once freePort() has returned, so a connection to it is refused.
    const quint16 closedPort = freePort();
    EngineProcess engine;
    QVERIFY(engine.start(socketPath()));
    EngineClient client;
    QVERIFY(client.connectTo(socketPath()));

    // Many pings at once, each answered under its own id.
    QMap<qint64, bool> expectOpen;
    for (int i = 0; i < 20; ++i) {
        // Even numbers go to the open port and odd ones to the closed port, ten of each, so an
        // answer given under a neighbour's id would have the wrong kind.
        const bool toOpen = i % 2 == 0;
        const qint64 id = client.post("ping", QJsonObject{{"host", "127.0.0.1"},
                                                          {"port", toOpen ? open.serverPort() : closedPort},
                                                          {"timeout", 3000}});
        expectOpen.insert(id, toOpen);
    }
    // Goes through the ids in rising order, while the replies may come in any order; waitReply()
    // leaves those for other ids in the queue.
    for (auto it = expectOpen.cbegin(); it != expectOpen.cend(); ++it) {
        const QJsonObject reply = client.waitReply(it.key(), 5000);
        QVERIFY2(reply.contains("result"), qPrintable(QString::number(it.key())));
        const QJsonValue result = reply.value("result");
        if (it.value()) {
            QVERIFY(result.isDouble());
            // A number that is not whole, such as 12.5, turns into the default -1 and fails here,
            // so the result has to be a whole number of zero or more.
            QVERIFY(result.toInteger(-1) >= 0);
            QCOMPARE(double(result.toInteger()), result.toDouble());
        } else {
            // An unreachable port is a normal answer, a null result and not an error.
            QVERIFY(result.isNull());
        }
    }
}

// "vpn_connected" only when the core the engine started holds the inbound:
// never for another program on that port, and an inbound that would listen
// beyond loopback is moved there.
void EngineTest::readyOnlyWhenOwnCoreListens_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("port taken before the start") << "taken before";
    QTest::newRow("port taken while the core starts") << "taken while starting";
    QTest::newRow("inbound on every address") << "open inbound";
}

void EngineTest::readyOnlyWhenOwnCoreListens()
{
    QFETCH(QString, fault);
    const bool open = fault == "open inbound";
    if (open)
        requireV2ray();
    const QStringList args = open ? QStringList{} : QStringList{"--core-command", "sh -c 'sleep 30; : \"$0\"' {config}"};
    EngineProcess engine;
    QVERIFY(engine.start(socketPath(), args));
    EngineClient client;
    QVERIFY(client.connectTo(socketPath()));
    const quint16 port = freePort();
    QTcpServer squatter;
    // This port is occupied before the engine is asked to start. In the other case the squatter
    // moves in after the "started" reply, when a check made at the start has already passed.
    if (fault == "taken before")
        QVERIFY(squatter.listen(QHostAddress::LocalHost, port));

    QJsonObject config = QJsonDocument::fromJson(clientConfig(port, _serverPort, kUserId)).object();
    if (open) {
        QJsonArray inbounds = config.value("inbounds").toArray();
        QJsonObject in = inbounds.first().toObject();
        in.insert("listen", "0.0.0.0");
        // Qt's JSON values are copies, so the changed inbound has to be put back into the array
        // and the array back into the configuration.
        inbounds[0] = in;
        config.insert("inbounds", inbounds);
    }
    const QByteArray text = QJsonDocument(config).toJson(QJsonDocument::Compact);
    QCOMPARE(client.call("start", startArgs(text)).value("result").toString(), "started");
    if (fault == "taken while starting")
        QVERIFY(squatter.listen(QHostAddress::LocalHost, port));

    if (open) {
        QVERIFY2(client.waitEvent("vpn_connected", 10000), engine.stderrText().constData());
        // Listening on loopback only, and the log says what was changed.
        QFile tcp("/proc/net/tcp");
        QVERIFY(tcp.open(QIODevice::ReadOnly));
        const QByteArray table = tcp.readAll();
        const QByteArray hexPort = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
        QVERIFY(table.contains("0100007F:" + hexPort));
        QVERIFY(!table.contains("00000000:" + hexPort));
        QVERIFY2(engine.stderrText().contains("moved to 127.0.0.1"), engine.stderrText().constData());
        QVERIFY(getThroughSocks(port, QUrl(QStringLiteral("http://127.0.0.1:%1/moved").arg(_http.serverPort()))).ok);
    } else {
        QJsonValue message;
        QVERIFY2(client.waitEvent("vpn_error", 5000, &message), engine.stderrText().constData());
        // The message has to name the port, so that the user can tell what is in conflict.
        QVERIFY2(message.toString().contains(QString::number(port)), qPrintable(message.toString()));
        // Looks through the events still queued, so a false "connected" sent before the error is
        // caught as well.
        QVERIFY(!client.eventNames().contains("vpn_connected"));
        QCOMPARE(client.call("status").value("result").toString(), "disconnected");
        QTRY_VERIFY(processesMentioning(configPath()).isEmpty());
    }
}

// An engine that crashes leaves the core running; the next engine on the
// same socket takes it over and reports the tunnel up. A record of a core
// that has ended is dropped.
void EngineTest::crashedEngineTunnelTakenOver()
{
    requireV2ray();
    const quint16 socksPort = freePort();
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/taken-over").arg(_http.serverPort()));
    {
        EngineProcess first;
        QVERIFY(first.start(socketPath()));
        EngineClient client;
        QVERIFY(client.connectTo(socketPath()));
        QCOMPARE(client.call("start", startArgs(clientConfig(socksPort, _serverPort, kUserId))).value("result").toString(),
                 "started");
        QVERIFY(client.waitEvent("vpn_connected", 10000));
        // Killed and not terminated, because a clean exit would stop the core. The destructor at
        // the end of this block then finds no running engine and does nothing.
        first.kill();
    }
    QCOMPARE(processesMentioning(configPath()).size(), 1);
    // The tunnel works with no engine at all, which shows that the core does not depend on the
    // process that started it.
    QVERIFY(getThroughSocks(socksPort, url).ok);

    EngineProcess second;
    QVERIFY(second.start(socketPath()));
    EngineClient client;
    QVERIFY(client.connectTo(socketPath()));
    // No start was sent to this engine, so "connected" can only come from the core it found
    // running.
    QCOMPARE(client.call("status").value("result").toString(), "connected");
    QVERIFY(getThroughSocks(socksPort, url).ok);

    // The taken-over core ending is reported like any other.
    const QList<qint64> cores = processesMentioning(configPath());
    QCOMPARE(cores.size(), 1);
    ::kill(pid_t(cores.first()), SIGKILL);
    // This core was started by the first engine and is not a child of the second, which therefore
    // has to notice its end in some way other than as a parent. Only the event is checked, not its
    // text.
    QVERIFY(client.waitEvent("vpn_error", 5000));
    QCOMPARE(client.call("status").value("result").toString(), "disconnected");
    QCOMPARE(second.terminate(), 0);

    EngineProcess third;
    QVERIFY(third.start(socketPath()));
    EngineClient again;
    QVERIFY(again.connectTo(socketPath()));
    // The core is dead by now, so an engine that trusted an old record without checking would
    // wrongly answer "connected".
    QCOMPARE(again.call("status").value("result").toString(), "disconnected");
}

// At most 16 clients and 64 pings at a time; a client that never reads its
// answers is dropped once its unsent answers pass the limit.
void EngineTest::limits()
{
    EngineProcess engine;
    QVERIFY(engine.start(socketPath()));
    std::vector<std::unique_ptr<EngineClient>> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(std::make_unique<EngineClient>());
        QVERIFY(clients.back()->connectTo(socketPath()));
        // A connection can succeed while it still waits to be accepted. The answered status shows
        // that the engine has taken the client in, so the sixteen places are really in use.
        QCOMPARE(clients.back()->call("status").value("result").toString(), "disconnected");
    }
    EngineClient extra;
    // Even the seventeenth client can connect; the refusal comes as a line on the open connection.
    QVERIFY(extra.connectTo(socketPath()));
    // The refusal comes unasked, so it has no id (read back as -1).
    QCOMPARE(errorCode(extra.waitReply(-1, 5000)), "TOO_MANY_CLIENTS");
    extra.close();
    // Destroying the last client closes its connection and leaves fifteen, so one place becomes
    // free.
    clients.pop_back();
    // A place is free again once the engine has seen that client go.
    // Tried in a plain loop: each try makes a client, and QTRY would
    // evaluate a passing try once more.
    std::unique_ptr<EngineClient> replacement;
    bool served = false;
    QElapsedTimer waited;
    waited.start();
    while (!served && waited.elapsed() < 30000) {
        replacement = std::make_unique<EngineClient>();
        // A try made too early connects but is refused with an error line, so only an answered
        // status counts. Its short time-out keeps a failed try from using up the 30 s.
        served = replacement->connectTo(socketPath())
            && replacement->call("status", QJsonValue(), 1000).value("result").toString() == "disconnected";
        if (!served)
            QTest::qWait(50);
    }
    QVERIFY(served);

    // Names are looked up off the loop, so every ping of one batch, read in
    // one go, is in flight at once: the ones past the limit are turned away.
    QTcpServer open;
    QVERIFY(open.listen(QHostAddress::LocalHost, 0));
    // "localhost" needs a name lookup, unlike the plain address used in ping(), so no ping can
    // finish while the batch is still being read.
    const QList<QJsonValue> pings(80, QJsonObject{{"host", "localhost"}, {"port", open.serverPort()}, {"timeout", 3000}});
    const QList<qint64> ids = replacement->postBatch("ping", pings);
    int busy = 0;
    for (qint64 id : ids) {
        // Refused pings are answered as well, under their own ids, so none of the eighty waits may
        // come back empty.
        const QJsonObject reply = replacement->waitReply(id, 10000);
        QVERIFY(!reply.isEmpty());
        busy += errorCode(reply) == "BUSY";
    }
    // Of the 80 pings 64 are let in, which leaves 80 - 64 = 16 refused.
    QCOMPARE(busy, 16);

    // A raw client that writes requests and never reads, in a place another
    // client leaves (the 17th would be refused, not dropped).
    const qsizetype gone = engine.stderrText().count("client disconnected");
    clients.pop_back();
    // Earlier disconnections are in the log too, so the count has to rise above the one taken
    // before this client left. Only then is the place free for the raw connection.
    QTRY_VERIFY(engine.stderrText().count("client disconnected") > gone);
    // A plain socket is used because EngineClient reads whenever the event loop runs, and this
    // client must leave its answers unread.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    // The structure starts zeroed, so the path copied into it is followed by a NUL.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socketPath());
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    QVERIFY(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0);
    QByteArray batch;
    for (int i = 0; i < 1000; ++i)
        batch += R"({"id":)" + QByteArray::number(i) + R"(,"method":"status"})" + '\n';
    bool dropped = false;
    // At most 200 rounds of 1000 requests. The answers pile up in the engine until it closes the
    // connection, which shows here as a failed send; the bound ends the loop if that never
    // happens.
    for (int round = 0; round < 200 && !dropped; ++round) {
        qsizetype sent = 0;
        while (sent < batch.size()) {
            // Writing to a closed connection raises SIGPIPE, which would end the test program.
            // With MSG_NOSIGNAL the call returns an error instead.
            const ssize_t n = ::send(fd, batch.constData() + sent, size_t(batch.size() - sent), MSG_NOSIGNAL);
            if (n <= 0) {
                dropped = true;
                break;
            }
            // One call may take only part of the batch; the next goes on from there, so no request
            // line is torn.
            sent += n;
        }
    }
    ::close(fd);
    QVERIFY(dropped);
    // The engine logs the drop as it closes; its line may reach us a moment later.
    QTRY_VERIFY2(engine.stderrText().contains("does not read"), engine.stderrText().right(1500).constData());
    // The others are still served.
    QCOMPARE(replacement->call("status").value("result").toString(), "disconnected");
}

// Runs the tests on a QCoreApplication, so no display is needed. The moc output is included below
// because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(EngineTest)
#include "engine_test.moc"
