#pragma once

// The home screen's surroundings for its tests: a registry with in-memory
// stores, a scripted engine channel and probe, and a loopback backend whose
// "/config" answers for the asked server, or 403 once the subscription has
// run out.

#include "coro_test.h"

#include "core/api/api_client.h"
#include "core/platform/async.h"
#include "core/platform/failure.h"
#include "core/platform/host_lookup.h"
#include "core/platform/tunnel_channel.h"
#include "core/platform/clock.h"
#include "core/services/auth_service.h"
#include "core/services/registry.h"
#include "core/services/state_controller.h"
#include "core/services/vpn_service.h"
#include "core/storage/preferences.h"
#include "core/storage/secure_store.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <functional>
#include <memory>

namespace corvane::testing {

// Something a scripted call waits on until the test opens it.
class Gate {
public:
    void open()
    {
        m_open = true;
        emit m_latch.fired();
    }
    QCoro::Task<> wait()
    {
        if (!m_open)
            co_await qCoro(&m_latch, &AsyncLatch::fired);
    }

private:
    bool m_open = false;
    AsyncLatch m_latch;
};

// The engine: answers every call at once with null unless a handler is set,
// and pushes events when told.
class FakeChannel final : public TunnelChannel {
public:
    using Handler = std::function<QCoro::Task<QJsonValue>()>;
    QStringList calls;
    QHash<QString, Handler> handlers;

    QCoro::Task<QJsonValue> invoke(QString method, QJsonValue) override
    {
        calls << method;
        const Handler h = handlers.value(method);
        if (h)
            co_return co_await h();
        co_return QJsonValue();
    }
    void push(const QString &method, const QJsonValue &args = QJsonValue()) { deliver(method, args); }
    int count(const QString &method) const { return int(calls.count(method)); }

    // Coroutines are free functions: a lambda's captures would die while the
    // call is suspended.
    static Handler failWith(QString code, QString message)
    {
        return [code, message] { return failing(code, message); };
    }
    static Handler waitFor(Gate *gate)
    {
        return [gate] { return gated(gate); };
    }
    static QCoro::Task<QJsonValue> failing(QString code, QString message)
    {
        throw PlatformFailure(code, message);
        co_return QJsonValue();
    }
    static QCoro::Task<QJsonValue> gated(Gate *gate)
    {
        co_await gate->wait();
        co_return QJsonValue();
    }
};

// The network probe.
class FakeLookup final : public HostLookup {
public:
    bool online = true;
    QCoro::Task<bool> resolves(QString, std::chrono::milliseconds) override { co_return online; }
};

inline Server makeServer(const QString &id, const QString &countryCode = QStringLiteral("DE"))
{
    Server s;
    s.id = id;
    s.name = QStringLiteral("Name ") + id;
    s.country = QStringLiteral("Country ") + id;
    s.countryCode = countryCode;
    s.city = QStringLiteral("City ") + id;
    s.ip = QStringLiteral("10.0.0.1");
    s.port = 443;
    return s;
}

inline QJsonObject configAnswer(const QString &id, bool youtubeSplit)
{
    const QJsonObject inbound{{"tag", "socks-in"}, {"port", 10808}};
    return QJsonObject{
        {"config", QJsonObject{{"inbounds", QJsonArray{inbound}}, {"outbounds", QJsonArray{QJsonObject{{"tag", "proxy"}}}}}},
        {"serverInfo", QJsonObject{{"id", id}, {"name", "Name " + id}, {"country", "Country " + id},
                                   {"countryCode", "DE"}, {"city", "City " + id}, {"ip", "10.0.0.1"},
                                   {"port", 443}, {"youtubeSplit", youtubeSplit}}}};
}

class LoopbackConfigApi : public QObject {
public:
    bool expired = false;    // "/config" answers 403, the profile is inactive
    bool youtubeSplit = false;
    int configRequests = 0;

    LoopbackConfigApi()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                s->setParent(this);
                QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] { onReadable(s); });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QString apiBase() const { return QStringLiteral("http://127.0.0.1:%1/api").arg(m_server.serverPort()); }

private:
    void onReadable(QTcpSocket *s)
    {
        QByteArray &buf = m_buffers[s];
        buf += s->readAll();
        if (!buf.contains("\r\n\r\n"))
            return;
        const QString target = QString::fromUtf8(buf.left(buf.indexOf("\r\n")).split(' ').value(1));
        m_buffers.remove(s);
        const QString path = target.section(QLatin1Char('?'), 0, 0);
        int status = 200;
        QJsonObject body;
        if (path == QLatin1String("/api/config")) {
            ++configRequests;
            if (expired) {
                status = 403;
                body.insert(QStringLiteral("error"), QStringLiteral("SUBSCRIPTION_EXPIRED"));
            } else {
                QString id = QUrlQuery(target.section(QLatin1Char('?'), 1)).queryItemValue(QStringLiteral("serverId"));
                if (id.isEmpty())
                    id = QStringLiteral("auto");
                body.insert(QStringLiteral("data"), configAnswer(id, youtubeSplit));
            }
        } else if (path == QLatin1String("/api/auth/profile")) {
            body.insert(QStringLiteral("data"),
                        QJsonObject{{"id", "u1"}, {"email", "a@corvane.example"}, {"vlessUuid", "v"},
                                    {"subscription", QJsonObject{{"isActive", !expired},
                                                                 {"endDate", "2026-07-01T10:00:00"},
                                                                 {"planName", "Премиум (30 дней)"},
                                                                 {"daysLeft", expired ? 0 : 30}}}});
        } else if (path == QLatin1String("/api/devices/heartbeat")) {
            body.insert(QStringLiteral("ok"), true);
        } else {
            status = 404;
            body.insert(QStringLiteral("error"), QStringLiteral("not found"));
        }
        const QByteArray payload = QJsonDocument(body).toJson(QJsonDocument::Compact);
        s->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\nContent-Length: "
                 + QByteArray::number(payload.size()) + "\r\nConnection: close\r\n\r\n" + payload);
        s->disconnectFromHost();
    }

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

struct HomeWorld {
    LoopbackConfigApi api;
    std::unique_ptr<Registry> registry;
    FakeChannel *channel = nullptr;
    FakeLookup *lookup = nullptr;
    MemoryPreferences *prefs = nullptr;

    HomeWorld()
    {
        AppSettings settings;
        settings.apiBase = api.apiBase();
        settings.probeHost = QStringLiteral("probe.test");
        registry = std::make_unique<Registry>(settings);
        auto p = std::make_unique<MemoryPreferences>();
        prefs = p.get();
        registry->setPreferences(std::move(p));
        registry->setSecureStore(std::make_unique<MemorySecureStore>());
        auto c = std::make_unique<FakeChannel>();
        channel = c.get();
        registry->setTunnelChannel(std::move(c));
        auto l = std::make_unique<FakeLookup>();
        lookup = l.get();
        registry->setHostLookup(std::move(l));
        registry->setClock(std::make_unique<ManualClock>(QDateTime(QDate(2026, 6, 1), QTime(12, 0))));
        VpnTimings t;
        t.reconnectPause = std::chrono::milliseconds(0);
        t.togglePause = std::chrono::milliseconds(0);
        t.switchPause = std::chrono::milliseconds(0);
        vpn()->setTimings(t);
    }

    VpnNotifier *vpn() { return registry->vpnProvider(); }
    VpnStatus status() { return vpn()->state().status(); }

    // Signs in with a subscription of that plan, days left and activity.
    void signIn(const QString &plan = QStringLiteral("Премиум (30 дней)"), int daysLeft = 30, bool active = true,
                const QString &endDate = QStringLiteral("2026-07-01T10:00:00"))
    {
        const QJsonObject data{
            {QStringLiteral("user"), QJsonObject{{QStringLiteral("id"), QStringLiteral("u1")},
                                                 {QStringLiteral("email"), QStringLiteral("a@corvane.example")},
                                                 {QStringLiteral("vlessUuid"), QStringLiteral("v")}}},
            {QStringLiteral("subscription"),
             QJsonObject{{QStringLiteral("isActive"), active},
                         {QStringLiteral("endDate"), endDate},
                         {QStringLiteral("planName"), plan},
                         {QStringLiteral("daysLeft"), daysLeft}}}};
        await(registry->authProvider()->loginFromResponse(data));
    }
    void signInWithoutSubscription()
    {
        const QJsonObject data{
            {QStringLiteral("user"), QJsonObject{{QStringLiteral("id"), QStringLiteral("u1")},
                                                 {QStringLiteral("email"), QStringLiteral("a@corvane.example")},
                                                 {QStringLiteral("vlessUuid"), QStringLiteral("v")}}}};
        await(registry->authProvider()->loginFromResponse(data));
    }

    // The tunnel up on `server` (the backend's choice when empty), as the
    // engine reports it.
    void connectTo(const std::optional<Server> &server = std::nullopt, const std::optional<QString> &notice = {})
    {
        await(vpn()->connect(VpnConnectOptions{server, notice}));
        channel->push(QStringLiteral("vpn_connected"));
    }

    void storeLastServer(const Server &server, bool autoMode)
    {
        prefs->setBool(prefs::autoMode, autoMode);
        prefs->setString(prefs::lastConnectedServer, VpnNotifier::lastServerJson(server));
        registry->autoModeProvider()->setValue(autoMode);
    }
};

} // namespace corvane::testing
