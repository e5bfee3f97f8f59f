/*
 * Turns one-line server texts into Server objects, returns them as JSON from a loopback API and
 * answers pings from a table keyed by port. A test fills `list` and `msByPort`, signs in through
 * World and then opens a controller or a whole screen on it. The port alone links a server to its
 * latency, so servers that need different answers need different ports.
 */
#pragma once

// What the locations tests share: servers written as short texts, a loopback
// backend that serves them, an engine "ping" with fixed answers, and the
// shared client world wired to them with the network down.

#include "client_world.h"

#include "core/services/servers_provider.h"
#include "core/services/state_controller.h"
#include "core/services/vpn_service.h"
#include "features/locations/locations_controller.h"

#include <QJsonArray>

#include <memory>

namespace corvane::testing {

// "id:CC:protocol:iconKey:city", trailing parts optional.
inline Server server(const QString &description)
{
    // Empty parts are kept, so "y:DE::youtube" leaves the protocol empty and still finds the icon
    // key in fourth place. A default applies just when a part is absent: "h:NL:hysteria2" has
    // three parts and gets "City h".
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
    // All servers start with the same port; a test that wants separate latencies has to overwrite
    // it.
    s.port = 443;
    return s;
}

inline QList<Server> servers(const QString &descriptions)
{
    QList<Server> out;
    // Spaces separate servers, so no part may contain one. Skipping empty parts allows a trailing
    // space where a long text is split over several literals.
    for (const QString &description : descriptions.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        out << server(description);
    return out;
}

class LoopbackApi : public LoopbackBackend {
public:
    // Read anew for each request, so a change made during a test shows up in the next fetch.
    QList<Server> list;

protected:
    Reply answer(const QString &path, const QUrlQuery &query) override
    {
        if (path == QLatin1String("/api/servers")) {
            QJsonArray out;
            for (const Server &server : list) {
                QJsonObject o = server.toJson();
                // Set explicitly, so the reply carries the icon key whatever toJson() writes.
                o.insert(QStringLiteral("iconKey"), server.iconKey);
                out.append(o);
            }
            return data(out);
        }
        if (path == QLatin1String("/api/config")) {
            const QString id = query.queryItemValue(QStringLiteral("serverId"));
            return data(QJsonObject{{QStringLiteral("config"), QJsonObject{{QStringLiteral("outbounds"), QJsonArray{}}}},
                                    {QStringLiteral("serverInfo"),
                                     QJsonObject{{QStringLiteral("id"), id.isEmpty() ? QStringLiteral("a") : id},
                                                 {QStringLiteral("name"), QStringLiteral("n")},
                                                 {QStringLiteral("country"), QStringLiteral("c")},
                                                 {QStringLiteral("countryCode"), QStringLiteral("DE")},
                                                 {QStringLiteral("city"), QStringLiteral("x")},
                                                 {QStringLiteral("ip"), QStringLiteral("10.0.0.1")}}}});
        }
        return notFound();
    }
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
        // Counts pings to unreachable ports as well, but no other engine method.
        ++pings;
        const int port = args.toObject().value(QStringLiteral("port")).toInt();
        // contains() tells an unknown port from a stored 0, because value() gives 0 for both. An
        // unknown port yields a null value instead of a number.
        if (msByPort.contains(port))
            co_return msByPort.value(port);
        co_return QJsonValue();
    }
};

struct World : ClientWorld<LoopbackApi, PingChannel> {
    World() : ClientWorld(QDateTime::currentDateTime())
    {
        lookup->online = false;
        // Failed requests are retried almost at once, which keeps tests with an absent backend
        // short.
        registry->apiClient()->setRetryBaseDelay(std::chrono::milliseconds(5));
        PingTimings t;
        t.sliceGap = std::chrono::milliseconds(0);
        registry->pingProvider()->setTimings(t);
    }

    void signIn(bool activeSubscription)
    {
        signInWith(subscription(QStringLiteral("Премиум"), 30, activeSubscription, QStringLiteral("2030-01-01T00:00:00Z")));
    }

    // Does by hand what a page would do on opening, with the registry set before _onOpened() runs.
    // The controller gets a plain pointer to this world's registry, so it must be destroyed before
    // the world.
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
