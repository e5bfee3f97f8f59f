#pragma once

// A client for the screens' tests: the real registry and services with
// in-memory stores, a manual clock, the engine fakes, and a backend on a
// loopback port whose answers the test decides.

#include "coro_test.h"
#include "engine_fakes.h"
#include "registry_parts.h"

#include "core/api/api_client.h"
#include "core/platform/clock.h"
#include "core/services/auth_service.h"
#include "core/services/registry.h"
#include "core/storage/preferences.h"
#include "core/storage/secure_store.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <memory>
#include <optional>

namespace corvane::testing {

// A backend on loopback that can go away and come back on the same port;
// subclasses answer the requests.
class LoopbackBackend : public QObject {
public:
    struct Reply {
        int status = 200;
        QJsonObject body;
    };

    QStringList targets; // path and query of every request, in order

    LoopbackBackend()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                s->setParent(this);
                QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] { onReadable(s); });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }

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
    // Picks a port on first use, so a client can be pointed at a backend that is not up yet.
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

protected:
    // The answer to a request for `path` ("/api/...").
    virtual Reply answer(const QString &path, const QUrlQuery &query) = 0;

    static Reply data(const QJsonValue &value) { return {200, QJsonObject{{QStringLiteral("data"), value}}}; }
    static Reply notFound() { return {404, QJsonObject{{QStringLiteral("error"), QStringLiteral("not found")}}}; }

private:
    void onReadable(QTcpSocket *s)
    {
        QByteArray &buf = m_buffers[s];
        buf += s->readAll();
        if (!buf.contains("\r\n\r\n"))
            return;
        const QString target = QString::fromUtf8(buf.left(buf.indexOf("\r\n")).split(' ').value(1));
        m_buffers.remove(s);
        targets << target;
        const Reply reply = answer(target.section(QLatin1Char('?'), 0, 0), QUrlQuery(target.section(QLatin1Char('?'), 1)));
        const QByteArray payload = QJsonDocument(reply.body).toJson(QJsonDocument::Compact);
        s->write("HTTP/1.1 " + QByteArray::number(reply.status)
                 + " X\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(payload.size())
                 + "\r\nConnection: close\r\n\r\n" + payload);
        s->disconnectFromHost();
    }

    QTcpServer m_server;
    quint16 m_port = 0;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

// The registry as the app wires it, but with in-memory stores, a manual
// clock, `Channel` as the engine, the fake probe and `Api` as the backend.
template<typename Api, typename Channel = FakeChannel>
struct ClientWorld {
    Api api;
    std::unique_ptr<Registry> registry;
    Channel *channel = nullptr;
    FakeLookup *lookup = nullptr;
    ManualClock *clock = nullptr;
    MemoryPreferences *prefs = nullptr;

    explicit ClientWorld(const QDateTime &now)
    {
        AppSettings settings;
        settings.apiBase = api.apiBase();
        settings.probeHost = QStringLiteral("probe.test");
        registry = std::make_unique<Registry>(settings);
        prefs = give<MemoryPreferences>(*registry, &Registry::setPreferences);
        registry->setSecureStore(std::make_unique<MemorySecureStore>());
        channel = give<Channel>(*registry, &Registry::setTunnelChannel);
        lookup = give<FakeLookup>(*registry, &Registry::setHostLookup);
        clock = give<ManualClock>(*registry, &Registry::setClock, now);
    }

    // Signs u1 in with that subscription, or with none.
    void signInWith(const std::optional<QJsonObject> &subscription)
    {
        QJsonObject data{{QStringLiteral("user"), QJsonObject{{QStringLiteral("id"), QStringLiteral("u1")},
                                                              {QStringLiteral("email"), QStringLiteral("a@corvane.example")},
                                                              {QStringLiteral("vlessUuid"), QStringLiteral("v")}}}};
        if (subscription)
            data.insert(QStringLiteral("subscription"), *subscription);
        await(registry->authProvider()->loginFromResponse(data));
    }
    static QJsonObject subscription(const QString &plan, int daysLeft, bool active, const QString &endDate)
    {
        return QJsonObject{{QStringLiteral("isActive"), active},
                           {QStringLiteral("endDate"), endDate},
                           {QStringLiteral("planName"), plan},
                           {QStringLiteral("daysLeft"), daysLeft}};
    }
};

} // namespace corvane::testing
