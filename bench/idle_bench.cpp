// What the client costs while nothing happens: the processor time of the real
// client (signed in, driven through its automation port, against the
// development service and a private engine) in its resting states, next to a
// bare window (bench_bare_window) of the same size on the same platform.
// Prints the ratios; asserts nothing.

#include "e2e_fixture.h"

#include <QFile>
#include <QThread>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <unistd.h>
#include <vector>

using namespace corvane::testing;

namespace {

const QString kEmail = QStringLiteral("demo@corvane.example");

// User plus system processor time of a process so far, in milliseconds.
double cpuMs(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // Fields after the command name (which may hold spaces) start at ") ".
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const double ticks = fields.at(11).toDouble() + fields.at(12).toDouble(); // utime, stime
    return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// Processor milliseconds a second, over `seconds` of real time. What is
// measured goes to stderr first, for a profiler to attach to.
double costPerSecond(qint64 pid, int seconds, const char *what = "")
{
    std::fprintf(stderr, "measuring %s, pid %lld\n", what, static_cast<long long>(pid));
    std::fflush(stderr);
    QThread::msleep(1000); // what the last action set going settles first
    QElapsedTimer wall;
    const double before = cpuMs(pid);
    wall.start();
    QThread::msleep(static_cast<unsigned long>(seconds) * 1000);
    const double after = cpuMs(pid);
    return (after - before) * 1000.0 / double(wall.elapsed());
}


} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int seconds = 10;
    const QStringList args = app.arguments();
    const int at = int(args.indexOf(QStringLiteral("--seconds")));
    if (at > 0 && at + 1 < args.size())
        seconds = std::max(1, args.at(at + 1).toInt());
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM", QStringLiteral("offscreen"));
    // --geometry WxH: the client's window size; --shots DIR: pictures of the
    // home screen in both states, to compare looks before and after a change.
    QString geometry = QStringLiteral("460x760");
    if (const int g = int(args.indexOf(QStringLiteral("--geometry"))); g > 0 && g + 1 < args.size())
        geometry = args.at(g + 1);
    QString shots;
    if (const int d = int(args.indexOf(QStringLiteral("--shots"))); d > 0 && d + 1 < args.size())
        shots = QDir(args.at(d + 1)).absolutePath();
    auto shoot = [&](AutomationClient &c, const QString &state) {
        if (!shots.isEmpty())
            c.screenshot(QStringLiteral("%1/home-%2-%3.png").arg(shots, state, geometry));
    };

    // The bare window still, and drawing five frames a second (as often as
    // the connected home screen's dot steps).
    auto bareCost = [&](int redraws) {
        ServiceProcess bare;
        QProcessEnvironment bareEnv = QProcessEnvironment::systemEnvironment();
        bareEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        if (bare.start(QCoreApplication::applicationDirPath() + QStringLiteral("/bench_bare_window"),
                       {QStringLiteral("-qwindowgeometry"), geometry, QStringLiteral("--redraws"), QString::number(redraws)},
                       QStringLiteral("^bare window (ready)"), 20000, bareEnv)
                .isEmpty())
            return -1.0;
        return costPerSecond(bare.process()->processId(), seconds);
    };
    const double bareStill = bareCost(0);
    const double bareFive = bareCost(5);
    if (bareStill < 0 || bareFive < 0) {
        std::fprintf(stderr, "bench_idle: the bare window did not start\n");
        return 1;
    }

    E2eWorld world;
    if (!world.start()) {
        std::fprintf(stderr, "bench_idle: the development service or the engine did not start\n");
        return 1;
    }
    AutomationClient client;
    QProcessEnvironment env = world.clientEnv(QStringLiteral("idle"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    if (!client.start({QStringLiteral("-qwindowgeometry"), geometry}, env) || !world.signIn(client, kEmail)) {
        std::fprintf(stderr, "bench_idle: the client did not sign in (needs a D-Bus session with an unlocked keyring); "
                             "it shows %s: %s\n",
                     qPrintable(client.location()), qPrintable(client.texts().join(QLatin1Char('|'))));
        for (const QString &line : client.process().output())
            std::fprintf(stderr, "client: %s\n", qPrintable(line));
        return 1;
    }
    const qint64 pid = client.process().process()->processId();

    struct Row {
        QString state;
        double cost;
    };
    std::vector<Row> rows;
    rows.push_back({QStringLiteral("bare window, still"), bareStill});
    rows.push_back({QStringLiteral("bare window, 5 frames/s"), bareFive});
    rows.push_back({QStringLiteral("home, disconnected"), costPerSecond(pid, seconds, "home disconnected")});
    shoot(client, QStringLiteral("disconnected"));

    client.clickName(QStringLiteral("connectButton"));
    if (!client.waitText(QStringLiteral("CONNECTED"), 30000)) {
        std::fprintf(stderr, "bench_idle: the tunnel did not come up\n");
        return 1;
    }
    rows.push_back({QStringLiteral("home, connected"), costPerSecond(pid, seconds, "home connected")});
    shoot(client, QStringLiteral("connected"));

    client.click(QStringLiteral("Локации"));
    client.waitLocation(QStringLiteral("/locations"));
    rows.push_back({QStringLiteral("locations, connected"), costPerSecond(pid, seconds)});

    client.click(QStringLiteral("Настройки"));
    client.waitLocation(QStringLiteral("/settings"));
    rows.push_back({QStringLiteral("settings, connected"), costPerSecond(pid, seconds)});

    std::printf("platform %s, window %s, %d s a state\n", qPrintable(platform), qPrintable(geometry), seconds);
    std::printf("%-26s %10s %14s\n", "state", "cpu ms/s", "x bare 5 f/s");
    for (const Row &row : rows)
        std::printf("%-26s %10.2f %14.2f\n", qPrintable(row.state), row.cost, bareFive > 0 ? row.cost / bareFive : 0.0);
    client.stop();
    return 0;
}
