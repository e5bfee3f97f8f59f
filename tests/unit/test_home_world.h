#pragma once

// The home screen's surroundings for its tests: the shared client world with
// a loopback backend whose "/config" answers for the asked server, or 403
// once the subscription has run out.

#include "client_world.h"

#include "core/services/state_controller.h"
#include "core/services/vpn_service.h"

namespace corvane::testing {

class LoopbackConfigApi : public LoopbackBackend {
public:
    bool expired = false; // "/config" answers 403, the profile is inactive
    bool youtubeSplit = false;

    LoopbackConfigApi() { up(); }

protected:
    Reply answer(const QString &path, const QUrlQuery &query) override
    {
        if (path == QLatin1String("/api/config")) {
            if (expired)
                return {403, QJsonObject{{QStringLiteral("error"), QStringLiteral("SUBSCRIPTION_EXPIRED")}}};
            QString id = query.queryItemValue(QStringLiteral("serverId"));
            if (id.isEmpty())
                id = QStringLiteral("auto");
            return data(configAnswer(id, youtubeSplit));
        }
        if (path == QLatin1String("/api/auth/profile"))
            return data(QJsonObject{{"id", "u1"}, {"email", "a@corvane.example"}, {"vlessUuid", "v"},
                                    {"subscription", QJsonObject{{"isActive", !expired},
                                                                 {"endDate", "2026-07-01T10:00:00"},
                                                                 {"planName", "Премиум (30 дней)"},
                                                                 {"daysLeft", expired ? 0 : 30}}}});
        if (path == QLatin1String("/api/devices/heartbeat"))
            return {200, QJsonObject{{QStringLiteral("ok"), true}}};
        return notFound();
    }
};

struct HomeWorld : ClientWorld<LoopbackConfigApi> {
    HomeWorld() : ClientWorld(QDateTime(QDate(2026, 6, 1), QTime(12, 0)))
    {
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
        signInWith(subscription(plan, daysLeft, active, endDate));
    }
    void signInWithoutSubscription() { signInWith(std::nullopt); }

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
