// A configuration served by "/config" carries a real HTTP request through
// v2ray and the devserver's loopback VLESS server.
#include "devserver_process.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A tiny web server standing for "the internet" at the end of the tunnel.
class Origin : public QTcpServer {
public:
    Origin()
    {
        // The system picks the port; fetchThrough() asks serverPort() for it.
        listen(QHostAddress(QHostAddress::LocalHost), 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [s, this] {
                    if (!s->readAll().contains("\r\n\r\n"))
                        return;
                    // Counted before the answer is written, so a client that has the body can rely
                    // on the count being up to date.
                    ++hits;
                    const QByteArray body = "hello through the tunnel";
                    s->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: "
                             + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    // The socket closes after the pending bytes are written, and the disconnected
                    // signal then frees it.
                    s->disconnectFromHost();
                });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    int hits = 0;
};

// Tries to connect until something accepts or the time is up. The deadline is checked between
// attempts, so a call with 100 ms can take about 250: one attempt of up to 200 and a pause of 50.
bool waitForPort(quint16 port, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        if (socket.waitForConnected(200))
            return true;
        QTest::qWait(50);
    }
    return false;
}

}  // namespace

// The slots share one devserver and one origin and run in the order they are declared. The last
// test stops the devserver for good, so a test that needs it has to be placed before that one. The
// v2ray process is replaced by each startCore() call.
class DevserverTunnelTest : public QObject {
    Q_OBJECT

private:
    QString v2ray;
    DevServer server;
    quint16 socksPort = 0;
    quint16 httpPort = 0;
    QTemporaryDir dir;
    std::unique_ptr<QProcess> core;
    Origin origin;

    // Runs v2ray with a configuration the way the engine does, after the
    // client's clean-up of the two keys it must not pass on.
    bool startCore(QJsonObject config)
    {
        // The old process has to be gone first, or waitForPort() below could be answered by it
        // instead of the new one.
        stopCore();
        // JSON values are taken out as copies, so the changed object has to be inserted back to
        // take effect.
        QJsonObject log = config.value("log").toObject();
        log.remove("output");
        config.insert("log", log);
        QJsonArray inbounds;
        for (const auto &in : config.value("inbounds").toArray()) {
            QJsonObject o = in.toObject();
            o.remove("exclude_package");
            inbounds.append(o);
        }
        config.insert("inbounds", inbounds);
        QFile file(dir.filePath("core.json"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        file.write(QJsonDocument(config).toJson());
        file.close();
        core = std::make_unique<QProcess>();
        core->setProcessChannelMode(QProcess::MergedChannels);
        core->start(v2ray, {"-config", file.fileName()});
        // Success means that both local ports accept connections, not just that the process
        // started. A core that exits at once therefore fails here after the first port's 10
        // seconds.
        return core->waitForStarted(5000) && waitForPort(socksPort, 10000) && waitForPort(httpPort, 10000);
    }

    void stopCore()
    {
        if (core && core->state() != QProcess::NotRunning) {
            // Up to 3 seconds for an orderly exit, then a kill. The second wait returns at once if
            // the process has already ended.
            core->terminate();
            if (!core->waitForFinished(3000))
                core->kill();
            core->waitForFinished(2000);
        }
        core.reset();
    }

    Reply fetchThrough(QNetworkProxy::ProxyType type, quint16 port)
    {
        QNetworkAccessManager nam;
        nam.setProxy(QNetworkProxy(type, "127.0.0.1", port));
        QNetworkReply *reply = nam.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/hello").arg(origin.serverPort()))));
        reply->setParent(&nam);
        Reply out;
        // The wait has to keep processing events, because the origin lives in this same thread and
        // could not answer during a blocking wait. On a timeout the returned body is empty and the
        // status 0.
        if (!QTest::qWaitFor([reply] { return reply->isFinished(); }, 10000)) {
            out.timedOut = true;
            return out;
        }
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.networkError = reply->error();
        out.body = reply->readAll();
        return out;
    }

private slots:
    void initTestCase()
    {
        // A skip in this slot skips the whole test class, so machines without v2ray don't report
        // failures.
        v2ray = QStandardPaths::findExecutable("v2ray");
        if (v2ray.isEmpty())
            QSKIP("v2ray is not installed");
        QVERIFY(origin.isListening());
        // The ports are chosen before the devserver starts because it takes them as arguments;
        // startCore() later waits on the same two.
        socksPort = DevServer::freePort();
        httpPort = DevServer::freePort();
        // freePort() doesn't hold on to the port it returns, so the second call may repeat the
        // first.
        while (httpPort == socksPort)
            httpPort = DevServer::freePort();
        QVERIFY2(server.start({"--socks-port", QString::number(socksPort), "--http-port", QString::number(httpPort)}),
                 server.output().constData());
    }

    void cleanupTestCase()
    {
        stopCore();
        server.stop();
    }

    void configurationCarriesTraffic()
    {
        // A fresh account: its VLESS id was handed out after the listeners started.
        const QString token = server.signIn("tunnel@corvane.example", "tunnel-device");
        QVERIFY(!token.isEmpty());
        const Reply config = server.get("/api/config?auto=true&excluded=example.org", token);
        QCOMPARE(config.status, 200);
        // The id names the server this configuration leads to, which is the one to take down and
        // bring up below.
        const QString serverId = config.dataObject().value("serverInfo").toObject().value("id").toString();
        QVERIFY(startCore(config.dataObject().value("config").toObject()));

        const Reply viaSocks = fetchThrough(QNetworkProxy::Socks5Proxy, socksPort);
        QCOMPARE(viaSocks.body, QByteArray("hello through the tunnel"));
        const Reply viaHttp = fetchThrough(QNetworkProxy::HttpProxy, httpPort);
        QCOMPARE(viaHttp.body, QByteArray("hello through the tunnel"));
        // One hit for the SOCKS fetch and one for the HTTP fetch.
        QCOMPARE(origin.hits, 2);

        // The traffic really passes the server: with it down, nothing arrives.
        QCOMPARE(server.postEmpty("/dev/servers/" + serverId + "/down").status, 200);
        const Reply down = fetchThrough(QNetworkProxy::Socks5Proxy, socksPort);
        QVERIFY(down.body.isEmpty());
        // Still 2, so the request itself did not reach the origin, rather than just its answer
        // getting lost.
        QCOMPARE(origin.hits, 2);
        // Brought back up because later tests use the same devserver. The fetch that follows also
        // shows that the running core recovers without a restart.
        QCOMPARE(server.postEmpty("/dev/servers/" + serverId + "/up").status, 200);
        QCOMPARE(fetchThrough(QNetworkProxy::Socks5Proxy, socksPort).body, QByteArray("hello through the tunnel"));
    }

    // Takes a working configuration, swaps in a user id that was not handed out, and expects that
    // no request gets through.
    void serversRefuseUnknownIds()
    {
        const QString token = server.signIn("demo@corvane.example", "tunnel-demo");
        QJsonObject config = server.get("/api/config?serverId=nl-ams-1", token).dataObject().value("config").toObject();
        QJsonArray outbounds = config.value("outbounds").toArray();
        // Relies on the proxy being the first outbound and on the first vnext entry being the one
        // in use.
        QJsonObject proxy = outbounds.at(0).toObject();
        QJsonObject settings = proxy.value("settings").toObject();
        QJsonArray vnext = settings.value("vnext").toArray();
        QJsonObject entry = vnext.at(0).toObject();
        entry.insert("users", QJsonArray{QJsonObject{{"id", "00000000-0000-4000-8000-000000000000"}, {"encryption", "none"}}});
        // Each level is a copy, so the change is written back from the inside out: entry, vnext,
        // settings, proxy, outbounds, config.
        vnext[0] = entry;
        settings.insert("vnext", vnext);
        proxy.insert("settings", settings);
        outbounds[0] = proxy;
        config.insert("outbounds", outbounds);
        // Checked separately because a core that failed to start would also give an empty body,
        // and the test would then pass for the wrong reason.
        QVERIFY(startCore(config));
        // The count runs on across tests, so it is compared with its value here and not with a
        // fixed number.
        const int before = origin.hits;
        QVERIFY(fetchThrough(QNetworkProxy::Socks5Proxy, socksPort).body.isEmpty());
        QCOMPARE(origin.hits, before);
    }

    void listenersStopWithTheDevserver()
    {
        stopCore();
        const auto servers = server.get("/api/servers", server.signIn("demo@corvane.example", "tunnel-demo")).dataArray();
        const quint16 port = quint16(servers.at(0).toObject().value("port").toInt());
        // The port must accept first, otherwise its silence after the stop would prove nothing.
        QVERIFY(waitForPort(port, 2000));
        server.stop();
        // Closing may take a moment, so the check is repeated for up to 5 seconds until a
        // connection fails.
        QTRY_VERIFY_WITH_TIMEOUT(!waitForPort(port, 100), 5000);
    }
};

QTEST_GUILESS_MAIN(DevserverTunnelTest)
#include "devserver_tunnel_test.moc"
