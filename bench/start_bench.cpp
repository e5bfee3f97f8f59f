// How fast the client shows its first frame and how much memory it keeps at
// rest, next to the bare window (bench_bare_window: one dark window with one
// line of text, loaded by a QML engine, linking Qt Quick only) started the
// same way, with the same arguments and environment, in the same run.
// Prints medians and ratios; asserts nothing.
//
//   bench_start [--runs N] [--rest S] [--shots DIR]
//
// First frame: from the moment the process is started until the scene graph
// reports its first rendered frame (the "qt.scenegraph.time.renderloop" log,
// the same for both programs). Memory: the resident set after S seconds at
// rest; the client rests on its home screen, signed in against the
// development service and a private engine. Needs what bench_idle needs: a
// D-Bus session with an unlocked keyring.
//
// --shots DIR saves pictures of the screens at rest (sign-in, the four tabs,
// support) first, to compare looks before and after a change.

#include "e2e_fixture.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace corvane::testing;

namespace {

const QString kEmail = QStringLiteral("demo@corvane.example");

// The resident set of a process, in megabytes.
double rssMb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').constFirst().toDouble() / 1024.0;
    }
    return -1;
}

struct Sample {
    double firstFrameMs = -1;
    double rssMb = -1;
};

// Starts `program` with `args`, waits for its first frame and, when
// `restSeconds` is above 0, for that long at rest before taking its resident
// set. The process ends afterwards.
Sample sample(const QString &program, const QStringList &args, QProcessEnvironment env, int restSeconds)
{
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qt.scenegraph.time.renderloop.debug=true"));
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setReadChannel(QProcess::StandardError);
    Sample out;
    QElapsedTimer clock;
    clock.start();
    process.start(program, args);
    QByteArray pending;
    while (out.firstFrameMs < 0 && clock.elapsed() < 30000 && process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(50);
        pending += process.readAllStandardError();
        if (pending.contains("rendered"))
            out.firstFrameMs = clock.nsecsElapsed() / 1e6;
    }
    if (out.firstFrameMs >= 0 && restSeconds > 0) {
        QThread::sleep(static_cast<unsigned long>(restSeconds));
        out.rssMb = rssMb(process.processId());
    }
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(2000);
    }
    return out;
}

double median(std::vector<double> v)
{
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int runs = 10;
    int rest = 5;
    const QStringList args = app.arguments();
    if (const int at = int(args.indexOf(QStringLiteral("--runs"))); at > 0 && at + 1 < args.size())
        runs = std::max(1, args.at(at + 1).toInt());
    if (const int at = int(args.indexOf(QStringLiteral("--rest"))); at > 0 && at + 1 < args.size())
        rest = std::max(1, args.at(at + 1).toInt());
    QString shots;
    if (const int at = int(args.indexOf(QStringLiteral("--shots"))); at > 0 && at + 1 < args.size())
        shots = QDir(args.at(at + 1)).absolutePath();
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM", QStringLiteral("offscreen"));

    // A signed-in installation, so that each later start restores its
    // session and comes to rest on the home screen.
    E2eWorld world;
    if (!world.start()) {
        std::fprintf(stderr, "bench_start: the development service or the engine did not start\n");
        return 1;
    }
    QProcessEnvironment clientEnv = world.clientEnv(QStringLiteral("start"));
    clientEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    const QStringList clientArgs{QStringLiteral("-qwindowgeometry"), QStringLiteral("460x760")};
    {
        AutomationClient client;
        if (!shots.isEmpty() && client.start(clientArgs, clientEnv) && client.waitLocation(QStringLiteral("/login"), 20000)) {
            QThread::msleep(1000);
            client.screenshot(shots + QStringLiteral("/login.png"));
            client.stop();
        }
        if (!client.start(clientArgs, clientEnv) || !world.signIn(client, kEmail)) {
            std::fprintf(stderr, "bench_start: the client did not sign in (needs a D-Bus session with an unlocked "
                                 "keyring)\n");
            return 1;
        }
        client.stop();
    }
    {
        // Restarted, it comes back to the home screen by itself.
        AutomationClient client;
        if (!client.start(clientArgs, clientEnv) || !client.waitLocation(QStringLiteral("/"), 20000)) {
            std::fprintf(stderr, "bench_start: the restarted client did not come back to the home screen\n");
            return 1;
        }
        if (!shots.isEmpty()) {
            for (const char *location : {"/", "/locations", "/devices", "/settings", "/support"}) {
                client.send({{"cmd", "go"}, {"location", QString::fromLatin1(location)}});
                client.waitLocation(QString::fromLatin1(location), 10000);
                QThread::msleep(1500);
                const QString name = QString::fromLatin1(location).mid(1);
                client.screenshot(QStringLiteral("%1/%2.png").arg(shots, name.isEmpty() ? QStringLiteral("home") : name));
            }
        }
        client.stop();
    }

    const QString bare = QCoreApplication::applicationDirPath() + QStringLiteral("/bench_bare_window");
    const QString corvane = binDir() + QStringLiteral("/corvane");

    // Turn about, so that a busy moment of the machine hits both alike.
    std::vector<double> bareFrame, clientFrame, bareRss, clientRss;
    for (int i = 0; i < runs; ++i) {
        bareFrame.push_back(sample(bare, clientArgs, clientEnv, 0).firstFrameMs);
        clientFrame.push_back(sample(corvane, clientArgs, clientEnv, 0).firstFrameMs);
    }
    for (int i = 0; i < 3; ++i) {
        bareRss.push_back(sample(bare, clientArgs, clientEnv, rest).rssMb);
        clientRss.push_back(sample(corvane, clientArgs, clientEnv, rest).rssMb);
    }

    const double bf = median(bareFrame), cf = median(clientFrame), br = median(bareRss), cr = median(clientRss);
    if (bf < 0 || cf < 0 || br < 0 || cr < 0) {
        std::fprintf(stderr, "bench_start: a program showed no frame\n");
        return 1;
    }
    std::printf("platform %s; first frame: median of %d starts; memory: median of 3, after %d s at rest\n",
                qPrintable(platform), runs, rest);
    std::printf("%-24s %12s %12s %8s\n", "", "bare window", "client", "ratio");
    std::printf("%-24s %12.1f %12.1f %8.2f\n", "first frame, ms", bf, cf, cf / bf);
    std::printf("%-24s %12.1f %12.1f %8.2f\n", "resident memory, MB", br, cr, cr / br);
    return 0;
}
