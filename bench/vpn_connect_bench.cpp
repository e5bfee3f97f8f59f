// Time from the connect button (VpnNotifier::toggle) to the engine's
// "vpn_connected", on loopback with the development service, the engine and
// v2ray, split into the fixed pauses, the waits on outside peers and the
// client's own cost.
//
//   bench_vpn_connect [--runs N]

#include "vpn_world.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QSignalSpy>

#include <algorithm>
#include <cstdio>

using namespace corvane;
using namespace corvane::testing;

namespace {

// Step marks of one connection, in milliseconds since toggle().
struct Marks {
    QElapsedTimer clock;
    QHash<QString, double> at;
    void mark(const char *step)
    {
        const QString name = QString::fromLatin1(step);
        if (!at.contains(name))
            at.insert(name, clock.nsecsElapsed() / 1e6);
    }
    double span(const char *from, const char *to) const
    {
        const QString a = QString::fromLatin1(from), b = QString::fromLatin1(to);
        return at.contains(a) && at.contains(b) ? at.value(b) - at.value(a) : 0.0;
    }
};

struct Split {
    double total = 0, fixed = 0, probe = 0, ping = 0, backend = 0, engineTake = 0, engineReady = 0, own = 0;
};

enum class Scenario { AutoWarm, Pinned, AutoCold };

const char *nameOf(Scenario s)
{
    switch (s) {
    case Scenario::AutoWarm:
        return "automatic, latencies known";
    case Scenario::Pinned:
        return "pinned server";
    case Scenario::AutoCold:
        return "automatic, nothing measured yet";
    }
    return "";
}

bool waitFor(const std::function<bool()> &done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

QString engineStatus(VpnClient &c)
{
    try {
        return await(c.registry->tunnelChannel()->invoke(QStringLiteral("status"))).toString();
    } catch (...) {
        return QString();
    }
}

std::optional<Split> runOnce(VpnWorld &world, VpnClient &c, Scenario scenario)
{
    VpnNotifier *vpn = c.vpn();
    const PingTimings pingTimings = c.ping()->timings();
    Marks marks;
    vpn->setTrace([&marks](const char *step) { marks.mark(step); });

    int gaps = 0;
    if (scenario == Scenario::AutoCold) {
        // The server list is known but nothing is measured yet, so the
        // connection itself waits for one whole pass. (An empty pass just
        // before the list arrives makes the list's own pass skip.)
        await(c.ping()->measureOnce({}));
        c.loadServers();
        waitFor([] { return false; }, int(pingTimings.skipWindow.count()) + 100);
        if (!c.ping()->state().isEmpty() || c.ping()->isMeasuring()) {
            fprintf(stderr, "latencies were measured before the connection\n");
            return std::nullopt;
        }
        const int slices = int((c.vpn()->servers().size() + PingNotifier::kSliceSize - 1) / PingNotifier::kSliceSize);
        gaps = std::max(0, slices - 1);
    }
    marks.clock.start();
    await(vpn->toggle());
    const bool up = waitFor([vpn] { return vpn->state().status() == VpnStatus::Connected; }, 30000);
    vpn->setTrace({});
    if (!up || world.fetch() != Origin::kBody) {
        fprintf(stderr, "connection failed: %s\n", qPrintable(vpn->error()));
        return std::nullopt;
    }

    Split s;
    s.total = marks.at.value("connected");
    const double gapMs = double(gaps) * double(pingTimings.sliceGap.count());
    // The button's pause as it really took (timers may fire a little early or late).
    s.fixed = marks.at.value("paused") + gapMs;
    s.probe = marks.span("probing", "network");
    s.ping = std::max(0.0, marks.span("measuring", "measured") - gapMs);
    s.backend = marks.span("fetching", "config");
    s.engineTake = marks.span("starting", "started");
    s.engineReady = marks.span("started", "connected");
    s.own = s.total - s.fixed - s.probe - s.ping - s.backend - s.engineTake - s.engineReady;

    await(vpn->disconnect());
    waitFor([&c] { return engineStatus(c) == QLatin1String("disconnected"); }, 10000);
    return s;
}

double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("Connections per scenario."),
                                        QStringLiteral("N"), QStringLiteral("5"));
    parser.addOption(runsOption);
    parser.process(app);
    const int runs = std::max(1, parser.value(runsOption).toInt());
    QLoggingCategory::setFilterRules(QStringLiteral("corvane.*.info=false\ncorvane.*.debug=false"));

    VpnWorld world;
    if (const QString problem = world.start(); !problem.isEmpty()) {
        fprintf(stderr, "cannot run: %s\n", qPrintable(problem));
        return 1;
    }

    // One device for every client of the run: the account has few slots.
    const QString deviceId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    printf("toggle() to \"vpn_connected\" on loopback, %d runs per scenario, median ms\n\n", runs);
    printf("%-32s %8s %8s %8s %8s %8s %8s %8s %8s\n", "scenario", "total", "fixed", "probe", "ping", "backend",
           "eng.take", "eng.up", "own");
    for (Scenario scenario : {Scenario::AutoWarm, Scenario::Pinned, Scenario::AutoCold}) {
        QList<double> total, fixed, probe, ping, backend, take, ready, own;
        std::unique_ptr<VpnClient> client;
        for (int i = 0; i < runs; ++i) {
            if (!client || scenario == Scenario::AutoCold) {
                client = world.client();
                // The real pauses, not the shortened ones of the tests.
                client->ping()->setTimings(PingTimings());
                client->vpn()->setTimings(VpnTimings());
                if (!client->signIn(world.dev.base(), QStringLiteral("demo@corvane.example"), deviceId)) {
                    fprintf(stderr, "cannot sign in\n");
                    return 1;
                }
                if (scenario == Scenario::Pinned) {
                    client->prefs->setBool(prefs::autoMode, false);
                    client->prefs->setString(prefs::preferredServerId, QStringLiteral("gb-lon-1"));
                    initAutoMode(*client->registry);
                }
                if (scenario != Scenario::AutoCold) {
                    try {
                        client->loadServers();
                    } catch (const std::exception &e) {
                        fprintf(stderr, "no server list: %s\n", e.what());
                        return 1;
                    }
                    client->waitForPass();
                }
            }
            std::optional<Split> split;
            try {
                split = runOnce(world, *client, scenario);
            } catch (const std::exception &e) {
                fprintf(stderr, "run failed: %s\n", e.what());
            }
            if (!split)
                return 1;
            total << split->total;
            fixed << split->fixed;
            probe << split->probe;
            ping << split->ping;
            backend << split->backend;
            take << split->engineTake;
            ready << split->engineReady;
            own << split->own;
        }
        printf("%-32s %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f\n", nameOf(scenario), median(total),
               median(fixed), median(probe), median(ping), median(backend), median(take), median(ready), median(own));
    }
    printf("\nfixed: the button's 32 ms pause, plus 250 ms between slices of a latency pass\n"
           "probe: name lookup of the probe host; ping: engine pings without the pauses\n"
           "backend: /config round trip and cache write; eng.take: \"start\" until the engine took it\n"
           "eng.up: from then until the engine reported \"vpn_connected\"; own: the rest, the client's own cost\n");
    return 0;
}
