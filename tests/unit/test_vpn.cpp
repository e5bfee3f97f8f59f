// The connection controller's state machine with a scripted engine channel,
// probe and backend: the order of its steps, its failures, the engine's
// events, the configuration cache and the server steps.

#include "core/api/http.h"
#include "core/platform/clock.h"
#include "core/services/exclusions_service.h"
#include "core/services/ping_service.h"
#include "core/services/registry.h"
#include "core/services/servers_provider.h"
#include "core/services/state_controller.h"
#include "core/services/vpn_service.h"
#include "core/storage/preferences.h"
#include "core/storage/secure_store.h"
#include "core/storage/storage_service.h"

#include "coro_test.h"
#include "test_vpn_fakes.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

const QString kCacheKey = securekeys::vpnConfigCache;

// Being a coroutine, it does not throw at the call: the failure is stored in the task and comes
// out where the task is awaited, as it would from a real request.
QCoro::Task<QJsonArray> serverList(bool fail)
{
    if (fail)
        throw HttpFailure(HttpFailureKind::ConnectionError, "down");
    co_return QJsonArray{makeServer("a", "DE", 1001).toJson()};
}

QJsonObject parse(const QString &text) { return QJsonDocument::fromJson(text.toUtf8()).object(); }

// A controller over fakes, with every pause shrunk.
struct Fixture {
    // The members are destroyed in reverse order, so the controller goes before the fakes whose
    // addresses it holds. Its own declaration has to stay below them.
    MemoryPreferences prefs;
    MemorySecureStore secure;
    StorageService storage{&secure, &prefs};
    FakeChannel channel;
    ManualClock clock{QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89))};
    FakeLookup lookup;
    BoolState autoMode{true};
    ExclusionsService exclusions{&prefs, {}};
    PingNotifier ping{&channel, &clock};
    FakeBackend backend;
    EventLog log;
    std::unique_ptr<VpnNotifier> vpn;
    // A snapshot at each change signal, so a test can check the way to a status and not just where
    // it ended.
    QList<VpnState> states;

    // The hook runs once the fakes exist but before the controller is built. Preferences or a
    // cached configuration that the constructor has to find must be set there; the test body is
    // too late for them.
    explicit Fixture(std::function<void(Fixture &)> before = {})
    {
        channel.log = &log;
        lookup.log = &log;
        backend.log = &log;
        if (before)
            before(*this);
        // These are addresses of the fixture's own members, so a fixture must stay where it was
        // created and is not to be copied.
        VpnDependencies deps;
        deps.channel = &channel;
        deps.storage = &storage;
        deps.backend = backend.backend();
        deps.ping = &ping;
        deps.autoMode = &autoMode;
        deps.exclusions = &exclusions;
        deps.hostLookup = &lookup;
        deps.clock = &clock;
        deps.probeHost = QStringLiteral("probe.test");
        vpn = std::make_unique<VpnNotifier>(std::move(deps));
        // Pauses shrink to 1 ms to keep the tests quick, while the periodic intervals grow to an
        // hour so that no timer fires on its own during a test. A test about one of these values
        // reads the timings, changes that one and sets them again.
        VpnTimings t;
        t.reconnectPause = 1ms;
        t.togglePause = 1ms;
        t.controlCenterPause = 1ms;
        t.switchPause = 1ms;
        t.configLimitWithCache = 2000ms;
        t.configLimitWithoutCache = 2000ms;
        t.healthInterval = 1h; // tests run the checks themselves
        t.heartbeatInterval = 1h;
        vpn->setTimings(t);
        PingTimings p;
        p.sliceGap = 1ms;
        p.interval = 1h;
        ping.setTimings(p);
        QObject::connect(vpn.get(), &VpnNotifier::changed, [this] { states << vpn->state(); });
    }

    // Each server's latency by its port; absent ports answer null.
    void latencies(QHash<int, int> byPort)
    {
        // The map is captured by value because the handler is called after this function has
        // returned. A null answer stands for a server that could not be measured.
        channel.handlers["ping"] = [byPort](QString, QJsonValue args) {
            const int port = args.toObject().value("port").toInt();
            return FakeChannel::value(byPort.contains(port) ? QJsonValue(byPort.value(port)) : QJsonValue());
        };
    }

    VpnStatus status() const { return vpn->state().status(); }
    QString error() const { return vpn->state().error().value_or(QString()); }
    QString serverId() const { return vpn->serverId(); }
    // Neighbouring repeats are merged, because a change of another field also adds a state:
    // connecting, connecting, connected becomes connecting, connected. A status that returns later
    // is kept.
    QStringList statusTrail() const
    {
        QStringList out;
        for (const VpnState &s : states)
            if (out.isEmpty() || out.constLast() != vpnStatusName(s.status()))
                out << vpnStatusName(s.status());
        return out;
    }
    // Finishes when the attempt does, which is when the engine has taken the start or a step has
    // failed. After a taken start the status stays connecting until an event arrives.
    void connectNow(VpnConnectOptions o = {}) { await(vpn->connect(o)); }
    // Up and reported up, on this server.
    void upOn(const Server &s)
    {
        // The pushed event plays the engine's report, since connect() alone does not reach the
        // connected status. The wait is there because the controller may finish handling the event
        // after push() has returned.
        connectNow({.server = s});
        channel.push("vpn_connected");
        QTRY_COMPARE(vpn->state().status(), VpnStatus::Connected);
    }
};

} // namespace

class VpnNotifierTest : public QObject {
    Q_OBJECT

private slots:
    void copyWithRules()
    {
        // A state is changed by copying it with some fields named. Status, server, time and the
        // split flag carry over when they are not named; the error and the notice belong to one
        // state and vanish with the next copy that does not repeat them.
        const Server s = makeServer("a");
        const QDateTime at(QDate(2026, 1, 1), QTime(1, 2));
        const VpnState full = VpnState::initial().copyWith({.status = VpnStatus::Connected,
                                                            .connectedServer = s,
                                                            .connectedAt = at,
                                                            .error = QString("E"),
                                                            .switchNotice = QString("N"),
                                                            .youtubeSplit = true});
        // A copy naming nothing keeps the four kept fields and drops the two others.
        const VpnState bare = full.copyWith();
        QCOMPARE(bare.status(), VpnStatus::Connected);
        QCOMPARE(bare.connectedServer()->id, QString("a"));
        QCOMPARE(bare.connectedAt().value(), at);
        QVERIFY(bare.youtubeSplit());
        QVERIFY(!bare.error() && !bare.switchNotice());
        // Empty arguments keep, they never clear.
        const VpnState kept = full.copyWith({.status = std::nullopt, .connectedServer = std::nullopt});
        // An empty optional cannot be told from a field that was not named, so copyWith() has no
        // way to remove the server; going back to initial() does that.
        QCOMPARE(kept.connectedServer()->id, QString("a"));
        // An error can be set alone, and the notice alone.
        QCOMPARE(full.copyWith({.error = QString("X")}).error().value(), QString("X"));
        QVERIFY(!full.copyWith({.error = QString("X")}).switchNotice());
        const VpnState initial = VpnState::initial();
        QCOMPARE(initial.status(), VpnStatus::Disconnected);
        QVERIFY(!initial.connectedServer() && !initial.connectedAt() && !initial.youtubeSplit());
        QCOMPARE(vpnStatusName(VpnStatus::Disconnecting), QString("disconnecting"));
    }

    // The whole road in automatic mode: measure once, pick the fastest server
    // outside RU, ask for its configuration, patch it, start, and come up on
    // the engine's word.
    void automaticConnection()
    {
        // Both kinds of exclusion and the kill switch are stored before the start, to follow them
        // from the preferences to the backend request and the engine's arguments.
        Fixture fx([](Fixture &f) {
            f.prefs.setStringList(prefs::myExclusions, {R"({"name":"x","domain":"bank.example","type":"domain"})",
                                                        SettingsMyEntry::app("Browser", "org.example.Browser").toJsonText()});
            f.prefs.setBool(prefs::killSwitch, true);
        });
        // The server with country code "ru" is the fastest at 5 ms, so ranking by speed alone
        // would pick it, and a comparison that minds the case would let it through. Without it,
        // two servers share 30 ms.
        fx.latencies({{1001, 80}, {1002, 30}, {1003, 5}, {1004, 30}});
        fx.vpn->setServers({makeServer("de", "DE", 1001), makeServer("nl", "NL", 1002), makeServer("ru", "ru", 1003),
                            makeServer("fi", "FI", 1004)});
        // setServers started a pass; wait for it like a user who taps later.
        QTRY_COMPARE(fx.ping.state().size(), 4);
        QTRY_VERIFY(!fx.ping.isMeasuring());
        const int pingsBefore = fx.channel.count("ping");

        fx.connectNow();
        QCOMPARE(fx.channel.count("ping"), pingsBefore); // latencies were known
        QCOMPARE(fx.backend.calls.size(), 1);
        const FakeBackend::Call call = fx.backend.calls.first();
        QCOMPARE(call.serverId, QString("nl")); // 30 ms, earlier than fi; ru is never a candidate
        QVERIFY(call.autoMode);
        QVERIFY(call.killSwitch);
        QCOMPARE(call.excluded, QStringList{"bank.example"});
        QCOMPARE(call.packages, QStringList{"org.example.Browser"});
        QCOMPARE(fx.lookup.hosts, QStringList{"probe.test"});

        const auto starts = fx.channel.callsOf("start");
        QCOMPARE(starts.size(), 1);
        const QJsonObject args = starts.first().args.toObject();
        QCOMPARE(args.value("serverIp").toString(), QString("10.0.0.1"));
        QCOMPARE(args.value("excludedPackages").toArray(), QJsonArray{"org.example.Browser"});
        QCOMPARE(args.value("killSwitch"), QJsonValue(true));
        const QJsonObject sent = parse(args.value("config").toString());
        // A log output path and a package list must not reach the engine inside the configuration;
        // the packages travel as an argument of their own.
        QVERIFY(!sent.value("log").toObject().contains("output"));
        QVERIFY(!sent.value("inbounds").toArray().at(0).toObject().contains("exclude_package"));

        // Still connecting until the engine reports.
        QCOMPARE(fx.status(), VpnStatus::Connecting);
        QCOMPARE(fx.serverId(), QString("nl"));
        QCOMPARE(fx.statusTrail(), (QStringList{"connecting"}));
        // A returned start call means that the engine accepted the work, not that the tunnel
        // carries traffic, so the status stays and the heartbeat waits.
        QVERIFY(!fx.vpn->heartbeatActive());

        // Five seconds apart, so the connection time is seen to come from the engine's report and
        // not from the start call.
        fx.clock.advance(5000);
        fx.channel.push("vpn_connected");
        QTRY_COMPARE(fx.status(), VpnStatus::Connected);
        QCOMPARE(fx.vpn->state().connectedAt().value(), fx.clock.now());
        QVERIFY(fx.vpn->healthMonitorActive());
        QTRY_COMPARE(fx.backend.heartbeats.size(), 1); // at once
        QVERIFY(fx.vpn->heartbeatActive());
        QCOMPARE(fx.backend.heartbeats.first(), fx.prefs.getString(prefs::deviceId).value());

        // The server is remembered with its keys in their fixed order.
        QCOMPARE(fx.prefs.getString(prefs::lastConnectedServer).value(),
                 QString(R"({"id":"nl","name":"Name nl","country":"Country nl","countryCode":"NL",)"
                         R"("city":"City nl","ip":"10.0.0.1","port":1002,"protocol":null})"));
        // A good answer replaces the cache.
        QCOMPARE(parse(fx.secure.entries.value(kCacheKey)).value("serverInfo").toObject().value("id").toString(),
                 QString("nl"));
    }

    // What goes to the backend and the engine for the server choices that
    // fall outside the latency ranking.
    void serverChoice_data()
    {
        // An empty expected id means that the request names no server. It still goes out, because
        // the backend then chooses one itself and returns it in the answer.
        QTest::addColumn<QStringList>("countries"); // one server each, ports 1001...
        QTest::addColumn<bool>("measured");         // the engine answers pings
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("expectedServerId");
        QTest::newRow("empty list: no server") << QStringList{} << true << "" << "";
        QTest::newRow("only RU: no server") << QStringList{"RU", "ru"} << true << "" << "";
        QTest::newRow("nothing measurable: first candidate") << QStringList{"RU", "DE", "NL"} << false << ""
                                                             << "s1";
        QTest::newRow("a given server wins") << QStringList{"DE", "NL"} << true << "s0" << "s0";
    }
    void serverChoice()
    {
        QFETCH(QStringList, countries);
        QFETCH(bool, measured);
        QFETCH(QString, given);
        QFETCH(QString, expectedServerId);
        Fixture fx;
        QList<Server> list;
        QHash<int, int> byPort;
        // The servers get the ids s0, s1 and so on and the ports from 1001 up. With "RU", "DE",
        // "NL" the RU server s0 is passed over and s1 is the first candidate.
        for (int i = 0; i < countries.size(); ++i) {
            list << makeServer(QString("s%1").arg(i), countries[i], 1001 + i);
            if (measured)
                byPort.insert(1001 + i, 10);
        }
        fx.latencies(byPort);
        fx.vpn->setServers(list);
        QTRY_VERIFY(!fx.ping.isMeasuring());
        std::optional<Server> server;
        if (!given.isEmpty())
            server = list.at(given.mid(1).toInt());
        fx.connectNow({.server = server});
        QCOMPARE(fx.backend.calls.size(), 1);
        QCOMPARE(fx.backend.calls.first().serverId, expectedServerId);
        // Without a server of our own the backend's choice becomes the server.
        QCOMPARE(fx.serverId(), expectedServerId.isEmpty() ? QString("backend-choice") : expectedServerId);
    }

    // With no latency yet, the choice waits for one pass (also for a pass
    // that a server list load started just before).
    void firstConnectionWaitsForMeasurement()
    {
        // The gate holds back the ping answers, which freezes the pass that setServers() starts.
        // The request for a configuration may not go out before the gate opens, or the choice
        // would be made without latencies.
        Fixture fx;
        Gate pings;
        fx.channel.handlers["ping"] = [&pings](QString, QJsonValue args) {
            return FakeChannel::gated(&pings, args.toObject().value("port").toInt() == 1002 ? 5 : 50);
        };
        fx.vpn->setServers({makeServer("a", "DE", 1001), makeServer("b", "NL", 1002)});
        QVERIFY(fx.ping.isMeasuring());
        bool done = false;
        // Started without waiting, since connect() cannot finish until this test opens the gate;
        // awaiting it here would hang.
        fireAndForget(markDone(fx.vpn->connect(), &done));
        QTest::qWait(20);
        QVERIFY(fx.backend.calls.isEmpty());
        pings.open();
        QTRY_VERIFY(done);
        QCOMPARE(fx.backend.calls.first().serverId, QString("b"));
    }

    void noNetworkBeforeAnyRequest()
    {
        Fixture fx;
        // The probe comes before the backend and the engine in an attempt, so being offline ends
        // it without a call to either. It is an everyday condition, and unlike an engine failure
        // it leaves no crash log.
        fx.lookup.online = false;
        fx.vpn->setServers({makeServer("a")});
        fx.connectNow();
        QCOMPARE(fx.status(), VpnStatus::Disconnected);
        QCOMPARE(fx.error(), QString("NO_NETWORK"));
        QVERIFY(fx.backend.calls.isEmpty());
        QCOMPARE(fx.channel.count("start"), 0);
        QVERIFY(!fx.prefs.contains(prefs::vpnCrashLog));
        QVERIFY(!fx.vpn->isBusy());
    }

    // A reconnect stops the old tunnel, pauses, and only then probes.
    void reconnectOrder()
    {
        Fixture fx;
        VpnTimings t = fx.vpn->timings();
        // Long enough to measure, unlike the fixture's 1 ms. The other timings are read back and
        // kept.
        t.reconnectPause = 150ms;
        fx.vpn->setTimings(t);
        fx.upOn(makeServer("a"));
        QVERIFY(fx.vpn->healthMonitorActive());
        fx.log.names.clear();
        fx.log.at.clear();
        fx.states.clear();

        bool done = false;
        fireAndForget(markDone(fx.vpn->connect({.server = makeServer("b")}), &done));
        QCOMPARE(fx.status(), VpnStatus::Disconnecting);
        QVERIFY(!fx.vpn->healthMonitorActive()); // timers stop first
        QTRY_VERIFY(done);
        QCOMPARE(fx.log.names, (QStringList{"stop", "probe", "config", "start"}));
        // The pause is 150 ms, but a coarse timer may fire up to 5 % early, at 142.5 ms; 140
        // leaves room for that.
        QVERIFY2(fx.log.timeOf("probe") - fx.log.timeOf("stop") >= 140,
                 qPrintable(QString::number(fx.log.timeOf("probe") - fx.log.timeOf("stop"))));
        // The engine's "vpn_disconnected" after the stop is the echo of
        // this reconnect: no "disconnected" on the way.
        QTest::qWait(20);
        QCOMPARE(fx.statusTrail(), (QStringList{"disconnecting", "connecting"}));
        QCOMPARE(fx.serverId(), QString("b"));
        fx.channel.push("vpn_connected");
        QTRY_COMPARE(fx.statusTrail(), (QStringList{"disconnecting", "connecting", "connected"}));
    }

    // A system engine carrying the whole machine swaps tunnels in one
    // "start": nothing is stopped before it, so nothing goes out in the clear
    // in between. An attempt that never reaches "start" stops the old one.
    void reconnectOnFullTunnel_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("swapped") << "" << QStringList{"probe", "config", "start"};
        QTest::newRow("subscription over") << "backend" << QStringList{"probe", "config", "stop"};
        QTest::newRow("offline") << "offline" << QStringList{"probe", "stop"};
        QTest::newRow("engine refuses") << "start" << QStringList{"probe", "config", "start", "stop"};
    }
    void reconnectOnFullTunnel()
    {
        QFETCH(QString, fault);
        QFETCH(QStringList, calls);
        Fixture fx;
        // With these capabilities the controller keeps the old tunnel running during the attempt;
        // an engine without them gets a stop first, as in reconnectOrder().
        EngineCaps caps;
        caps.mode = QStringLiteral("system");
        caps.fullTunnel = caps.killSwitch = true;
        fx.channel.setEngineCaps(caps);
        fx.upOn(makeServer("a"));
        fx.log.names.clear();
        fx.log.at.clear();
        fx.states.clear();
        if (fault == "backend")
            fx.backend.reply = FakeBackend::fail([] { throw HttpFailure(HttpFailureKind::BadResponse, "403", 403); });
        if (fault == "offline")
            fx.lookup.online = false;
        if (fault == "start")
            fx.channel.handlers["start"] = FakeChannel::failWith("CORE_FAILED", "bad config");

        bool done = false;
        fireAndForget(markDone(fx.vpn->connect({.server = makeServer("b")}), &done));
        QTRY_VERIFY(done);
        QCOMPARE(fx.log.names, calls);
        // With a fault the call list ends in a stop: the old tunnel is still running when the
        // attempt fails, and a status of disconnected would be false if it stayed up.
        if (!fault.isEmpty()) {
            QCOMPARE(fx.status(), VpnStatus::Disconnected);
            return;
        }
        // No stop was called, yet the states are the same as for an ordinary reconnect, so the
        // interface needs no case of its own.
        fx.channel.push("vpn_connected");
        QTRY_COMPARE(fx.statusTrail(), (QStringList{"disconnecting", "connecting", "connected"}));
        QCOMPARE(fx.serverId(), QString("b"));
    }

    // The engine's connection breaking, by where the connection stood.
    void engineLoss_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("error");  // "" when nothing changes
        QTest::newRow("connected") << "connected" << "Служба туннеля остановилась";
        QTest::newRow("connecting, start taken")
            << "connecting" << "PlatformException: ENGINE_DISCONNECTED — the tunnel engine closed the connection";
        QTest::newRow("disconnected") << "disconnected" << "";
    }
    void engineLoss()
    {
        QFETCH(QString, where);
        QFETCH(QString, error);
        Fixture fx;
        // connectNow() without a later event leaves the controller connecting with the start
        // already taken. The third case does nothing, since a fresh controller is disconnected.
        if (where == "connected")
            fx.upOn(makeServer("a"));
        else if (where == "connecting")
            fx.connectNow({.server = makeServer("a")});
        // Counts the changes before the loss, because at rest the loss may not cause even one that
        // repeats the same status.
        const int changes = fx.states.size();
        fx.channel.loseEngine();
        if (error.isEmpty()) {
            QCOMPARE(fx.states.size(), changes);
            return;
        }
        QTRY_COMPARE(fx.status(), VpnStatus::Disconnected);
        QCOMPARE(fx.error(), error);
        QVERIFY(fx.prefs.getString(prefs::vpnCrashLog).value_or("").endsWith("] " + error));
        QVERIFY(!fx.vpn->heartbeatActive() && !fx.vpn->healthMonitorActive());
        QCOMPARE(fx.serverId(), QString("a"));
    }

    // An engine that answers again is asked what runs; a tunnel still up is
    // shown as connected with the server of the cached configuration.
    void engineBack_data()
    {
        QTest::addColumn<QString>("engineStatus");
        QTest::addColumn<QString>("expected");
        QTest::newRow("tunnel still up") << "connected" << "connected";
        QTest::newRow("fresh engine") << "disconnected" << "disconnected";
    }
    void engineBack()
    {
        QFETCH(QString, engineStatus);
        QFETCH(QString, expected);
        Fixture fx([](Fixture &f) {
            f.secure.entries.insert(kCacheKey, QString::fromUtf8(QJsonDocument(configAnswer("c")).toJson()));
        });
        fx.upOn(makeServer("c"));
        fx.channel.loseEngine();
        QTRY_COMPARE(fx.status(), VpnStatus::Disconnected);
        // Set after the loss and before the engine returns, because the query goes out as a result
        // of attaching it.
        fx.channel.handlers["status"] = [engineStatus](QString, QJsonValue) { return FakeChannel::value(engineStatus); };
        fx.channel.attachEngine();
        // This wait makes sure that the query was made: in the second row the status is already
        // the expected one, so the comparison below would pass without it.
        QTRY_COMPARE(fx.channel.count("status"), 1);
        QTRY_COMPARE(fx.vpn->statusName(), expected);
        if (expected == "connected") {
            QCOMPARE(fx.serverId(), QString("c"));
            QCOMPARE(fx.vpn->state().connectedServer()->port.value_or(-1), 443);
            QVERIFY(fx.vpn->healthMonitorActive());
        }
    }

    // A second connect while one runs returns at once and touches nothing.
    void busyFlag()
    {
        Fixture fx;
        Gate config;
        fx.backend.reply = FakeBackend::waitFor(&config);
        bool firstDone = false;
        fireAndForget(markDone(fx.vpn->connect({.server = makeServer("a")}), &firstDone));
        QTRY_COMPARE(fx.backend.calls.size(), 1);
        QVERIFY(fx.vpn->isBusy());
        const int changes = fx.states.size();
        fx.connectNow({.server = makeServer("b")}); // returns at once
        // Neither a state nor a request may come from the ignored call; a changed state could show
        // server b for a tunnel to a.
        QCOMPARE(fx.states.size(), changes);
        QCOMPARE(fx.backend.calls.size(), 1);
        config.open();
        QTRY_VERIFY(firstDone);
        QVERIFY(!fx.vpn->isBusy());
        QCOMPARE(fx.channel.callsOf("start").size(), 1);
        QCOMPARE(fx.serverId(), QString("a"));
    }

    void toggleByStatus_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QStringList>("calls"); // channel calls the toggle makes
        QTest::addColumn<QString>("to");
        QTest::newRow("connected stops") << "connected" << QStringList{"stop"} << "disconnected";
        QTest::newRow("connecting stops") << "connecting" << QStringList{"stop"} << "disconnected";
        QTest::newRow("disconnecting does nothing") << "disconnecting" << QStringList{} << "disconnecting";
        QTest::newRow("disconnected connects") << "disconnected" << QStringList{"start"} << "connecting";
    }
    void toggleByStatus()
    {
        QFETCH(QString, from);
        QFETCH(QStringList, calls);
        QFETCH(QString, to);
        Fixture fx;
        Gate hold;
        if (from == "connected") {
            fx.upOn(makeServer("a"));
        } else if (from == "connecting") {
            fx.channel.handlers["start"] = FakeChannel::waitFor(&hold);
            fireAndForget(fx.vpn->connect({.server = makeServer("a")}));
            QTRY_COMPARE(fx.channel.count("start"), 1);
        } else if (from == "disconnecting") {
            fx.channel.handlers["stop"] = FakeChannel::waitFor(&hold);
            fireAndForget(fx.vpn->disconnect());
        }
        QCOMPARE(fx.vpn->statusName(), from);
        // Calls made to reach the starting status must not count as the toggle's, and the held
        // start handler must not catch a start that the toggle makes.
        fx.channel.calls.clear();
        fx.channel.handlers.remove("start");
        await(fx.vpn->toggle());
        QStringList made;
        for (const auto &c : fx.channel.calls)
            made << c.method;
        QCOMPARE(made, calls);
        QCOMPARE(fx.vpn->statusName(), to);
        if (to == "disconnected") {
            QVERIFY(!fx.vpn->state().connectedServer()); // back to the initial state
            QVERIFY(!fx.vpn->heartbeatActive() && !fx.vpn->healthMonitorActive());
        }
        // Lets a held call finish while the gate and the fixture still exist; the gate is
        // destroyed first, and a coroutine would be left waiting on it.
        hold.open();
    }

    // The button uses the pinned server; a shortcut only connects from rest.
    void toggleAndShortcutUsePinnedServer()
    {
        // Automatic mode has to be stored as off, or the pinned server would be ignored; see
        // preferredServer().
        Fixture fx([](Fixture &f) {
            f.prefs.setBool(prefs::autoMode, false);
            f.prefs.setString(prefs::preferredServerId, "nl");
        });
        fx.vpn->setServers({makeServer("de", "DE", 1001), makeServer("nl", "NL", 1002)});
        await(fx.vpn->toggle());
        QCOMPARE(fx.backend.calls.last().serverId, QString("nl"));

        // "connectFromWidget" while connecting does nothing.
        fx.channel.push("connectFromWidget");
        QTest::qWait(20);
        QCOMPARE(fx.backend.calls.size(), 1);
        fx.channel.push("vpn_disconnected");
        QCOMPARE(fx.status(), VpnStatus::Disconnected);
        fx.channel.push("connectFromWidget");
        QCOMPARE(fx.status(), VpnStatus::Connecting); // at once, before the pause
        QTRY_COMPARE(fx.backend.calls.size(), 2);
        QCOMPARE(fx.backend.calls.last().serverId, QString("nl"));
    }

    // The failures of an attempt as the user sees them, and which of them
    // leave a crash log.
    void attemptFailures_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("error");
        // Tells failures that need a trace from the expected one: an expired subscription is shown
        // to the user but not logged.
        QTest::addColumn<bool>("crashLog");
        QTest::newRow("engine refuses") << "start" << "PlatformException: CORE_FAILED — bad config" << true;
        QTest::newRow("engine refuses without a message") << "start-null" << "PlatformException: E — null" << true;
        QTest::newRow("stop fails on a reconnect") << "stop" << "PlatformException: STOP — no" << true;
        QTest::newRow("subscription over") << "403" << "SUBSCRIPTION_EXPIRED" << false;
        QTest::newRow("first start offline")
            << "offline" << "Exception: " + VpnNotifier::kNoCacheMessage << true;
        QTest::newRow("answer without config") << "no-config"
                                               << "TypeError: the configuration answer has no \"config\" object" << true;
    }
    void attemptFailures()
    {
        QFETCH(QString, fault);
        QFETCH(QString, error);
        QFETCH(bool, crashLog);
        Fixture fx;
        if (fault == "start")
            fx.channel.handlers["start"] = FakeChannel::failWith("CORE_FAILED", "bad config");
        if (fault == "start-null")
            fx.channel.handlers["start"] = FakeChannel::failWith("E", QString());
        // A stop is sent when a tunnel exists, so this case first brings one up and then lets the
        // stop fail; the new connection is given up.
        if (fault == "stop") {
            fx.upOn(makeServer("a"));
            fx.channel.handlers["stop"] = FakeChannel::failWith("STOP", "no");
        }
        if (fault == "403")
            fx.backend.reply = FakeBackend::fail([] { throw HttpFailure(HttpFailureKind::BadResponse, "403", 403); });
        if (fault == "offline")
            fx.backend.reply = FakeBackend::fail([] { throw HttpFailure(HttpFailureKind::ConnectionError, "refused"); });
        // The answer is valid JSON without the config object, which must end as a readable failure
        // and not as a start with an empty configuration.
        if (fault == "no-config")
            fx.backend.reply = [](FakeBackend::Call) { return FakeBackend::ready(QJsonObject{{"x", 1}}); };

        fx.clock.set(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89)));
        fx.connectNow({.server = makeServer("b")});
        QCOMPARE(fx.status(), VpnStatus::Disconnected);
        QCOMPARE(fx.error(), error);
        QVERIFY(!fx.vpn->isBusy());
        if (crashLog)
            QCOMPARE(fx.prefs.getString(prefs::vpnCrashLog).value(), "[2026-03-04 05:06:07.089] " + error);
        else
            QVERIFY(!fx.prefs.contains(prefs::vpnCrashLog));
    }

    // The cache: what a 403 leaves behind, and the fallback when the
    // backend cannot be reached.
    void configCacheFallback()
    {
        Fixture fx;
        auto offline = FakeBackend::fail([] { throw HttpFailure(HttpFailureKind::ConnectionTimeout, "timeout"); });

        // A good answer for another server, then offline: the cache is used
        // and its server becomes the connected one.
        fx.connectNow({.server = std::nullopt});
        QCOMPARE(fx.serverId(), QString("backend-choice"));
        fx.channel.push("vpn_disconnected");
        // A connection error, unlike a 403, says nothing about the subscription, so the attempt
        // may go on with the cached configuration.
        fx.backend.reply = offline;
        fx.latencies({{443, 1}});
        fx.vpn->setServers({makeServer("de")});
        fx.connectNow();
        QCOMPARE(fx.backend.calls.last().serverId, QString("de"));
        // The second start shows that the attempt went on from the cache; the count stays at 2
        // through the expired attempts below and rises to 3 after the next good fetch.
        QCOMPARE(fx.channel.count("start"), 2);
        QVERIFY(fx.error().isEmpty());
        // The tunnel runs to the cached server, so that is the server shown.
        QCOMPARE(fx.serverId(), QString("backend-choice"));
        QCOMPARE(fx.prefs.getString(prefs::lastConnectedServer).value_or("").contains("backend-choice"), true);

        // A 403 marks the cache; from then on every offline attempt is expired.
        fx.channel.push("vpn_disconnected");
        fx.backend.reply = FakeBackend::fail([] { throw HttpFailure(HttpFailureKind::BadResponse, "403", 403); });
        fx.connectNow();
        QCOMPARE(fx.error(), QString("SUBSCRIPTION_EXPIRED"));
        // The default "absent" tells an entry that exists and is empty from one that is missing.
        // The empty entry is the mark of expiry: with no entry at all, an offline attempt would
        // fail with the message about a missing cache instead.
        QCOMPARE(fx.secure.entries.value(kCacheKey, "absent"), QString());
        fx.backend.reply = offline;
        // Twice, because reading the mark must not remove it.
        for (int i = 0; i < 2; ++i) {
            fx.connectNow();
            QCOMPARE(fx.error(), QString("SUBSCRIPTION_EXPIRED"));
        }
        QCOMPARE(fx.channel.count("start"), 2);
        // Until a fetch succeeds again.
        fx.backend.reply = nullptr;
        fx.connectNow();
        QVERIFY(fx.error().isEmpty());
        QCOMPARE(fx.channel.count("start"), 3);

        // A damaged cache is a failure of its own.
        fx.channel.push("vpn_disconnected");
        fx.secure.entries.insert(kCacheKey, "[1,2]");
        fx.backend.reply = offline;
        fx.connectNow();
        QCOMPARE(fx.error(), QString("Exception: the cached configuration is damaged"));
    }

    // The request waits less when a fallback exists, and a cache that cannot
    // be written does not spoil a good answer.
    void configTimeLimits()
    {
        Fixture fx;
        VpnTimings t = fx.vpn->timings();
        t.configLimitWithCache = 50ms;
        t.configLimitWithoutCache = 600ms;
        fx.vpn->setTimings(t);
        // Stays closed until both calls below are over, so each of them ends by its limit and not
        // by an answer.
        Gate never;
        fx.backend.reply = FakeBackend::waitFor(&never);
        QElapsedTimer timer;
        timer.start();
        // The call goes straight to the fetch, past the probe and the server choice, so the time
        // measured is the wait for the backend. Without a cache there is nothing to fall back on,
        // and the timeout becomes a failure.
        QVERIFY_THROWS_EXCEPTION(PlainFailure, await(fx.vpn->_fetchConfig(false, {}, {}, false, std::nullopt)));
        const qint64 withoutCache = timer.elapsed();
        // Coarse timers may fire up to 5 % early.
        QVERIFY2(withoutCache >= 560, qPrintable(QString::number(withoutCache)));

        fx.secure.entries.insert(kCacheKey, QJsonDocument(configAnswer("cached")).toJson());
        timer.restart();
        const QJsonObject got = await(fx.vpn->_fetchConfig(false, {}, {}, false, std::nullopt));
        QCOMPARE(got.value("serverInfo").toObject().value("id").toString(), QString("cached"));
        QVERIFY2(timer.elapsed() < withoutCache, qPrintable(QString::number(timer.elapsed())));
        // The two abandoned requests still wait on this gate; opening it lets them end before it
        // is destroyed.
        never.open();

        fx.backend.reply = nullptr;
        // The next writes and clearings of the store fail. The id z of the result shows that it
        // came from the backend, since the entry planted above says "cached".
        fx.secure.failNext(MemorySecureStore::Op::Write, 3);
        fx.secure.failNext(MemorySecureStore::Op::RemoveAll, 2);
        const QJsonObject fresh = await(fx.vpn->_fetchConfig(false, {}, {}, false, makeServer("z")));
        QCOMPARE(fresh.value("serverInfo").toObject().value("id").toString(), QString("z"));
    }

    void patchConfigForPlatform()
    {
        // The list gets one inbound with the key to remove, one without it, and a number and a
        // string that are no objects; it must keep its length and order.
        const QJsonObject inbound{{"tag", "in"}, {"port", 1}, {"exclude_package", QJsonArray{"a"}}};
        const QJsonObject plain{{"tag", "plain"}};
        const QJsonObject config{{"routing", QJsonObject{{"rules", QJsonArray{}}}},
                                 {"log", QJsonObject{{"loglevel", "warning"}, {"output", "x.log"}}},
                                 {"inbounds", QJsonArray{inbound, 7, plain, "text"}},
                                 {"outbounds", QJsonArray{QJsonObject{{"exclude_package", 1}}}}};
        const QJsonObject out = VpnNotifier::_patchConfigForPlatform(config);
        QCOMPARE(out.value("log").toObject(), (QJsonObject{{"loglevel", "warning"}}));
        QCOMPARE(out.value("inbounds").toArray(),
                 (QJsonArray{QJsonObject{{"tag", "in"}, {"port", 1}}, 7, plain, "text"}));
        // Nothing else moves or changes: the encoded text is the input's
        // without the two keys.
        QString expected = QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Compact));
        // QJsonObject keeps its keys sorted. "exclude_package" is the first key of its inbound, so
        // its comma follows it; "output" is the last key of "log", so its comma comes before. The
        // same key in "outbounds" has the value 1, does not match the replaced text and must
        // survive.
        expected.replace(R"("exclude_package":["a"],)", "").replace(R"(,"output":"x.log")", "");
        QCOMPARE(QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Compact)), expected);

        // "log" that is no object and "inbounds" that is no list pass through.
        const QJsonObject odd{{"log", "none"}, {"inbounds", QJsonObject{{"exclude_package", 1}}}};
        QCOMPARE(VpnNotifier::_patchConfigForPlatform(odd), odd);
    }

    // The engine's calls back, each from a state where it matters.
    void nativeEvents()
    {
        Fixture fx;
        fx.upOn(makeServer("a"));

        fx.channel.push("vpn_error");
        QCOMPARE(fx.status(), VpnStatus::Disconnected);
        QCOMPARE(fx.error(), QString("VPN start failed"));
        QVERIFY(fx.prefs.getString(prefs::vpnCrashLog).value().endsWith("] VPN start failed"));
        QVERIFY(!fx.vpn->heartbeatActive() && !fx.vpn->healthMonitorActive());
        QCOMPARE(fx.serverId(), QString("a")); // other fields kept

        // Any copy that does not restate the error clears it.
        fx.channel.push("vpn_connected");
        QTRY_COMPARE(fx.status(), VpnStatus::Connected);
        QVERIFY(fx.error().isEmpty());

        fx.channel.push("vpn_error", "core exited: boom");
        QCOMPARE(fx.error(), QString("core exited: boom"));
        // A refused permission is shown but not logged: the log read further down still ends in
        // the message of the core.
        fx.channel.push("vpn_permission_denied");
        QCOMPARE(fx.error(), QString("VPN permission denied"));

        // An ordinary end resets to the initial state, server and error included, while the
        // failures above kept the server.
        fx.channel.push("vpn_disconnected");
        QCOMPARE(fx.status(), VpnStatus::Disconnected);
        QVERIFY(!fx.vpn->state().connectedServer() && fx.error().isEmpty());

        const int changes = fx.states.size();
        fx.channel.push("something_else", 1);
        QCOMPARE(fx.states.size(), changes);

        // The crash log is read once.
        QVERIFY(fx.vpn->takeCrashLog().endsWith("] core exited: boom"));
        // takeCrashLog() above also removed the entry, so a second read finds nothing and the same
        // report is not shown twice.
        QVERIFY(!VpnNotifier::popCrashLog(&fx.prefs));
        // A store that cannot be used is treated like one without a log, so reading the report
        // does not disturb the caller.
        fx.prefs.failing = true;
        QVERIFY(!VpnNotifier::popCrashLog(&fx.prefs));
    }

    // A tunnel that breaks under an engine that enforces the kill switch
    // leaves the machine blocked, and the error names that; the core's own
    // message stays in the crash log. A per-user engine cannot block, so its
    // failure reads as before.
    void killSwitchBlocked_data()
    {
        QTest::addColumn<bool>("killSwitch");
        QTest::addColumn<bool>("enforced");
        QTest::addColumn<QString>("error");
        QTest::newRow("system engine, switch on") << true << true << QString("KILL_SWITCH_BLOCKED");
        QTest::newRow("system engine, switch off") << false << true << QString("core exited: boom");
        QTest::newRow("per-user engine, switch on") << true << false << QString("core exited: boom");
    }
    void killSwitchBlocked()
    {
        QFETCH(bool, killSwitch);
        QFETCH(bool, enforced);
        QFETCH(QString, error);
        // The switch is stored before the controller exists; what the engine is able to enforce is
        // set separately, so the rows can combine the two freely.
        Fixture fx([&](Fixture &f) { f.prefs.setBool(prefs::killSwitch, killSwitch); });
        EngineCaps caps;
        caps.killSwitch = enforced;
        fx.channel.setEngineCaps(caps);
        fx.upOn(makeServer("a"));
        // The engine is told what the user chose in each row, even when it cannot enforce it; the
        // choice of the error comes later and needs both values.
        QCOMPARE(fx.channel.callsOf("start").last().args.toObject().value("killSwitch"), QJsonValue(killSwitch));

        fx.channel.push("vpn_error", "core exited: boom");
        QCOMPARE(fx.status(), VpnStatus::Disconnected);
        QCOMPARE(fx.error(), error);
        // The log gets the core's message in each row, since KILL_SWITCH_BLOCKED alone would not
        // tell why the tunnel broke.
        QVERIFY(fx.prefs.getString(prefs::vpnCrashLog).value().endsWith("] core exited: boom"));

        // Found blocked at start-up (the engine's "status" said so).
        fx.channel.push("vpn_connected");
        QTRY_COMPARE(fx.status(), VpnStatus::Connected);
        // markBlocked() does not depend on the stored switch or the capability: the caller passes
        // on what the engine has found, so the three rows give the same error.
        fx.vpn->markBlocked();
        QCOMPARE(fx.status(), VpnStatus::Disconnected);
        QCOMPARE(fx.error(), QString("KILL_SWITCH_BLOCKED"));
        QVERIFY(!fx.vpn->heartbeatActive());
    }

    // "vpn_connected" without a known server (a tunnel from an earlier run)
    // takes the server from the cached configuration.
    void connectedWithoutServer_data()
    {
        QTest::addColumn<QString>("cache");
        QTest::addColumn<QString>("serverId");
        QTest::newRow("cache with server") << QString::fromUtf8(QJsonDocument(configAnswer("cached")).toJson())
                                           << "cached";
        QTest::newRow("no cache") << "<none>" << "";
        QTest::newRow("expired mark") << "" << "";
        QTest::newRow("damaged cache") << "{oops" << "";
        QTest::newRow("no serverInfo") << R"({"config":{}})" << "";
    }
    void connectedWithoutServer()
    {
        QFETCH(QString, cache);
        QFETCH(QString, serverId);
        Fixture fx;
        if (cache != "<none>")
            fx.secure.entries.insert(kCacheKey, cache);
        fx.channel.push("vpn_connected");
        QTRY_COMPARE(fx.status(), VpnStatus::Connected);
        // An unusable cache costs the server's name but not the connection: the status is
        // connected, and both monitors start.
        QCOMPARE(fx.serverId(), serverId);
        if (!serverId.isEmpty()) {
            QCOMPARE(fx.vpn->state().connectedServer()->port.value(), 443);
            QCOMPARE(fx.vpn->state().connectedServer()->city, QString("City cached"));
        }
        QCOMPARE(fx.vpn->state().connectedAt().value(), fx.clock.now());
        QVERIFY(fx.vpn->healthMonitorActive());
        QTRY_VERIFY(fx.vpn->heartbeatActive());
    }

    void clearSwitchNoticeClearsError()
    {
        Fixture fx;
        fx.lookup.online = false;
        fx.connectNow({.server = makeServer("a"), .switchNotice = QString("N")});
        QCOMPARE(fx.error(), QString("NO_NETWORK"));
        // The call makes a plain copy of the state, and such a copy drops the error along with the
        // notice.
        fx.vpn->clearSwitchNotice();
        QVERIFY(fx.error().isEmpty());
        fx.lookup.online = true;
        fx.connectNow({.server = makeServer("a"), .switchNotice = QString("N")});
        QCOMPARE(fx.vpn->switchNotice(), QString("N"));
        fx.vpn->clearSwitchNotice();
        QVERIFY(fx.vpn->switchNotice().isEmpty());
        // The same copy keeps the status, so dismissing the notice does not disturb an attempt
        // under way.
        QCOMPARE(fx.status(), VpnStatus::Connecting);
    }

    // Stopping while an attempt waits for its configuration cancels it; a
    // new request in between lets it go on.
    void stopDuringAttempt_data()
    {
        QTest::addColumn<bool>("askAgain");
        QTest::newRow("stopped") << false;
        QTest::newRow("stopped and asked again") << true;
    }
    void stopDuringAttempt()
    {
        QFETCH(bool, askAgain);
        Fixture fx;
        Gate config;
        // With the request held, the attempt has not reached the engine, and it has to find out
        // for itself later that it was cancelled.
        fx.backend.reply = FakeBackend::waitFor(&config);
        bool done = false;
        fireAndForget(markDone(fx.vpn->toggle(), &done));
        QTRY_COMPARE(fx.backend.calls.size(), 1);
        await(fx.vpn->toggle()); // stop
        QCOMPARE(fx.status(), VpnStatus::Disconnected);
        if (askAgain)
            await(fx.vpn->toggle()); // swallowed by the busy flag, served by the first attempt
        // The attempt continues with its answer and has to see whether a connection is still
        // wanted. After a stop it ends without a start; after a new request it goes on, and the
        // count of 1 shows that the engine was not started twice.
        config.open();
        QTRY_VERIFY(done);
        QCOMPARE(fx.channel.count("start"), askAgain ? 1 : 0);
        QCOMPARE(fx.status(), askAgain ? VpnStatus::Connecting : VpnStatus::Disconnected);
        QVERIFY(fx.error().isEmpty());
    }

    void failedStopStillDisconnects()
    {
        Fixture fx;
        fx.upOn(makeServer("a"));
        // The engine refuses the stop. The controller reports disconnected all the same, so the
        // status is not left at disconnecting.
        fx.channel.handlers["stop"] = FakeChannel::failWith("X", "y");
        await(fx.vpn->disconnect());
        QCOMPARE(fx.status(), VpnStatus::Disconnected);
        // A successful stop goes back to the initial state and forgets the server; after a failed
        // one the server is still there.
        QCOMPARE(fx.serverId(), QString("a")); // kept
        QVERIFY(fx.error().isEmpty());
    }

    void preferredServer_data()
    {
        QTest::addColumn<QVariant>("autoMode"); // invalid: absent
        QTest::addColumn<QString>("preferred");
        QTest::addColumn<QString>("lastServer");
        QTest::addColumn<QString>("expected");
        QTest::newRow("auto mode absent") << QVariant() << "b" << "" << "";
        QTest::newRow("auto mode on") << QVariant(true) << "b" << "" << "";
        QTest::newRow("pinned and listed") << QVariant(false) << "b" << "" << "b";
        QTest::newRow("nothing pinned") << QVariant(false) << "" << "" << "";
        // The pinned id is no longer in the list, but the remembered server has the same id and
        // enough data to connect, so it serves in its place.
        QTest::newRow("pinned, gone, last connected") << QVariant(false) << "gone" << "gone" << "gone";
        // The remembered server is a different one. Using it would connect to something that was
        // not pinned, so there is no preference.
        QTest::newRow("pinned, gone, other last") << QVariant(false) << "gone" << "a" << "";
    }
    void preferredServer()
    {
        QFETCH(QVariant, autoMode);
        QFETCH(QString, preferred);
        QFETCH(QString, lastServer);
        QFETCH(QString, expected);
        Fixture fx;
        // An invalid QVariant leaves the key out, which the first row needs: missing counts as on,
        // so the pin is ignored.
        if (autoMode.isValid())
            fx.prefs.setBool(prefs::autoMode, autoMode.toBool());
        if (!preferred.isEmpty())
            fx.prefs.setString(prefs::preferredServerId, preferred);
        if (!lastServer.isEmpty())
            fx.prefs.setString(prefs::lastConnectedServer, VpnNotifier::lastServerJson(makeServer(lastServer)));
        fx.vpn->setServers({makeServer("a"), makeServer("b")});
        const auto got = fx.vpn->_preferredServerOrNull();
        QCOMPARE(got ? got->id : QString(), expected);
    }

    void lastServerAndResolvedServer()
    {
        MemoryPreferences prefs;
        QVERIFY(!VpnNotifier::loadLastServer(&prefs));
        prefs.setString(prefs::lastConnectedServer, "{not json");
        QVERIFY(!VpnNotifier::loadLastServer(&prefs));
        // Broken text, missing keys and no entry at all give the same empty result; a damaged
        // memory of the last server must not stop a caller.
        prefs.setString(prefs::lastConnectedServer, R"({"id":"x"})"); // required keys missing
        QVERIFY(!VpnNotifier::loadLastServer(&prefs));
        Server bare = makeServer("h", "NL", 0, QString(), QString());
        bare.port.reset();
        prefs.setString(prefs::lastConnectedServer, VpnNotifier::lastServerJson(bare));
        // Empty texts and the absent port are written as null, and their keys stay in place at the
        // fixed positions.
        QVERIFY(prefs.getString(prefs::lastConnectedServer)->endsWith(R"("ip":null,"port":null,"protocol":null})"));
        const auto back = VpnNotifier::loadLastServer(&prefs);
        QCOMPARE(back->id, QString("h"));
        QVERIFY(back->ip.isEmpty() && !back->port);

        const Server given = makeServer("g");
        // The server that was asked for wins over the one in the answer; the answer counts when
        // none was given.
        QCOMPARE(VpnNotifier::_resolveConnectedServer(given, serverInfo("other"))->id, QString("g"));
        QVERIFY(!VpnNotifier::_resolveConnectedServer(std::nullopt, QJsonObject()));
        const auto fromInfo = VpnNotifier::_resolveConnectedServer(std::nullopt, QJsonObject{{"id", "i"}, {"ip", "1.2.3.4"}, {"port", 9}});
        QCOMPARE(fromInfo->id, QString("i"));
        QCOMPARE(fromInfo->ip, QString("1.2.3.4"));
        // The port is kept: the health check probes the port the server serves.
        QVERIFY(fromInfo->name.isEmpty());
        QCOMPARE(fromInfo->port.value_or(-1), 9);
        // None of these is a usable port: too large for an integer, zero, above 65535, a fraction,
        // and a string. The port is dropped and the server itself is still returned.
        for (const QJsonValue &bad : {QJsonValue(1e300), QJsonValue(0), QJsonValue(70000), QJsonValue(8.5), QJsonValue("443")})
            QVERIFY(!VpnNotifier::_resolveConnectedServer(std::nullopt, QJsonObject{{"id", "i"}, {"port", bad}})->port);
    }

    void migrationAndAutoMode()
    {
        // The old key is written before the controller exists, and it is gone right after;
        // building the controller does the clean-up.
        Fixture fx([](Fixture &f) { f.prefs.setString(prefs::cachedConfigNormal, "{}"); });
        QVERIFY(!fx.prefs.contains(prefs::cachedConfigNormal));

        for (const QVariant &stored : {QVariant(), QVariant(false), QVariant(true)}) {
            Registry registry;
            auto prefs = std::make_unique<MemoryPreferences>();
            if (stored.isValid())
                prefs->setBool(prefs::autoMode, stored.toBool());
            registry.setPreferences(std::move(prefs));
            // Starts the provider at the opposite of the expected value, so an initAutoMode() that
            // changes nothing would be noticed: stored true gives false, stored false gives true,
            // and nothing stored gives false, where true is the default.
            registry.autoModeProvider()->setValue(!stored.value<bool>() && stored.isValid());
            initAutoMode(registry);
            QCOMPARE(registry.autoModeProvider()->value(), stored.isValid() ? stored.toBool() : true);
        }
    }

    // One failed check does not switch, a success resets the count, the
    // second failure in a row moves to the fastest other server outside RU.
    void healthMonitorSwitch()
    {
        // Real listening sockets, because the health check opens a connection to the server's
        // address. Port 0 lets the system pick free ports.
        QTcpServer first;
        QTcpServer other;
        QVERIFY(first.listen(QHostAddress::LocalHost, 0) && other.listen(QHostAddress::LocalHost, 0));
        const Server a = makeServer("a", "DE", first.serverPort(), QString(), "127.0.0.1");
        const Server b = makeServer("b", "NL", other.serverPort(), QString(), "127.0.0.1");
        // At 2 ms it is faster than b at 20 ms, so it would win if RU were not left out.
        const Server ru = makeServer("ru", "RU", 1, QString(), "127.0.0.1");
        Fixture fx;
        fx.latencies({{a.port.value(), 1}, {b.port.value(), 20}, {1, 2}});
        fx.vpn->setServers({a, b, ru});
        QTRY_VERIFY(!fx.ping.isMeasuring());
        fx.upOn(a);
        QCOMPARE(fx.vpn->healthFailures(), 0);

        await(fx.vpn->_checkConnectedServer());
        QCOMPARE(fx.vpn->healthFailures(), 0);
        // Read before close(), after which serverPort() returns 0; the same port is needed to
        // bring the server back below.
        const quint16 port = first.serverPort();
        first.close();
        await(fx.vpn->_checkConnectedServer());
        QCOMPARE(fx.vpn->healthFailures(), 1);
        QVERIFY(first.listen(QHostAddress::LocalHost, port));
        await(fx.vpn->_checkConnectedServer());
        QCOMPARE(fx.vpn->healthFailures(), 0);
        // The first failure after the reset. If the earlier one still counted, this would be the
        // second in a row and would stop the tunnel.
        first.close();
        await(fx.vpn->_checkConnectedServer());
        QCOMPARE(fx.channel.count("stop"), 0);

        fx.clock.advance(5000); // past the skip window: the switch measures again
        await(fx.vpn->_checkConnectedServer());
        QCOMPARE(fx.channel.count("stop"), 1);
        QCOMPARE(fx.backend.calls.last().serverId, QString("b")); // not a (leaving), not ru (RU)
        QCOMPARE(fx.vpn->switchNotice(), QString("Переключились на City b (Country b)"));
        QCOMPARE(fx.status(), VpnStatus::Connecting);
        // The notice lasts until the engine reports the new tunnel.
        fx.channel.push("vpn_connected");
        QTRY_COMPARE(fx.status(), VpnStatus::Connected);
        QVERIFY(fx.vpn->switchNotice().isEmpty());
    }

    // With no other candidate the tunnel stays where it is; the timer drives
    // the checks, and a stop silences a check that was under way.
    void healthMonitorWithoutCandidate()
    {
        QTcpServer only;
        QVERIFY(only.listen(QHostAddress::LocalHost, 0));
        const Server a = makeServer("a", "DE", only.serverPort(), QString(), "127.0.0.1");
        // Closing the socket leaves a port that was free a moment ago and has no listener now, so
        // the checks fail.
        only.close();
        Fixture fx;
        VpnTimings t = fx.vpn->timings();
        t.healthInterval = 20ms;
        fx.vpn->setTimings(t);
        fx.latencies({{a.port.value(), 1}});
        fx.vpn->setServers({a, makeServer("ru", "RU", 1, QString(), "127.0.0.1")});
        fx.upOn(a);
        // Three failures are past the two that cause a switch. The other server is in RU and no
        // candidate, so the tunnel is left alone.
        QTRY_VERIFY(fx.vpn->healthFailures() >= 3);
        QCOMPARE(fx.channel.count("stop"), 0);
        QCOMPARE(fx.status(), VpnStatus::Connected);
        await(fx.vpn->disconnect());
        QCOMPARE(fx.vpn->healthFailures(), 0);
        // Three intervals of 20 ms, so a timer still running or a late result would raise the
        // count again.
        QTest::qWait(60);
        QCOMPARE(fx.vpn->healthFailures(), 0);
    }

    void heartbeatRunsWhileUp()
    {
        Fixture fx;
        VpnTimings t = fx.vpn->timings();
        t.heartbeatInterval = 20ms;
        fx.vpn->setTimings(t);
        fx.upOn(makeServer("a"));
        QTRY_VERIFY(fx.backend.heartbeats.size() >= 3);
        await(fx.vpn->disconnect());
        // Counted after the stop has finished; 60 ms are three intervals, in which a running timer
        // would add more.
        const int sent = fx.backend.heartbeats.size();
        QTest::qWait(60);
        QCOMPARE(fx.backend.heartbeats.size(), sent);
    }

    void serversProvider()
    {
        Fixture fx;
        fx.latencies({{1001, 3}});
        int loads = 0;
        bool fail = true;
        ServersProvider servers(
            [&]() {
                ++loads;
                return serverList(fail);
            },
            fx.vpn.get());
        QVERIFY_THROWS_EXCEPTION(HttpFailure, await(servers.load()));
        QVERIFY(servers.hasError());
        QVERIFY(fx.vpn->servers().isEmpty());
        // The stored failure is thrown again without a second request, as the count of 1 shows.
        QVERIFY_THROWS_EXCEPTION(HttpFailure, await(servers.load())); // kept until invalidated
        QCOMPARE(loads, 1);

        fail = false;
        servers.invalidate();
        const QList<Server> list = await(servers.load());
        QCOMPARE(list.size(), 1);
        QCOMPARE(loads, 2);
        // A loaded list goes on to the controller, which starts measuring it; the failed load
        // before left its list empty.
        QCOMPARE(fx.vpn->servers().size(), 1);
        QTRY_COMPARE(fx.ping.state().value("a"), std::optional<int>(3)); // measuring started
        QVERIFY(fx.ping.timerActive());
        const QVariantList shown = servers.serversVariant();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.first().toMap().value("id").toString(), QString("a"));
    }

    void qmlFacing()
    {
        Fixture fx;
        QSignalSpy changed(fx.vpn.get(), &VpnNotifier::changed);
        fx.upOn(makeServer("a"));
        QVERIFY(changed.count() >= 2);
        QCOMPARE(fx.vpn->property("status").toString(), QString("connected"));
        QCOMPARE(fx.vpn->property("serverName").toString(), QString("Name a"));
        // A missing error is written as null, not left out, so a reader finds the same three keys.
        QCOMPARE(fx.vpn->automationState(),
                 (QJsonObject{{"status", "connected"}, {"server", "a"}, {"error", QJsonValue()}}));
        fx.ping.measure({makeServer("x", "DE", 7), makeServer("y", "DE", 8, "hysteria2")});
        // Both servers get an entry. The null for y says that it has no latency, which differs
        // from a server that is not in the map.
        QTRY_COMPARE(fx.ping.latencies().size(), 2);
        QVERIFY(fx.ping.latencies().value("y").isNull());
    }
};

QTEST_GUILESS_MAIN(VpnNotifierTest)
#include "test_vpn.moc"
