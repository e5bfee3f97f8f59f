#pragma once

// Fault-injection stand-ins for the unit tests of the connection controller
// and the latency holder: a native channel whose answers the test scripts,
// a probe that answers as told, and a scripted backend.

#include "core/platform/async.h"
#include "core/platform/failure.h"
#include "core/platform/host_lookup.h"
#include "core/platform/tunnel_channel.h"
#include "core/services/vpn_service.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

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
    bool isOpen() const { return m_open; }
    QCoro::Task<> wait()
    {
        if (!m_open)
            co_await qCoro(&m_latch, &AsyncLatch::fired);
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

    QCoro::Task<QJsonValue> invoke(QString method, QJsonValue args) override
    {
        calls.append({method, args});
        if (log)
            log->add(method);
        const Handler h = handlers.value(method);
        if (!h)
            co_return QJsonValue();
        QCoro::Task<QJsonValue> answer = h(method, args);
        co_return co_await std::move(answer);
    }

    // An engine-initiated call.
    void push(const QString &method, const QJsonValue &args = QJsonValue()) { deliver(method, args); }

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

// Runs a task and raises a flag when it has ended.
inline QCoro::Task<> markDone(QCoro::Task<> task, bool *done)
{
    co_await std::move(task);
    *done = true;
}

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
};

class FakeBackend {
public:
    struct Call {
        bool autoMode = false;
        QStringList excluded;
        QStringList packages;
        bool killSwitch = false;
        QString serverId;
    };
    using Reply = std::function<QCoro::Task<QJsonObject>(Call)>;

    QList<Call> calls;
    QStringList heartbeats;
    EventLog *log = nullptr;
    // Default: the standard answer for the asked server.
    Reply reply;

    static QJsonObject config()
    {
        const QJsonObject inbound{{"tag", "socks-in"}, {"port", 10808}, {"exclude_package", QJsonArray{}}};
        return QJsonObject{{"log", QJsonObject{{"loglevel", "warning"}, {"output", "core.log"}}},
                           {"inbounds", QJsonArray{inbound}},
                           {"outbounds", QJsonArray{QJsonObject{{"tag", "proxy"}}}}};
    }
    static QJsonObject serverInfo(const QString &id, bool youtube = false)
    {
        return QJsonObject{{"id", id},          {"name", "Name " + id}, {"country", "Country " + id},
                           {"countryCode", "DE"}, {"city", "City " + id}, {"ip", "10.0.0.1"},
                           {"port", 443},         {"youtubeSplit", youtube}};
    }
    static QJsonObject answer(const QString &id, bool youtube = false)
    {
        return QJsonObject{{"config", config()}, {"serverInfo", serverInfo(id, youtube)}};
    }
    static Reply fail(std::function<void()> thrower)
    {
        return [thrower](Call) { return throwing(thrower); };
    }
    // Answers for the asked server once the gate opens.
    static Reply waitFor(Gate *gate)
    {
        return [gate](Call c) { return gatedAnswer(gate, c.serverId); };
    }
    static QCoro::Task<QJsonObject> throwing(std::function<void()> thrower)
    {
        thrower();
        co_return QJsonObject();
    }
    static QCoro::Task<QJsonObject> gatedAnswer(Gate *gate, QString serverId)
    {
        co_await gate->wait();
        co_return answer(serverId);
    }
    static QCoro::Task<QJsonObject> ready(QJsonObject o) { co_return o; }

    QCoro::Task<QJsonObject> getConfig(Call call)
    {
        calls << call;
        if (log)
            log->add(QStringLiteral("config"));
        if (reply)
            return reply(call);
        return ready(answer(call.serverId.isEmpty() ? QStringLiteral("backend-choice") : call.serverId));
    }

    VpnBackend backend()
    {
        VpnBackend b;
        b.getConfig = [this](bool autoMode, QStringList excluded, QStringList packages, bool killSwitch,
                             QString serverId) {
            return getConfig(Call{autoMode, excluded, packages, killSwitch, serverId});
        };
        b.heartbeat = [this](QString deviceId) {
            heartbeats << deviceId;
            return done();
        };
        return b;
    }
    static QCoro::Task<> done() { co_return; }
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

} // namespace corvane::testing
