// The latency holder: passes in slices of three with pauses between them,
// skipped passes, what counts as unreachable, and the choice of the best server.

#include "core/platform/clock.h"
#include "core/services/ping_service.h"

#include "coro_test.h"
#include "test_vpn_fakes.h"

#include <QtTest>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

// Every "ping" waits a little, so that the calls of a slice overlap, and
// answers by port; it records how many were outstanding at once.
struct SlowEngine {
    FakeChannel channel;
    int outstanding = 0;
    int mostAtOnce = 0;
    QList<qint64> startedAt;
    QList<qint64> endedAt;
    QStringList events; // "+port" when a call starts, "-port" when it ends
    QElapsedTimer clock;
    QHash<int, QJsonValue> byPort; // absent: null
    QHash<int, bool> failPort;

    SlowEngine()
    {
        clock.start();
        channel.handlers["ping"] = [this](QString, QJsonValue args) { return answer(this, args.toObject()); };
    }

    static QCoro::Task<QJsonValue> answer(SlowEngine *self, QJsonObject args)
    {
        const int port = args.value("port").toInt();
        self->startedAt << self->clock.elapsed();
        self->events << QString("+%1").arg(port);
        self->mostAtOnce = std::max(self->mostAtOnce, ++self->outstanding);
        co_await delay(15ms);
        --self->outstanding;
        self->endedAt << self->clock.elapsed();
        self->events << QString("-%1").arg(port);
        if (self->failPort.value(port))
            throw PlatformFailure("TIMEOUT", "no answer");
        co_return self->byPort.value(port);
    }
};

LatencyMap mapOf(std::initializer_list<std::pair<const char *, std::optional<int>>> entries)
{
    LatencyMap m;
    for (const auto &[id, v] : entries)
        m.insert(QString::fromLatin1(id), v);
    return m;
}

} // namespace

class PingTest : public QObject {
    Q_OBJECT

private slots:
    // Seven servers: slices of 3, 3 and 1, never more than three calls at
    // once, a pause between slices; and what each answer becomes.
    void passInSlices()
    {
        SlowEngine engine;
        ManualClock clock;
        PingNotifier ping(&engine.channel, &clock);
        PingTimings t;
        t.sliceGap = 60ms;
        ping.setTimings(t);
        engine.byPort = {{1, 40}, {2, 0}, {3, -5}, {5, "7"}, {7, 12}};
        engine.failPort = {{4, true}};
        QList<Server> list;
        for (int port = 1; port <= 7; ++port)
            list << makeServer(QString("s%1").arg(port), "DE", port);
        list << makeServer("h2", "DE", 8, "hysteria2") << makeServer("noip", "DE", 9, QString(), QString());

        await(ping.measureOnce(list));
        QCOMPARE(engine.startedAt.size(), 7); // not the hysteria2 one, not the one without address
        QCOMPARE(engine.mostAtOnce, 3);
        // A slice's calls all start before any of them ends; the next slice
        // starts after all have ended, and after the pause.
        QCOMPARE(engine.events.mid(0, 3), (QStringList{"+1", "+2", "+3"}));
        QCOMPARE(engine.events.mid(6, 3), (QStringList{"+4", "+5", "+6"}));
        QCOMPARE(engine.events.mid(12, 1), (QStringList{"+7"}));
        const qint64 firstGap = engine.startedAt[3] - engine.endedAt[2];
        const qint64 secondGap = engine.startedAt[6] - engine.endedAt[5];
        QVERIFY2(firstGap >= 55 && secondGap >= 55, qPrintable(QString("%1 %2").arg(firstGap).arg(secondGap)));
        for (const auto &c : engine.channel.calls)
            QCOMPARE(c.args.toObject().value("timeout").toInt(), 3000);

        const LatencyMap expected = mapOf({{"s1", 40}, {"s2", 0}, {"s3", std::nullopt}, {"s4", std::nullopt},
                                           {"s5", std::nullopt}, {"s6", std::nullopt}, {"s7", 12},
                                           {"h2", std::nullopt}});
        QCOMPARE(ping.state(), expected);
        QVERIFY(!ping.state().contains("noip"));
        QVERIFY(!ping.isMeasuring());
    }

    void serverWithoutPortUses443()
    {
        FakeChannel channel;
        ManualClock clock;
        PingNotifier ping(&channel, &clock);
        Server s = makeServer("a");
        s.port.reset();
        await(ping.measureOnce({s}));
        const QJsonObject args = channel.calls.value(0).args.toObject();
        QCOMPARE(args.value("host").toString(), QString("10.0.0.1"));
        QCOMPARE(args.value("port").toInt(), 443);
    }

    // A pass asked for within a second of the last start is skipped; one
    // asked for while another runs is skipped too, but measureOnce then
    // waits for the running pass.
    void skippedPasses()
    {
        SlowEngine engine;
        ManualClock clock;
        PingNotifier ping(&engine.channel, &clock);
        const QList<Server> list{makeServer("a", "DE", 1)};
        engine.byPort = {{1, 10}};

        await(ping.measureOnce(list));
        QCOMPARE(engine.startedAt.size(), 1);
        clock.advance(999);
        await(ping.measureOnce(list));
        QCOMPARE(engine.startedAt.size(), 1);
        clock.advance(1);
        await(ping.measureOnce(list));
        QCOMPARE(engine.startedAt.size(), 2);

        // A clock set back does not stop measuring.
        clock.advance(-60000);
        await(ping.measureOnce(list));
        QCOMPARE(engine.startedAt.size(), 3);

        clock.advance(5000);
        QSignalSpy passes(&ping, &PingNotifier::passFinished);
        ping.measure(list); // runs now, in the background
        QVERIFY(ping.isMeasuring());
        clock.advance(5000);
        await(ping.measureOnce(list)); // waits for the running pass, starts none
        QCOMPARE(engine.startedAt.size(), 4);
        QCOMPARE(passes.count(), 1);
        QVERIFY(!ping.isMeasuring());
    }

    // The periodic timer belongs to the last measure call.
    void periodicPasses()
    {
        FakeChannel channel;
        ManualClock clock;
        PingNotifier ping(&channel, &clock);
        PingTimings t;
        t.interval = 30ms;
        t.skipWindow = 0ms;
        ping.setTimings(t);
        ping.measure({makeServer("a", "DE", 1)});
        QTRY_VERIFY(channel.count("ping") >= 3);
        ping.measure({makeServer("b", "DE", 2)});
        channel.calls.clear();
        QTRY_VERIFY(channel.count("ping") >= 2);
        for (const auto &c : channel.calls)
            QCOMPARE(c.args.toObject().value("port").toInt(), 2);
        ping.dispose();
        QVERIFY(!ping.timerActive());
        channel.calls.clear();
        QTest::qWait(100);
        QCOMPARE(channel.count("ping"), 0);
        // The map is kept; values are overwritten, never cleared.
        QVERIFY(ping.state().contains("a") && ping.state().contains("b"));
    }

    void bestServer_data()
    {
        QTest::addColumn<QStringList>("order");
        QTest::addColumn<QString>("expected");
        // Latencies: a 30, b 10, c 10, d unreachable, e never measured.
        QTest::newRow("lowest wins") << QStringList{"a", "b"} << "b";
        QTest::newRow("equal: the earlier") << QStringList{"c", "b", "a"} << "c";
        QTest::newRow("equal: the earlier, other order") << QStringList{"b", "c"} << "b";
        QTest::newRow("unmeasured and unreachable skipped") << QStringList{"d", "e", "a"} << "a";
        QTest::newRow("none measured") << QStringList{"d", "e"} << "";
        QTest::newRow("empty list") << QStringList{} << "";
    }
    void bestServer()
    {
        QFETCH(QStringList, order);
        QFETCH(QString, expected);
        FakeChannel channel;
        ManualClock clock;
        PingNotifier ping(&channel, &clock);
        channel.handlers["ping"] = [](QString, QJsonValue args) {
            static const QHash<int, int> ms{{1, 30}, {2, 10}, {3, 10}};
            const int port = args.toObject().value("port").toInt();
            return FakeChannel::value(ms.contains(port) ? QJsonValue(ms.value(port)) : QJsonValue());
        };
        await(ping.measureOnce({makeServer("a", "DE", 1), makeServer("b", "DE", 2), makeServer("c", "DE", 3),
                                makeServer("d", "DE", 4)}));
        QList<Server> list;
        for (const QString &id : order)
            list << makeServer(id, "DE", 1 + int(id.at(0).unicode() - 'a'));
        const auto best = ping.bestServer(list);
        QCOMPARE(best ? best->id : QString(), expected);
    }

    // Each value change publishes a new map with the previous one.
    void publishesEachChange()
    {
        FakeChannel channel;
        ManualClock clock;
        PingNotifier ping(&channel, &clock);
        QList<LatencyMap> previous;
        connect(&ping, &PingNotifier::stateChanged, this, [&](const LatencyMap &p) { previous << p; });
        await(ping.measureOnce({makeServer("a", "DE", 1), makeServer("b", "DE", 2)}));
        QCOMPARE(previous.size(), 2);
        QVERIFY(previous[0].isEmpty());
        QCOMPARE(previous[1].size(), 1);
    }

    // A holder that goes away during a pass takes no late answers.
    void holderGoneDuringPass()
    {
        SlowEngine engine;
        ManualClock clock;
        auto ping = std::make_unique<PingNotifier>(&engine.channel, &clock);
        ping->measure({makeServer("a", "DE", 1), makeServer("b", "DE", 2)});
        QVERIFY(engine.outstanding > 0);
        ping.reset();
        QTRY_COMPARE(engine.outstanding, 0);
        QTest::qWait(20);
    }
};

QTEST_GUILESS_MAIN(PingTest)
#include "test_ping.moc"
