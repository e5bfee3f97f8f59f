// Time from the connect button (VpnNotifier::toggle) to the engine's
// "vpn_connected", on loopback with the development service, the engine and
// v2ray, split into the fixed pauses, the waits on outside peers and the
// client's own cost.
//
//   bench_vpn_connect [--runs N]
//
// After the scenarios it starts the core by itself, with the configuration the
// engine used, to compare "eng.up" with the core's own start-to-listen time.

#include "vpn_world.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The core configuration the engine wrote for the last connection (read while it is up).
QByteArray g_coreConfig;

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

    if (g_coreConfig.isEmpty()) {
        QFile file(world.runtime.filePath(QStringLiteral("engine.core.json")));
        if (file.open(QIODevice::ReadOnly))
            g_coreConfig = file.readAll();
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

// Whether something accepts TCP connections on host:port now (one attempt).
bool accepts(const QByteArray &host, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.constData(), &address.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// The core started by itself with `config`: milliseconds from starting the
// process until its first inbound accepts a connection (tried every 0.2 ms).
double coreAlone(const QByteArray &config)
{
    const QJsonObject inbound = QJsonDocument::fromJson(config).object().value(QStringLiteral("inbounds"))
                                    .toArray().first().toObject();
    const quint16 port = quint16(inbound.value(QStringLiteral("port")).toInt());
    QByteArray host = inbound.value(QStringLiteral("listen")).toString().toLatin1();
    if (host.isEmpty() || host == "0.0.0.0")
        host = "127.0.0.1";
    if (port == 0)
        return -1;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("core.json"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return -1;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(config);
    file.close();

    QProcess core;
    core.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    core.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    core.start(QStringLiteral("v2ray"), {QStringLiteral("-config"), path});
    double ms = -1;
    while (clock.elapsed() < 10000 && core.state() != QProcess::NotRunning) {
        if (accepts(host, port)) {
            ms = clock.nsecsElapsed() / 1e6;
            break;
        }
        ::usleep(200);
    }
    core.terminate();
    if (!core.waitForFinished(3000)) {
        core.kill();
        core.waitForFinished(2000);
    }
    return ms;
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
    QList<double> warmTotal, warmBackend, warmReady;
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
        if (scenario == Scenario::AutoWarm) {
            warmTotal = total;
            warmBackend = backend;
            warmReady = ready;
        }
        printf("%-32s %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f\n", nameOf(scenario), median(total),
               median(fixed), median(probe), median(ping), median(backend), median(take), median(ready), median(own));
    }
    QList<double> alone;
    for (int i = 0; i < runs && !g_coreConfig.isEmpty(); ++i)
        alone << coreAlone(g_coreConfig);
    alone.removeIf([](double ms) { return ms < 0; });
    if (!alone.isEmpty()) {
        const double core = median(alone);
        const double floor = 32.0 + core + median(warmBackend);
        printf("\ncore alone, start to listening: %.1f ms (median of %lld)\n", core, qlonglong(alone.size()));
        printf("eng.up / core alone:             %.2f (automatic, latencies known)\n", median(warmReady) / core);
        printf("total / (32 + core + backend):   %.2f (%.1f / %.1f ms)\n", median(warmTotal) / floor,
               median(warmTotal), floor);
    } else {
        printf("\nthe core could not be started by itself\n");
    }
    printf("\nfixed: the button's 32 ms pause, plus 250 ms between slices of a latency pass\n"
           "probe: name lookup of the probe host; ping: engine pings without the pauses\n"
           "backend: /config round trip and cache write; eng.take: \"start\" until the engine took it\n"
           "eng.up: from then until the engine reported \"vpn_connected\"; own: the rest, the client's own cost\n");
    return 0;
}
