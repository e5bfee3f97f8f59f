#pragma once

// Fault-injection stand-ins for the unit tests of the connection controller
// and the latency holder: the shared engine fakes, and a scripted backend.

#include "engine_fakes.h"

#include "core/services/vpn_service.h"

#include <QJsonObject>
#include <QStringList>

#include <functional>

namespace corvane::testing {

// Runs a task and raises a flag when it has ended.
inline QCoro::Task<> markDone(QCoro::Task<> task, bool *done)
{
    co_await std::move(task);
    *done = true;
}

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
    // Default: configAnswer() for the asked server.
    Reply reply;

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
        co_return configAnswer(serverId);
    }
    static QCoro::Task<QJsonObject> ready(QJsonObject o) { co_return o; }

    QCoro::Task<QJsonObject> getConfig(Call call)
    {
        calls << call;
        if (log)
            log->add(QStringLiteral("config"));
        if (reply)
            return reply(call);
        return ready(configAnswer(call.serverId.isEmpty() ? QStringLiteral("backend-choice") : call.serverId));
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

} // namespace corvane::testing
