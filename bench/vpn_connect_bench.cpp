// Time from the connect button (VpnNotifier::toggle) to the engine's
// "vpn_connected", on loopback with the development service, the engine and
// v2ray, split into the fixed pauses, the waits on outside peers and the
// client's own cost.
//
//   bench_vpn_connect [--runs N] [--no-desktop-proxy]
//
// The engine points the desktop's proxy settings at the core before it says
// "vpn_connected", so by default the run includes that: it runs itself again
// inside a D-Bus session of its own, with GSettings on dconf and settings
// folders of its own (never the user's). --no-desktop-proxy leaves it out.
//
// After each connection it starts the core by itself, with the configuration
// the engine used, to compare "eng.up" with the core's own time from exec to
// listening on the machine as it is at that moment; with the desktop proxy it
// then times one settings change stored through dconf, as a figure of its own.
// With the desktop proxy it checks that the desktop's proxy mode reads
// 'manual' while each connection is up and 'none' again after it, and fails
// when it does not.

#include "desktop_store.h"
#include "vpn_world.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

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
    double afterPause = 0;  // from the end of the button's pause until "vpn_connected"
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
    // Sleeps in the event loop between checks: a spinning wait (which
    // processEvents with a time limit is) takes a core from the engine and
    // the core being measured. The tick covers checks no event announces.
    QElapsedTimer t;
    t.start();
    QTimer tick;
    tick.start(10);
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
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

constexpr char kSessionVariable[] = "CORVANE_BENCH_PROXY_SESSION";
bool g_desktopProxy = true;
QStringList g_proxyFaults;  // each connection whose desktop proxy mode was not as it must be

QString gsettings(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("gsettings"), args);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Runs this program again inside a private D-Bus session; its exit code.
int runInPrivateSession()
{
    for (const char *tool : {"dbus-run-session", "gsettings"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            fprintf(stderr, "%s is not installed: run with --no-desktop-proxy\n", tool);
            return 1;
        }
    }
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
        const QString dir = home.filePath(QString::fromLatin1(name).toLower());
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert(QString::fromLatin1(name), dir);
    }
    env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("dconf"));
    env.insert(QStringLiteral("CORVANE_SYSTEM_PROXY"), QStringLiteral("on"));
    env.insert(QString::fromLatin1(kSessionVariable), QStringLiteral("1"));
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));  // GSettings only, no KDE file
    QProcess self;
    self.setProcessEnvironment(env);
    self.setProcessChannelMode(QProcess::ForwardedChannels);
    self.start(QStringLiteral("dbus-run-session"),
               QStringList{QStringLiteral("--"), QCoreApplication::applicationFilePath()}
                   + QCoreApplication::arguments().mid(1));
    if (!self.waitForFinished(-1) || self.exitStatus() != QProcess::NormalExit)
        return 1;
    return self.exitCode();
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

    if (g_coreConfig.isEmpty()) {
        QFile file(world.runtime.filePath(QStringLiteral("engine.core.json")));
        if (file.open(QIODevice::ReadOnly))
            g_coreConfig = file.readAll();
    }
    const QStringList proxyMode{QStringLiteral("get"), QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode")};
    if (g_desktopProxy) {
        const QString mode = gsettings(proxyMode);
        if (mode != u"'manual'")
            g_proxyFaults << QStringLiteral("%1: %2 while connected").arg(QString::fromLatin1(nameOf(scenario)), mode);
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
    s.afterPause = s.total - marks.at.value("paused");

    await(vpn->disconnect());
    waitFor([&c] { return engineStatus(c) == QLatin1String("disconnected"); }, 10000);
    if (g_desktopProxy) {
        const QString mode = gsettings(proxyMode);
        if (mode != u"'none'")
            g_proxyFaults << QStringLiteral("%1: %2 after disconnecting").arg(QString::fromLatin1(nameOf(scenario)), mode);
    }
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

struct Alone {
    double listen = -1;  // from the core's exec until its first inbound accepts
    double store = -1;   // one change stored by dconf, the moment the core listens
};

// The core started by itself with `config`, its clock started once the
// program runs (posix_spawn returns after the exec, as the engine's answer to
// "start" comes after it), its inbound tried every millisecond (the engine's
// finest step; trying every 0.2 ms measured it 1-3 ms slower in a side run);
// with `store`, one desktop settings change stored through dconf as soon as
// it listens.
Alone coreAlone(const QByteArray &config, bool store)
{
    Alone result;
    const QJsonObject inbound = QJsonDocument::fromJson(config).object().value(QStringLiteral("inbounds"))
                                    .toArray().first().toObject();
    const quint16 port = quint16(inbound.value(QStringLiteral("port")).toInt());
    QByteArray host = inbound.value(QStringLiteral("listen")).toString().toLatin1();
    if (host.isEmpty() || host == "0.0.0.0")
        host = "127.0.0.1";
    if (port == 0)
        return result;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("core.json"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return result;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(config);
    file.close();

    const QByteArray program = QStandardPaths::findExecutable(QStringLiteral("v2ray")).toLocal8Bit();
    const QByteArray pathArg = path.toLocal8Bit();
    char *argv[] = {const_cast<char *>(program.constData()), const_cast<char *>("-config"),
                    const_cast<char *>(pathArg.constData()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.constData(), &actions, nullptr, argv, environ);
    QElapsedTimer clock;
    clock.start();
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return result;
    while (clock.elapsed() < 10000 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (accepts(host, port)) {
            result.listen = clock.nsecsElapsed() / 1e6;
            if (store)
                result.store = bench::storeAlone();
            break;
        }
        ::usleep(1000);
    }
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 300 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        ::usleep(10000);
    if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    return result;
}

// Judged on the exact ratio, which is printed to three places so that a
// "1.20" never stands beside "not met".
const char *verdict(double ratio, double limit) { return ratio <= limit ? "met" : "not met"; }

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption runsOption(QStringLiteral("runs"), QStringLiteral("Connections per scenario."),
                                        QStringLiteral("N"), QStringLiteral("5"));
    parser.addOption(runsOption);
    const QCommandLineOption noProxyOption(QStringLiteral("no-desktop-proxy"),
                                           QStringLiteral("The engine leaves the desktop's proxy settings alone."));
    parser.addOption(noProxyOption);
    parser.process(app);
    const int runs = std::max(1, parser.value(runsOption).toInt());
    g_desktopProxy = !parser.isSet(noProxyOption);
    if (g_desktopProxy && qEnvironmentVariable(kSessionVariable) != u"1")
        return runInPrivateSession();
    QLoggingCategory::setFilterRules(QStringLiteral("corvane.*.info=false\ncorvane.*.debug=false"));

    if (g_desktopProxy) {
        // The user's own values, as a desktop has them; this also starts dconf.
        gsettings({QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy"), QStringLiteral("mode"),
                   QStringLiteral("'none'")});
    }
    VpnWorld world;
    const QStringList engineArgs = g_desktopProxy ? QStringList() : QStringList{QStringLiteral("--no-system-proxy")};
    if (const QString problem = world.start(engineArgs); !problem.isEmpty()) {
        fprintf(stderr, "cannot run: %s\n", qPrintable(problem));
        return 1;
    }

    // One device for every client of the run: the account has few slots.
    const QString deviceId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    printf("toggle() to \"vpn_connected\" on loopback, %d runs per scenario, median ms\n", runs);
    printf("desktop proxy: %s\n\n", g_desktopProxy ? "GSettings on dconf, in a private D-Bus session" : "off");
    printf("%-32s %8s %8s %8s %8s %8s %8s %8s %8s\n", "scenario", "total", "fixed", "probe", "ping", "backend",
           "eng.take", "eng.up", "own");
    QList<double> warmTotal, warmAfterPause, warmBackend, warmReady, alone, storeAlone;
    for (Scenario scenario : {Scenario::AutoWarm, Scenario::Pinned, Scenario::AutoCold}) {
        QList<double> total, fixed, probe, ping, backend, take, ready, own, afterPause;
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
            // The yardsticks between connections, so that they meet the same
            // machine as the connections do.
            const Alone a = g_coreConfig.isEmpty() ? Alone() : coreAlone(g_coreConfig, g_desktopProxy);
            if (a.listen >= 0)
                alone << a.listen;
            if (a.listen >= 0 && a.store >= 0)
                storeAlone << a.store;
            total << split->total;
            fixed << split->fixed;
            probe << split->probe;
            ping << split->ping;
            backend << split->backend;
            take << split->engineTake;
            ready << split->engineReady;
            own << split->own;
            afterPause << split->afterPause;
        }
        if (scenario == Scenario::AutoWarm) {
            warmTotal = total;
            warmAfterPause = afterPause;
            warmBackend = backend;
            warmReady = ready;
        }
        printf("%-32s %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f\n", nameOf(scenario), median(total),
               median(fixed), median(probe), median(ping), median(backend), median(take), median(ready), median(own));
    }
    if (!alone.isEmpty()) {
        const double core = median(alone);
        const double yardstick = core + median(warmBackend);
        const double engUp = median(warmReady) / core;
        const double tap = median(warmAfterPause) / yardstick;
        printf("\ncore alone, exec to listening:   %.1f ms (median of %lld, one after each connection)\n", core,
               qlonglong(alone.size()));
        if (!storeAlone.isEmpty())
            printf("dconf storing one change:        %.1f ms (as the core starts listening; a figure of its own)\n",
                   median(storeAlone));
        printf("eng.up / core alone:             %.3f (automatic, latencies known; target <= 1.2: %s)\n", engUp,
               verdict(engUp, 1.2));
        printf("tap to \"vpn_connected\" after the button's pause: %.1f ms (total %.1f less the pause)\n",
               median(warmAfterPause), median(warmTotal));
        printf("that / (core alone + backend):   %.3f (%.1f / %.1f ms; target <= 1.3: %s)\n", tap,
               median(warmAfterPause), yardstick, verdict(tap, 1.3));
    } else {
        printf("\nthe core could not be started by itself\n");
    }
    if (g_desktopProxy) {
        if (!g_proxyFaults.isEmpty()) {
            fprintf(stderr, "\nthe desktop's proxy mode was wrong:\n  %s\n", qPrintable(g_proxyFaults.join(u"\n  ")));
            return 1;
        }
        printf("\ndesktop proxy mode: 'manual' while each of the %d connections was up, 'none' after each\n",
               3 * runs);
    }
    printf("\nfixed: the button's 32 ms pause, plus 250 ms between slices of a latency pass\n"
           "probe: name lookup of the probe host; ping: engine pings without the pauses\n"
           "backend: /config round trip and cache write; eng.take: \"start\" until the engine took it\n"
           "eng.up: from then until the engine reported \"vpn_connected\"; own: the rest, the client's own cost\n");
    return 0;
}
