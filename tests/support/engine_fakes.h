#pragma once

// Stand-ins for what lies below the client's services: a native channel whose
// answers the test scripts, a probe that answers as told, and the servers and
// configuration the backend would hand out.

#include "core/models/models.h"
#include "core/platform/async.h"
#include "core/platform/failure.h"
#include "core/platform/host_lookup.h"
#include "core/platform/tunnel_channel.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>
#include <QTimer>

#include <functional>

namespace corvane::testing {

// Something a scripted call waits on until the test opens it.
class Gate {
public:
    Gate() = default;
    // A gate that goes lets its waiters on, now: their wake-up is queued on
    // the latch and would die with it, leaving them suspended for good.
    ~Gate()
    {
        open();
        QCoreApplication::sendPostedEvents(&m_latch, QEvent::MetaCall);
    }
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;
    void open()
    {
        m_open = true;
        m_latch.fire();
    }
    bool isOpen() const { return m_open; }
    QCoro::Task<> wait()
    {
        while (!m_open)
            co_await m_latch.wait();
    }

private:
    bool m_open = false;
    AsyncLatch m_latch;
};

// Everything that happened, in order, with the time since the log began.
struct EventLog {
    QElapsedTimer clock;
    QStringList names;
    QList<qint64> at;
    EventLog() { clock.start(); }
    void add(const QString &name)
    {
        names << name;
        at << clock.elapsed();
    }
    qint64 timeOf(const QString &name) const { return at.value(names.indexOf(name), -1); }
};

// The engine: answers every call at once with null unless a handler is set,
// and pushes events when told. Like the real engine, a "stop" that ends a
// tunnel started through it (or coming up) is followed by "vpn_disconnected",
// delivered after the answer to the stop.
class FakeChannel final : public TunnelChannel {
public:
    struct Call {
        QString method;
        QJsonValue args;
    };
    using Handler = std::function<QCoro::Task<QJsonValue>(QString method, QJsonValue args)>;

    QList<Call> calls;
    EventLog *log = nullptr;
    // Per method; methods without one answer null at once.
    QHash<QString, Handler> handlers;

    // A tunnel is up or coming up (a "start" was taken and not yet ended).
    bool tunnelActive = false;

    QCoro::Task<QJsonValue> invoke(QString method, QJsonValue args) override
    {
        calls.append({method, args});
        if (log)
            log->add(method);
        const Handler h = handlers.value(method);
        QJsonValue result;
        if (h) {
            QCoro::Task<QJsonValue> answer = h(method, args);
            result = co_await std::move(answer);
        }
        if (method == QLatin1String("start")) {
            tunnelActive = true;
        } else if (method == QLatin1String("stop") && tunnelActive) {
            tunnelActive = false;
            QTimer::singleShot(0, this, [this] { deliver(QStringLiteral("vpn_disconnected"), QJsonValue()); });
        }
        co_return result;
    }

    // An engine-initiated call.
    void push(const QString &method, const QJsonValue &args = QJsonValue())
    {
        if (method == QLatin1String("vpn_disconnected") || method == QLatin1String("vpn_error"))
            tunnelActive = false;
        deliver(method, args);
    }
    // The connection to the engine broke, or an engine answers again.
    void loseEngine() { emit engineLost(); }
    void attachEngine() { emit engineAttached(); }

    int count(const QString &method) const
    {
        int n = 0;
        for (const Call &c : calls)
            n += c.method == method;
        return n;
    }
    QList<Call> callsOf(const QString &method) const
    {
        QList<Call> out;
        for (const Call &c : calls)
            if (c.method == method)
                out << c;
        return out;
    }

    static Handler failWith(QString code, QString message)
    {
        return [code, message](QString, QJsonValue) { return failing(code, message); };
    }
    static Handler waitFor(Gate *gate, QJsonValue result = QJsonValue())
    {
        return [gate, result](QString, QJsonValue) { return gated(gate, result); };
    }

    // Coroutines are free functions, never capturing lambdas: a lambda's
    // captures die with the closure while the call is still suspended.
    static QCoro::Task<QJsonValue> failing(QString code, QString message)
    {
        throw PlatformFailure(code, message);
        co_return QJsonValue();
    }
    static QCoro::Task<QJsonValue> value(QJsonValue v) { co_return v; }
    static QCoro::Task<QJsonValue> gated(Gate *gate, QJsonValue result)
    {
        co_await gate->wait();
        co_return result;
    }
};

// The network probe: answers as told and keeps the hosts it was asked about.
class FakeLookup final : public HostLookup {
public:
    bool online = true;
    QStringList hosts;
    EventLog *log = nullptr;
    QCoro::Task<bool> resolves(QString host, std::chrono::milliseconds) override
    {
        hosts << host;
        if (log)
            log->add(QStringLiteral("probe"));
        co_return online;
    }
    int lookups() const { return int(hosts.size()); }
};

inline Server makeServer(const QString &id, const QString &countryCode = QStringLiteral("DE"), int port = 443,
                         const QString &protocol = QString(), const QString &ip = QStringLiteral("10.0.0.1"))
{
    Server s;
    s.id = id;
    s.name = QStringLiteral("Name ") + id;
    s.country = QStringLiteral("Country ") + id;
    s.countryCode = countryCode;
    s.city = QStringLiteral("City ") + id;
    s.ip = ip;
    s.port = port;
    s.protocol = protocol;
    return s;
}

// What the backend's "/config" hands out for a server: an engine
// configuration and the server it points at.
inline QJsonObject engineConfig()
{
    const QJsonObject inbound{{"tag", "socks-in"}, {"port", 10808}, {"exclude_package", QJsonArray{}}};
    return QJsonObject{{"log", QJsonObject{{"loglevel", "warning"}, {"output", "core.log"}}},
                       {"inbounds", QJsonArray{inbound}},
                       {"outbounds", QJsonArray{QJsonObject{{"tag", "proxy"}}}}};
}
inline QJsonObject serverInfo(const QString &id, bool youtube = false)
{
    return QJsonObject{{"id", id},          {"name", "Name " + id}, {"country", "Country " + id},
                       {"countryCode", "DE"}, {"city", "City " + id}, {"ip", "10.0.0.1"},
                       {"port", 443},         {"youtubeSplit", youtube}};
}
inline QJsonObject configAnswer(const QString &id, bool youtube = false)
{
    return QJsonObject{{"config", engineConfig()}, {"serverInfo", serverInfo(id, youtube)}};
}

} // namespace corvane::testing
