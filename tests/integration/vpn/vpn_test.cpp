// The real connection controller against the development service and the
// real engine with loopback VLESS servers: automatic choice, a pinned
// server, the switch after the connected server dies, the offline fallback,
// an expired subscription and re-attaching to a running tunnel.

#include "vpn_world.h"

#include <QtTest>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

const QString kDemo = QStringLiteral("demo@corvane.example");
const QString kExpired = QStringLiteral("expired@corvane.example");
constexpr int kUp = 30000; // engine start with v2ray, generous on a busy machine

QString engineStatus(VpnClient &c)
{
    try {
        return await(c.registry->tunnelChannel()->invoke(QStringLiteral("status"))).toString();
    } catch (...) {
        return QStringLiteral("failed");
    }
}

// What each seeded server measures in a row of a table, e.g.
// "de-fra-1=40 ru-msk-1=5"; servers left out measure 90 ms.
QHash<QString, int> latencies(const QString &table)
{
    QHash<QString, int> out;
    for (const char *id : {"de-fra-1", "nl-ams-1", "fi-hel-1", "us-nyc-1", "gb-lon-1", "pl-waw-1", "tr-ist-1",
                           "kz-ala-1", "yt-de-1", "ru-msk-1", "nl-ams-h2"})
        out.insert(QString::fromLatin1(id), 90);
    for (const QString &pair : table.split(u' ', Qt::SkipEmptyParts))
        out.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1).toInt());
    return out;
}

} // namespace

class VpnIntegrationTest : public QObject {
    Q_OBJECT

    VpnWorld world;

    bool waitConnected(VpnClient &c)
    {
        return QTest::qWaitFor([&c] { return c.vpn()->state().status() == VpnStatus::Connected; }, kUp);
    }

    // What went wrong, for a failed wait: the controller's view and the
    // engine's own log.
    QString why(VpnClient &c)
    {
        QString engineLog;
        if (QProcess *p = world.engine.process().process())
            engineLog = QString::fromUtf8(p->readAllStandardError().right(2000));
        return QStringLiteral("status %1, error \"%2\"; engine: %3")
            .arg(c.vpn()->statusName(), c.vpn()->error(), engineLog);
    }

    void stopTunnel(VpnClient &c)
    {
        await(c.vpn()->disconnect());
        QTRY_COMPARE_WITH_TIMEOUT(engineStatus(c), QString("disconnected"), 10000);
    }

private slots:
    void initTestCase()
    {
        const QString problem = world.start();
        if (problem == QLatin1String("v2ray is not installed"))
            QSKIP("v2ray is not installed");
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    void init() { world.reset(); }

    // Automatic mode: the client measures, picks the fastest reachable
    // server outside RU (the earlier in the list of equals), and the tunnel
    // carries traffic. A second client started later re-attaches to it.
    void automaticChoiceCarriesTraffic_data()
    {
        QTest::addColumn<QStringList>("down");
        QTest::addColumn<QString>("measured");
        QTest::addColumn<QString>("expected");
        QTest::newRow("fastest outside RU")
            << QStringList() << "de-fra-1=40 nl-ams-1=30 fi-hel-1=25 gb-lon-1=35 pl-waw-1=20 ru-msk-1=5" << "pl-waw-1";
        QTest::newRow("the fastest two down")
            << QStringList{"de-fra-1", "nl-ams-1"} << "de-fra-1=10 nl-ams-1=12 fi-hel-1=25 pl-waw-1=30 ru-msk-1=5"
            << "fi-hel-1";
        QTest::newRow("equals, the first down")
            << QStringList{"de-fra-1"}
            << "de-fra-1=30 nl-ams-1=30 fi-hel-1=30 us-nyc-1=30 gb-lon-1=30 pl-waw-1=30 tr-ist-1=30 kz-ala-1=30 "
               "yt-de-1=30 ru-msk-1=30"
            << "nl-ams-1";
    }
    void automaticChoiceCarriesTraffic()
    {
        QFETCH(QStringList, down);
        QFETCH(QString, measured);
        QFETCH(QString, expected);
        for (const QString &id : down)
            world.serverDown(id);
        auto c = world.client(true);
        QVERIFY(c->signIn(world.dev.base(), kDemo));
        QVERIFY(c->registry->autoModeProvider()->value());
        const QList<Server> servers = c->loadServers();
        QCOMPARE(servers.size(), 11);
        const QHash<QString, int> table = latencies(measured);
        c->setLatencies(table);

        const LatencyMap &ms = c->ping()->state();
        for (const QString &id : down)
            QVERIFY2(ms.contains(id) && !ms.value(id), qPrintable(id));  // down: unreachable
        QVERIFY(ms.contains("nl-ams-h2") && !ms.value("nl-ams-h2"));     // hysteria2: never pinged
        QCOMPARE(ms.value("ru-msk-1").value_or(-1), table.value("ru-msk-1"));
        QCOMPARE(ms.value(expected).value_or(-1), table.value(expected));

        QVERIFY(world.fetch().isEmpty()); // no tunnel yet
        await(c->vpn()->toggle());
        QCOMPARE(c->vpn()->statusName(), QString("connecting"));
        QCOMPARE(c->vpn()->serverId(), expected);
        QVERIFY2(waitConnected(*c), qPrintable(why(*c)));
        QVERIFY(c->vpn()->state().connectedAt().has_value());
        QVERIFY(c->vpn()->healthMonitorActive());
        QTRY_VERIFY(c->vpn()->heartbeatActive());
        QCOMPARE(world.fetch(), Origin::kBody);
        QCOMPARE(VpnNotifier::loadLastServer(c->prefs)->id, expected);

        // A new client run finds the tunnel up and shows it, server included.
        auto later = world.client();
        later->secure->entries = c->secure->entries;
        QCOMPARE(engineStatus(*later), QString("connected"));
        await(later->vpn()->markConnectedFromBackground());
        QCOMPARE(later->vpn()->statusName(), QString("connected"));
        QCOMPARE(later->vpn()->serverId(), expected);

        stopTunnel(*c);
        QCOMPARE(c->vpn()->statusName(), QString("disconnected"));
        QVERIFY(!c->vpn()->heartbeatActive() && !c->vpn()->healthMonitorActive());
        QVERIFY(world.fetch().isEmpty());
        for (const QString &id : down)
            world.serverUp(id);
    }

    // A pinned server is used even though others measure faster; its own
    // listener carries the traffic.
    void pinnedServerHonoured()
    {
        auto c = world.client();
        QVERIFY(c->signIn(world.dev.base(), kDemo));
        c->prefs->setBool(prefs::autoMode, false);
        c->prefs->setString(prefs::preferredServerId, "gb-lon-1");
        c->prefs->setStringList(prefs::enabledServices, {"sber"});
        c->prefs->setStringList(prefs::myExclusions, {SettingsMyEntry::site("my.example").toJsonText()});
        initAutoMode(*c->registry);
        QVERIFY(!c->registry->autoModeProvider()->value());
        c->loadServers();
        c->waitForPass();

        await(c->vpn()->toggle());
        QCOMPARE(c->vpn()->serverId(), QString("gb-lon-1"));
        QVERIFY2(waitConnected(*c), qPrintable(why(*c)));
        QVERIFY(!c->vpn()->serverName().isEmpty());
        // The exclusions reached the backend: its configuration routes them direct.
        const QJsonObject cached =
            QJsonDocument::fromJson(c->secure->entries.value(securekeys::vpnConfigCache).toUtf8()).object();
        const QJsonArray rules = cached.value("config").toObject().value("routing").toObject().value("rules").toArray();
        QCOMPARE(rules.at(0).toObject().value("domain").toArray(),
                 (QJsonArray{"domain:sberbank.ru", "domain:sber.ru", "domain:online.sberbank.ru", "domain:my.example"}));
        QCOMPARE(world.fetch(), Origin::kBody);
        // Only that server's listener carries it.
        world.serverDown("gb-lon-1");
        QVERIFY(world.fetch().isEmpty());
        world.serverUp("gb-lon-1");
        stopTunnel(*c);
    }

    // The connected server goes down: two failed checks later the client
    // moves to the fastest other server outside RU, says so, and traffic
    // flows again.
    void healthMonitorSwitches()
    {
        auto c = world.client(true);
        QVERIFY(c->signIn(world.dev.base(), kDemo));
        VpnTimings t = c->vpn()->timings();
        t.healthInterval = 300ms;
        c->vpn()->setTimings(t);
        c->loadServers();
        c->setLatencies(latencies("pl-waw-1=20 fi-hel-1=25 gb-lon-1=35 ru-msk-1=5"));
        QStringList notices;
        connect(c->vpn(), &VpnNotifier::changed, this, [&] {
            if (!c->vpn()->switchNotice().isEmpty())
                notices << c->vpn()->switchNotice();
        });

        await(c->vpn()->toggle());
        QVERIFY2(waitConnected(*c), qPrintable(why(*c)));
        const QString first = c->vpn()->serverId();
        QCOMPARE(first, QString("pl-waw-1"));
        QCOMPARE(world.fetch(), Origin::kBody);

        world.serverDown(first);
        QTRY_VERIFY_WITH_TIMEOUT(c->vpn()->serverId() != first && !c->vpn()->serverId().isEmpty(), 15000);
        QVERIFY2(waitConnected(*c), qPrintable(why(*c)));
        QCOMPARE(c->vpn()->serverId(), QString("fi-hel-1"));
        QCOMPARE(notices.value(0), QString("Переключились на Хельсинки (Финляндия)"));
        QVERIFY(c->vpn()->switchNotice().isEmpty()); // shown once: the report of the new tunnel clears it
        QCOMPARE(world.fetch(), Origin::kBody);
        world.serverUp(first);
        stopTunnel(*c);
    }

    // Offline with a cached configuration for another server: that cached
    // configuration is used, and its server is the one shown.
    void offlineUsesCache()
    {
        auto c = world.client();
        QVERIFY(c->signIn(world.dev.base(), kDemo));
        c->prefs->setBool(prefs::autoMode, false);
        c->prefs->setString(prefs::preferredServerId, "fi-hel-1");
        c->loadServers();
        c->waitForPass();
        await(c->vpn()->toggle());
        QVERIFY2(waitConnected(*c), qPrintable(why(*c)));
        stopTunnel(*c);

        world.post("/dev/fail", QJsonObject{{"path", "/api/config"}, {"drop", true}, {"count", 20}});
        c->prefs->setString(prefs::preferredServerId, "pl-waw-1");
        await(c->vpn()->toggle());
        QVERIFY(c->vpn()->error().isEmpty());
        QCOMPARE(c->vpn()->serverId(), QString("fi-hel-1"));
        QVERIFY2(waitConnected(*c), qPrintable(why(*c)));
        QCOMPARE(world.fetch(), Origin::kBody);
        stopTunnel(*c);

        // A first start offline has nothing to fall back on.
        auto fresh = world.client();
        QVERIFY(fresh->signIn(world.dev.base(), kDemo));
        await(fresh->vpn()->toggle());
        QCOMPARE(fresh->vpn()->error(), "Exception: " + VpnNotifier::kNoCacheMessage);
        QVERIFY(VpnNotifier::popCrashLog(fresh->prefs).value_or("").endsWith(VpnNotifier::kNoCacheMessage));
        world.post("/dev/fail", QJsonObject{{"path", "/api/config"}, {"count", 0}});
    }

    // A 403 marks the subscription as expired; from then on every offline
    // attempt says so too, and no tunnel is started.
    void expiredSubscription()
    {
        auto c = world.client();
        QVERIFY(c->signIn(world.dev.base(), kExpired));
        c->loadServers();
        c->waitForPass();
        await(c->vpn()->toggle());
        QCOMPARE(c->vpn()->statusName(), QString("disconnected"));
        QCOMPARE(c->vpn()->error(), QString("SUBSCRIPTION_EXPIRED"));
        QCOMPARE(c->secure->entries.value(securekeys::vpnConfigCache, "absent"), QString());
        QVERIFY(!VpnNotifier::popCrashLog(c->prefs));

        world.post("/dev/fail", QJsonObject{{"path", "/api/config"}, {"drop", true}, {"count", 20}});
        for (int i = 0; i < 2; ++i) {
            await(c->vpn()->toggle());
            QCOMPARE(c->vpn()->error(), QString("SUBSCRIPTION_EXPIRED"));
        }
        QCOMPARE(engineStatus(*c), QString("disconnected"));
        world.post("/dev/fail", QJsonObject{{"path", "/api/config"}, {"count", 0}});
    }

    // Changing server while connected, against the real engine (whose
    // "stop" is followed by "vpn_disconnected"): disconnecting, connecting,
    // connected, never a "disconnected" on the way.
    void reconnectTrail()
    {
        auto c = world.client();
        QVERIFY(c->signIn(world.dev.base(), kDemo));
        c->loadServers();
        c->waitForPass();
        await(c->vpn()->connect({.server = c->vpn()->servers().value(0)}));
        QVERIFY2(waitConnected(*c), qPrintable(why(*c)));
        QStringList trail;
        connect(c->vpn(), &VpnNotifier::changed, this, [&] {
            if (trail.isEmpty() || trail.constLast() != c->vpn()->statusName())
                trail << c->vpn()->statusName();
        });
        const Server next = c->vpn()->servers().value(1);
        await(c->vpn()->connect({.server = next}));
        QVERIFY2(waitConnected(*c), qPrintable(why(*c)));
        QTest::qWait(200);  // any late event from the old tunnel
        QCOMPARE(trail, (QStringList{"disconnecting", "connecting", "connected"}));
        QCOMPARE(c->vpn()->serverId(), next.id);
        QCOMPARE(world.fetch(), Origin::kBody);
        stopTunnel(*c);
    }

    // The engine killed outright while connected: within a second the
    // controller says so and stops its timers. The core keeps running; an
    // engine started again takes it over, and the client shows the tunnel
    // up again without a new configuration request.
    void engineKilledAndBack()
    {
        auto c = world.client();
        QVERIFY(c->signIn(world.dev.base(), kDemo));
        c->loadServers();
        c->waitForPass();
        await(c->vpn()->toggle());
        QVERIFY2(waitConnected(*c), qPrintable(why(*c)));
        const QString server = c->vpn()->serverId();

        const QString socket = world.engine.socket();
        QProcess *engine = world.engine.process().process();
        QElapsedTimer clock;
        clock.start();
        engine->kill();
        QTRY_COMPARE_WITH_TIMEOUT(c->vpn()->statusName(), QString("disconnected"), 1000);
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(c->vpn()->error(), VpnNotifier::kEngineStopped);
        QVERIFY(!c->vpn()->heartbeatActive() && !c->vpn()->healthMonitorActive());
        QCOMPARE(world.fetch(), Origin::kBody);  // the core still carries traffic

        const int configRequests = world.configRequests();
        QVERIFY(world.engine.start(socket));
        QTRY_COMPARE_WITH_TIMEOUT(c->vpn()->statusName(), QString("connected"), 5000);
        QCOMPARE(c->vpn()->serverId(), server);
        QVERIFY(c->vpn()->healthMonitorActive());
        QCOMPARE(world.configRequests(), configRequests);
        stopTunnel(*c);
    }

    // Offline with a cached configuration: the server built from it keeps
    // its real port, so three minutes of health checks (at 30 s) pass and
    // nothing switches; the proof through the tunnel passes too.
    void healthChecksOfflineDoNotSwitch()
    {
        auto c = world.client();
        QVERIFY(c->signIn(world.dev.base(), kDemo));
        c->loadServers();
        c->waitForPass();
        await(c->vpn()->toggle());
        QVERIFY2(waitConnected(*c), qPrintable(why(*c)));
        stopTunnel(*c);

        world.post("/dev/fail", QJsonObject{{"path", "/api/config"}, {"drop", true}, {"count", 50}});
        await(c->vpn()->toggle());
        QVERIFY2(waitConnected(*c), qPrintable(why(*c)));
        const QString server = c->vpn()->serverId();
        QVERIFY(c->vpn()->state().connectedServer()->port.value_or(443) != 443);
        for (int i = 0; i < 6; ++i) {
            await(c->vpn()->_checkConnectedServer());
            QCOMPARE(c->vpn()->healthFailures(), 0);
        }
        QCOMPARE(c->vpn()->serverId(), server);
        QCOMPARE(c->vpn()->statusName(), QString("connected"));

        // The server gone: both the direct check and the tunnel fail.
        world.serverDown(server);
        await(c->vpn()->_checkConnectedServer());
        QCOMPARE(c->vpn()->healthFailures(), 1);
        world.serverUp(server);
        world.post("/dev/fail", QJsonObject{{"path", "/api/config"}, {"count", 0}});
        stopTunnel(*c);
    }
};

QTEST_GUILESS_MAIN(VpnIntegrationTest)
#include "vpn_test.moc"
