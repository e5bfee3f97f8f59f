#pragma once

// The connection controller among real peers on loopback: the development
// service (backend and VLESS servers), the tunnel engine running v2ray, a
// web server standing for "the internet", and clients built like the real
// one (registry, backend client, engine channel) with in-memory stores.

#include "core/api/api_client.h"
#include "core/platform/tunnel_channel.h"
#include "core/services/exclusions_service.h"
#include "core/services/ping_service.h"
#include "core/services/registry.h"
#include "core/services/servers_provider.h"
#include "core/services/state_controller.h"
#include "core/services/vpn_service.h"
#include "core/storage/preferences.h"
#include "core/storage/secure_store.h"
#include "core/storage/storage_service.h"
#include "features/settings/settings_presets.h"

#include "coro_test.h"
#include "dev_http.h"
#include "registry_parts.h"
#include "service_process.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <memory>

namespace corvane::testing {

// A tiny web server at the far end of the tunnel.
class Origin : public QTcpServer {
public:
    static inline const QByteArray kBody = "hello through the tunnel";
    Origin()
    {
        listen(QHostAddress::LocalHost, 0);
        QObject::connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [s, this] {
                    if (!s->peek(1 << 16).contains("\r\n\r\n"))
                        return;
                    s->readAll();
                    ++hits;
                    s->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: "
                             + QByteArray::number(kBody.size()) + "\r\n\r\n" + kBody);
                    s->disconnectFromHost();
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/hello").arg(serverPort()); }
    int hits = 0;
};

// The body fetched through the tunnel's SOCKS inbound; empty on failure.
inline QByteArray fetchThroughSocks(quint16 socksPort, const QString &url, int timeoutMs = 10000)
{
    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), socksPort));
    QNetworkReply *reply = nam.get(QNetworkRequest(QUrl(url)));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    const QByteArray body = reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
    reply->deleteLater();
    return body;
}

// The engine's channel with the latencies it measures set by the test, by
// server port: the engine still pings, so a server that is down stays
// unreachable, and every reachable one is as fast as the test's table says.
// (Every loopback server answers within a millisecond, so measured latencies
// would only tie or differ by noise.)
class ShapedLatencies final : public TunnelChannel {
public:
    explicit ShapedLatencies(std::unique_ptr<TunnelChannel> engine) : m_engine(std::move(engine))
    {
        m_engine->setMethodCallHandler([this](const QString &method, const QJsonValue &args) { deliver(method, args); });
        connect(m_engine.get(), &TunnelChannel::engineLost, this, &TunnelChannel::engineLost);
        connect(m_engine.get(), &TunnelChannel::engineAttached, this, &TunnelChannel::engineAttached);
        connect(m_engine.get(), &TunnelChannel::engineCapsChanged, this,
                [this] { setEngineCaps(m_engine->engineCaps()); });
    }
    QHash<int, int> msByPort;

    QCoro::Task<QJsonValue> invoke(QString method, QJsonValue args) override
    {
        const int port = args.toObject().value(QStringLiteral("port")).toInt();
        QJsonValue result = co_await m_engine->invoke(method, args);
        if (method == u"ping" && !result.isNull() && msByPort.contains(port))
            result = msByPort.value(port);
        co_return result;
    }

private:
    std::unique_ptr<TunnelChannel> m_engine;
};

// One client installation: its own registry, stores and engine connection.
struct VpnClient {
    std::unique_ptr<Registry> registry;
    MemorySecureStore *secure = nullptr;
    MemoryPreferences *prefs = nullptr;

    ShapedLatencies *shaped = nullptr;

    // probeHost: the name the network check looks up, with the port the
    // health check's proof through the tunnel reaches. shapeLatencies: the
    // test sets what each reachable server measures (setLatencies).
    VpnClient(const QString &apiBase, const QString &engineSocket, const QString &probeHost = QStringLiteral("localhost"),
              bool shapeLatencies = false)
    {
        AppSettings settings;
        settings.apiBase = apiBase;
        settings.probeHost = probeHost;
        settings.engineSocket = engineSocket;
        registry = std::make_unique<Registry>(settings);
        secure = give<MemorySecureStore>(*registry, &Registry::setSecureStore);
        prefs = give<MemoryPreferences>(*registry, &Registry::setPreferences);
        registry->setPresetCatalogue(presetGroups());
        auto engine = std::make_unique<EngineChannel>(engineSocket, QString());
        engine->setAutoStart(false); // the test runs its own engine
        if (shapeLatencies) {
            auto channel = std::make_unique<ShapedLatencies>(std::move(engine));
            shaped = channel.get();
            registry->setTunnelChannel(std::move(channel));
        } else {
            registry->setTunnelChannel(std::move(engine));
        }
        registry->apiClient()->setRetryBaseDelay(std::chrono::milliseconds(20));

        PingTimings p2;
        p2.sliceGap = std::chrono::milliseconds(50);
        if (shapeLatencies)
            p2.skipWindow = std::chrono::milliseconds(0); // the test's own pass follows the list's at once
        registry->pingProvider()->setTimings(p2);
    }

    VpnNotifier *vpn() { return registry->vpnProvider(); }
    PingNotifier *ping() { return registry->pingProvider(); }

    // Signs in through the development service's shortcut. Each new device
    // id takes a device slot of the account.
    bool signIn(const QString &devBase, const QString &email,
                const QString &deviceId = QUuid::createUuid().toString(QUuid::WithoutBraces))
    {
        const QJsonValue answer = devRequest(devBase, "POST", QStringLiteral("/dev/session"),
                                             QJsonObject{{"email", email}, {"deviceId", deviceId}});
        const QString token = answer.toObject().value("data").toObject().value("token").toString();
        if (token.isEmpty())
            return false;
        secure->entries.insert(securekeys::authToken, token);
        prefs->setString(prefs::deviceId, deviceId);
        return true;
    }

    // Loads the server list the way the screens do; the controller gets it
    // and starts measuring.
    QList<Server> loadServers() { return await(registry->serversProvider()->load()); }

    // What each server (by id) measures while it is reachable, from a pass
    // run now on; needs shapeLatencies and the server list.
    void setLatencies(const QHash<QString, int> &msById)
    {
        shaped->msByPort.clear();
        for (const Server &s : vpn()->servers())
            if (msById.contains(s.id))
                shaped->msByPort.insert(s.port.value_or(PingNotifier::kDefaultPort), msById.value(s.id));
        waitForPass();
        await(ping()->measureOnce(vpn()->servers()));
    }

    void waitForPass()
    {
        QSignalSpy pass(ping(), &PingNotifier::passFinished);
        if (ping()->isMeasuring())
            pass.wait(20000);
    }
};

// The devserver with its VPN servers, the engine and the origin.
struct VpnWorld {
    DevServer dev;
    Engine engine;
    QTemporaryDir runtime; // 0700, as the engine wants its socket's folder
    Origin origin;
    quint16 socksPort = 0;
    quint16 httpPort = 0;

    // engineArgs: extra options of the engine, e.g. "--no-system-proxy".
    QString start(const QStringList &engineArgs = {})
    {
        if (QStandardPaths::findExecutable(QStringLiteral("v2ray")).isEmpty())
            return QStringLiteral("v2ray is not installed");
        socksPort = freePort();
        do
            httpPort = freePort();
        while (httpPort == socksPort);
        if (!dev.start({QStringLiteral("--socks-port"), QString::number(socksPort), QStringLiteral("--http-port"),
                        QString::number(httpPort), QStringLiteral("--log-requests")}))
            return QStringLiteral("the development service did not start");
        if (!engine.start(runtime.filePath(QStringLiteral("engine.sock")), engineArgs))
            return QStringLiteral("the engine did not start");
        if (!origin.isListening())
            return QStringLiteral("no origin");
        return {};
    }

    std::unique_ptr<VpnClient> client(bool shapeLatencies = false)
    {
        return std::make_unique<VpnClient>(dev.apiBase(), engine.socket(),
                                           QStringLiteral("localhost:%1").arg(origin.serverPort()), shapeLatencies);
    }

    void post(const QString &path, const QJsonObject &body = {})
    {
        devRequest(dev.base(), "POST", path, body);
    }
    void serverDown(const QString &id) { post(QStringLiteral("/dev/servers/%1/down").arg(id)); }
    void serverUp(const QString &id) { post(QStringLiteral("/dev/servers/%1/up").arg(id)); }
    void reset() { post(QStringLiteral("/dev/reset")); }

    QByteArray fetch() { return fetchThroughSocks(socksPort, origin.url()); }

    // How many configurations the development service has handed out so far.
    int configRequests()
    {
        if (QProcess *p = dev.process().process())
            devLog += p->readAllStandardError();
        return int(devLog.count("GET /api/config"));
    }
    QByteArray devLog;
};

} // namespace corvane::testing
