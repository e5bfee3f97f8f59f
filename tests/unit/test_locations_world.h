#pragma once

// What the locations tests share: servers written as short texts, a loopback
// backend that can go away and come back on its port, an engine "ping" with
// fixed answers, a probe that answers as told, and a registry wired to them.

#include "coro_test.h"

#include "core/api/api_client.h"
#include "core/platform/clock.h"
#include "core/platform/host_lookup.h"
#include "core/platform/tunnel_channel.h"
#include "core/services/auth_service.h"
#include "core/services/registry.h"
#include "core/services/state_controller.h"
#include "core/services/vpn_service.h"
#include "core/storage/preferences.h"
#include "core/storage/secure_store.h"
#include "features/locations/locations_controller.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <memory>

namespace corvane::testing {

// "id:CC:protocol:iconKey:city", trailing parts optional.
inline Server server(const QString &description)
{
    const QStringList p = description.split(QLatin1Char(':'));
    Server s;
    s.id = p.value(0);
    s.countryCode = p.value(1, QStringLiteral("DE"));
    s.protocol = p.value(2);
    s.iconKey = p.value(3);
    s.city = p.value(4, QStringLiteral("City ") + s.id);
    s.name = QStringLiteral("Name ") + s.id;
    s.country = QStringLiteral("Country ") + s.countryCode;
    s.ip = QStringLiteral("10.0.0.1");
    s.port = 443;
    return s;
}

inline QList<Server> servers(const QString &descriptions)
{
    QList<Server> out;
    for (const QString &description : descriptions.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        out << server(description);
    return out;
}

// ---- a loopback backend that can go away and come back on the same port -------------------------

class LoopbackApi : public QObject {
public:
    QList<Server> list;
    QStringList targets; // path and query of every request, in order

    bool up()
    {
        if (!m_server.listen(QHostAddress::LocalHost, m_port))
            return false;
        m_port = m_server.serverPort();
        return true;
    }
    void down()
    {
        m_server.close();
        for (QTcpSocket *s : findChildren<QTcpSocket *>())
            s->abort();
    }
    QString apiBase()
    {
        if (!m_port && up())
            down();
        return QStringLiteral("http://127.0.0.1:%1/api").arg(m_port);
    }
    int count(const QString &path) const
    {
        int n = 0;
        for (const QString &t : targets)
            n += t.section(QLatin1Char('?'), 0, 0) == path;
        return n;
    }
    QUrlQuery lastQuery(const QString &path) const
    {
        for (auto it = targets.crbegin(); it != targets.crend(); ++it)
            if (it->section(QLatin1Char('?'), 0, 0) == path)
                return QUrlQuery(it->section(QLatin1Char('?'), 1));
        return {};
    }

    LoopbackApi()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                s->setParent(this);
                QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] { onReadable(s); });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }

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
        targets << target;
        int status = 200;
        QJsonObject body;
        if (path == QLatin1String("/api/servers")) {
            QJsonArray data;
            for (const Server &server : list) {
                QJsonObject o = server.toJson();
                o.insert(QStringLiteral("iconKey"), server.iconKey);
                data.append(o);
            }
            body.insert(QStringLiteral("data"), data);
        } else if (path == QLatin1String("/api/config")) {
            const QString id = QUrlQuery(target.section(QLatin1Char('?'), 1)).queryItemValue(QStringLiteral("serverId"));
            body.insert(QStringLiteral("data"),
                        QJsonObject{{QStringLiteral("config"), QJsonObject{{QStringLiteral("outbounds"), QJsonArray{}}}},
                                    {QStringLiteral("serverInfo"),
                                     QJsonObject{{QStringLiteral("id"), id.isEmpty() ? QStringLiteral("a") : id},
                                                 {QStringLiteral("name"), QStringLiteral("n")},
                                                 {QStringLiteral("country"), QStringLiteral("c")},
                                                 {QStringLiteral("countryCode"), QStringLiteral("DE")},
                                                 {QStringLiteral("city"), QStringLiteral("x")},
                                                 {QStringLiteral("ip"), QStringLiteral("10.0.0.1")}}}});
        } else {
            status = 404;
            body.insert(QStringLiteral("error"), QStringLiteral("not found"));
        }
        const QByteArray payload = QJsonDocument(body).toJson(QJsonDocument::Compact);
        s->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                 QByteArray::number(payload.size()) + "\r\nConnection: close\r\n\r\n" + payload);
        s->disconnectFromHost();
    }

    QTcpServer m_server;
    quint16 m_port = 0;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

// The engine's "ping": a fixed latency per server port; others unreachable.
class PingChannel final : public TunnelChannel {
public:
    QHash<int, int> msByPort;
    int pings = 0;
    QCoro::Task<QJsonValue> invoke(QString method, QJsonValue args) override
    {
        if (method != QLatin1String("ping"))
            co_return QJsonValue();
        ++pings;
        const int port = args.toObject().value(QStringLiteral("port")).toInt();
        if (msByPort.contains(port))
            co_return msByPort.value(port);
        co_return QJsonValue();
    }
};

class ProbeLookup final : public HostLookup {
public:
    bool online = false;
    int lookups = 0;
    QCoro::Task<bool> resolves(QString, std::chrono::milliseconds) override
    {
        ++lookups;
        co_return online;
    }
};

struct World {
    LoopbackApi api;
    std::unique_ptr<Registry> registry;
    PingChannel *channel;
    ProbeLookup *lookup;
    ManualClock *clock;
    MemoryPreferences *prefs;

    World()
    {
        AppSettings settings;
        settings.apiBase = api.apiBase();
        settings.probeHost = QStringLiteral("probe.test");
        registry = std::make_unique<Registry>(settings);
        auto p = std::make_unique<MemoryPreferences>();
        prefs = p.get();
        registry->setPreferences(std::move(p));
        registry->setSecureStore(std::make_unique<MemorySecureStore>());
        auto c = std::make_unique<PingChannel>();
        channel = c.get();
        registry->setTunnelChannel(std::move(c));
        auto l = std::make_unique<ProbeLookup>();
        lookup = l.get();
        registry->setHostLookup(std::move(l));
        auto k = std::make_unique<ManualClock>();
        clock = k.get();
        registry->setClock(std::move(k));
        registry->apiClient()->setRetryBaseDelay(std::chrono::milliseconds(5));
        PingTimings t;
        t.sliceGap = std::chrono::milliseconds(0);
        registry->pingProvider()->setTimings(t);
    }

    void signIn(bool activeSubscription)
    {
        const QJsonObject data{
            {QStringLiteral("user"), QJsonObject{{QStringLiteral("id"), QStringLiteral("u1")},
                                                 {QStringLiteral("email"), QStringLiteral("a@corvane.example")},
                                                 {QStringLiteral("vlessUuid"), QStringLiteral("v")}}},
            {QStringLiteral("subscription"),
             QJsonObject{{QStringLiteral("isActive"), activeSubscription},
                         {QStringLiteral("endDate"), QStringLiteral("2030-01-01T00:00:00Z")},
                         {QStringLiteral("planName"), QStringLiteral("Премиум")},
                         {QStringLiteral("daysLeft"), 30}}}};
        corvane::testing::await(registry->authProvider()->loginFromResponse(data));
    }

    std::unique_ptr<LocationsController> open()
    {
        auto c = std::make_unique<LocationsController>();
        c->setRegistry(registry.get());
        c->setWatchTimings(std::chrono::milliseconds(40), std::chrono::milliseconds(20));
        c->_onOpened();
        return c;
    }
};

} // namespace corvane::testing
