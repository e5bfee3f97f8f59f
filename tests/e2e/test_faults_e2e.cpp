// Faults around the tunnel, end to end: the real client through its
// automation port, the real engine and the development service. One table:
// each fault, and what the user sees within the time it must take.

#include "e2e_fixture.h"

#include <QTcpServer>
#include <QtTest>

#include <csignal>

using namespace corvane::testing;

namespace {

const QString kDemo = QStringLiteral("demo@corvane.example");
const QString kEngineStopped = QStringLiteral("Служба туннеля остановилась");
const QString kSwitched = QStringLiteral("Переключились на ");
// Given to the client through its environment and also used for the time limit of the "server
// taken down" row: 3 * 2000 + 5000 = 11000 ms.
constexpr int kHealthIntervalMs = 2000;
// A core that never opens its inbound: the tunnel stays "connecting".
const QString kSilentCore = QStringLiteral("sh -c 'sleep 60; : \"$0\"' {config}");

// PIDs of live processes whose command line mentions text.
QList<qint64> processesMentioning(const QString &text)
{
    QList<qint64> pids;
    // The kernel gives the command line as raw bytes with a NUL between arguments, so the text is
    // searched as bytes and has to lie within one argument.
    const QByteArray needle = QFile::encodeName(text);
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        // Entries of /proc that are not processes, such as "meminfo", fail the conversion and are
        // skipped through ok.
        const qint64 pid = entry.toLongLong(&ok);
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        // A process may end between the listing and this open; the open then fails and the entry
        // is passed over. A zombie has an empty command line and does not match either.
        if (ok && cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(needle))
            pids << pid;
    }
    return pids;
}

} // namespace

// Each row of faults_data() runs through faults() in four steps: set the scene, cause the fault,
// wait for the expected state, check the side effects. The rows share one service and one engine,
// so cleanup() has to undo what a row did to them before the next one starts.
class FaultsE2e : public QObject {
    Q_OBJECT

    E2eWorld m_world;
    // Everything read from the service's stderr so far, over all rows. Counts taken from it are
    // running totals, so they mean something only when compared with an earlier count.
    QByteArray m_devLog;
    // A member rather than a local of faults(), because a failed QVERIFY returns from there at
    // once and cleanup() still needs the client.
    std::unique_ptr<AutomationClient> m_app;

    // This path appears in the command line of a running core, which is how the tests find core
    // processes without asking the engine.
    QString coreConfigPath() const
    {
        return QFileInfo(m_world.engine.socket()).absolutePath() + QStringLiteral("/engine.core.json");
    }
    bool engineRunning()
    {
        QProcess *p = m_world.engine.process().process();
        return p && p->state() == QProcess::Running;
    }
    // Starts the engine on the same socket path as before, so a client set up for it and
    // coreConfigPath() both stay valid.
    bool restartEngine(const QStringList &args = {})
    {
        const QString socket = m_world.engine.socket();
        m_world.engine.stop();
        return m_world.engine.start(socket, args);
    }
    void signalEngine(int sig)
    {
        QProcess *p = m_world.engine.process().process();
        ::kill(pid_t(p->processId()), sig);
        // Lets QProcess notice the exit, so that engineRunning() is right afterwards. When the
        // clock is already running, this wait counts towards the row's time.
        p->waitForFinished(5000);
    }
    // Configurations handed out by the development service so far.
    int requests(const QByteArray &line)
    {
        QTest::qWait(300);  // the service's last log lines reach this process
        // Reading empties the process's buffer, so the new output is appended and the whole log is
        // counted again.
        m_devLog += m_world.devserver.process().process()->readAllStandardError();
        return int(m_devLog.count(line));
    }
    int configRequests() { return requests("GET /api/config"); }
    int serverListRequests() { return requests("GET /api/servers"); }

    // A client that cannot start an engine of its own (the test decides when
    // an engine runs), checking its tunnel's health every two seconds.
    QProcessEnvironment clientEnv()
    {
        QProcessEnvironment env = m_world.clientEnv(QStringLiteral("faults"));
        env.insert(QStringLiteral("CORVANE_ENGINE_PROGRAM"), m_world.path(QStringLiteral("no-engine-here")));
        env.insert(QStringLiteral("CORVANE_HEALTH_INTERVAL_MS"), QString::number(kHealthIntervalMs));
        return env;
    }
    // Leaves the client on the home screen with no tunnel, the state from which the rows set their
    // scene.
    bool startClient(AutomationClient &app)
    {
        if (!app.start({QStringLiteral("-qwindowgeometry"), QStringLiteral("460x760")}, clientEnv()))
            return false;
        // Signed in once; later starts restore the session.
        if (!QTest::qWaitFor([&app] { const QString l = app.location(); return l == "/" || l == "/login"; }, 20000))
            return false;
        if (app.location() == QLatin1String("/login") && !m_world.signIn(app, kDemo))
            return false;
        return app.waitLocation(QStringLiteral("/"), 20000) && app.waitText(QStringLiteral("DISCONNECTED"), 20000);
    }

    // Asks the client for its state anew on each call. A missing field gives an empty object or
    // string, which matches no expected status.
    static QJsonObject vpn(AutomationClient &app) { return app.state().value(QStringLiteral("vpn")).toObject(); }
    static QString status(AutomationClient &app) { return vpn(app).value(QStringLiteral("status")).toString(); }

    // The same button connects and disconnects, so this may be called only while there is no
    // tunnel.
    bool connectNow(AutomationClient &app)
    {
        return app.clickName(QStringLiteral("connectButton")) && app.waitText(QStringLiteral("CONNECTED"), 30000);
    }

    // Back to a plain state after every row, passed or failed: the default
    // engine running, no tunnel, no core, no client.
    void cleanUp(AutomationClient &app)
    {
        if (QTest::currentTestFailed() && app.process().process()) {
            qWarning().noquote() << "client log:\n" << app.process().process()->readAllStandardError().right(6000);
            qWarning().noquote() << "service log:\n" << m_devLog.right(3000);
        }
        // A row may have killed the engine or started it with the silent core; in both cases a
        // default engine replaces it. The running check comes first because it also covers a null
        // process.
        if (!engineRunning() || m_world.engine.process().process()->arguments().contains(QStringLiteral("--core-command")))
            QVERIFY(restartEngine());
        QTest::qWait(500);  // a tunnel taken over shows up first
        if (status(app) == QLatin1String("connected")) {
            QVERIFY(app.clickName(QStringLiteral("connectButton")));
            QVERIFY(app.waitText(QStringLiteral("DISCONNECTED"), 15000));
        }
        // A core outlives an engine killed by SIGKILL, so leftovers are ended here by PID.
        for (qint64 pid : processesMentioning(coreConfigPath()))
            ::kill(pid_t(pid), SIGKILL);
        app.stop();
        // The "offline" row asks for 100 dropped answers; a count of 0 keeps the rest from
        // reaching the next row.
        m_world.call("POST", QStringLiteral("/dev/fail"), {{"path", "/api/config"}, {"count", 0}});
    }

private slots:
    // The request log is what configRequests() and serverListRequests() count, so the service has
    // to be started with it.
    void initTestCase()
    {
        QVERIFY2(m_world.start({QStringLiteral("--log-requests")}), "the development service or the engine did not start");
    }

    // Qt Test runs this after each row, also after a failed one. There is no client yet if the row
    // failed while restarting the engine.
    void cleanup()
    {
        if (m_app)
            cleanUp(*m_app);
        m_app.reset();
    }

    void faults_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("status");  // what the state says afterwards
        QTest::addColumn<QString>("shown");   // a text on the home screen, or ""
        QTest::addColumn<QString>("error");   // part of the state's error, or ""
        // Limit counted from the last start of the clock in faults(), which some rows restart
        // after their preparation.
        QTest::addColumn<int>("withinMs");

        QTest::newRow("engine SIGTERM while connected") << "sigterm" << "disconnected" << "DISCONNECTED" << "" << 2000;
        QTest::newRow("engine SIGKILL while connected") << "sigkill" << "disconnected" << kEngineStopped << kEngineStopped
                                                        << 1000;
        QTest::newRow("engine SIGKILL while connecting")
            << "sigkill connecting" << "disconnected" << "DISCONNECTED" << "PlatformException: ENGINE_DISCONNECTED" << 1000;
        QTest::newRow("engine started again, core still running")
            << "reattach" << "connected" << "CONNECTED" << "" << 5000;
        QTest::newRow("core process killed") << "core killed" << "disconnected" << "DISCONNECTED" << "signal 9" << 2000;
        QTest::newRow("server taken down") << "server down" << "connected" << "CONNECTED" << ""
                                             << 3 * kHealthIntervalMs + 5000;
        QTest::newRow("backend down, cached configuration") << "offline" << "connected" << "CONNECTED" << "" << 15000;
        QTest::newRow("client killed and restarted") << "client killed" << "connected" << "CONNECTED" << "" << 5000;
        // "PORT" is a placeholder: faults() puts the real port number in its place, as that is
        // known only at run time.
        QTest::newRow("inbound port taken") << "port taken" << "disconnected" << "DISCONNECTED" << "PORT" << 5000;
    }

    void faults()
    {
        QFETCH(QString, fault);
        QFETCH(QString, status);
        QFETCH(QString, shown);
        QFETCH(QString, error);
        QFETCH(int, withinMs);

        // Done before the client starts, so that it meets this engine from the beginning. The
        // ready timeout of 60 s keeps the engine waiting for the core far longer than the row
        // lasts.
        if (fault == "sigkill connecting")
            QVERIFY(restartEngine({QStringLiteral("--core-command"), kSilentCore, QStringLiteral("--ready-timeout"),
                                   QStringLiteral("60000")}));
        m_app = std::make_unique<AutomationClient>();
        AutomationClient &app = *m_app;
        QVERIFY(startClient(app));
        // Declared at function level so that the port stays taken until the row's last check; it
        // is freed on return, before cleanup().
        QTcpServer squatter;
        QString server;
        int configs = 0;
        bool sawNotice = false;

        // Set the scene.
        if (fault == "sigkill connecting") {
            QVERIFY(app.clickName(QStringLiteral("connectButton")));
            // The engine took the configuration and runs the (silent) core.
            QTRY_VERIFY_WITH_TIMEOUT(!processesMentioning(coreConfigPath()).isEmpty(), 15000);
            QTest::qWait(200);  // the answer to "start" reaches the client
            // The fetched column "status" hides the method of that name, hence the "this->".
            QCOMPARE(this->status(app), QString("connecting"));
        } else if (fault == "offline") {
            // One normal connection gives the client a configuration to keep; it is then closed,
            // so that the fault step can connect again without the backend.
            QVERIFY(connectNow(app));
            server = vpn(app).value("server").toString();
            QVERIFY(app.clickName(QStringLiteral("connectButton")));
            QVERIFY(app.waitText(QStringLiteral("DISCONNECTED"), 15000));
        } else if (fault == "port taken") {
            QVERIFY(squatter.listen(QHostAddress::LocalHost, quint16(m_world.socksPort())));
            error = QString::number(m_world.socksPort());
        } else {
            if (fault == "server down") {
                // The controller switches among the servers it knows: the
                // list the locations tab loaded.
                const int lists = serverListRequests();
                app.send({{"cmd", "go"}, {"location", "/locations"}});
                QVERIFY(app.waitLocation(QStringLiteral("/locations")));
                QTRY_VERIFY_WITH_TIMEOUT(serverListRequests() > lists, 10000);
                app.send({{"cmd", "go"}, {"location", "/"}});
                QVERIFY(app.waitLocation(QStringLiteral("/")));
                QVERIFY(app.waitText(QStringLiteral("DISCONNECTED")));
            }
            QVERIFY(connectNow(app));
            server = vpn(app).value("server").toString();
        }
        // Taken after the scene is set, so the requests of the first connection are included and a
        // later difference can only come from the fault. The 300 ms wait inside it falls before
        // the clock starts.
        configs = configRequests();

        // The fault.
        QElapsedTimer clock;
        clock.start();
        if (fault == "sigterm") {
            signalEngine(SIGTERM);
        } else if (fault == "sigkill" || fault == "sigkill connecting") {
            signalEngine(SIGKILL);
        } else if (fault == "reattach") {
            signalEngine(SIGKILL);
            // Seeing the notice first proves that the client noticed the loss; otherwise the old
            // "connected" state could pass for a successful reattachment.
            QVERIFY(app.waitText(kEngineStopped, 2000));
            QVERIFY(!processesMentioning(coreConfigPath()).isEmpty());  // the tunnel itself is still up
            // Only the time from the new engine's start counts, not the kill and the wait for the
            // notice.
            clock.start();
            QVERIFY(m_world.engine.start(m_world.engine.socket()));
        } else if (fault == "core killed") {
            // Exactly one match is required, so that the signal goes to the core of this tunnel
            // and not to a leftover of another row.
            const QList<qint64> cores = processesMentioning(coreConfigPath());
            QCOMPARE(cores.size(), 1);
            ::kill(pid_t(cores.first()), SIGKILL);
        } else if (fault == "server down") {
            m_world.call("POST", QStringLiteral("/dev/servers/%1/down").arg(server));
        } else if (fault == "offline") {
            // Dropping many answers rather than one keeps the backend unreachable if the client
            // tries again.
            m_world.call("POST", QStringLiteral("/dev/fail"), {{"path", "/api/config"}, {"drop", true}, {"count", 100}});
            QVERIFY(app.clickName(QStringLiteral("connectButton")));
        } else if (fault == "client killed") {
            app.process().process()->kill();
            app.process().process()->waitForFinished(5000);
            app.stop();
            QVERIFY(app.start({QStringLiteral("-qwindowgeometry"), QStringLiteral("460x760")}, clientEnv()));
            QVERIFY(app.waitLocation(QStringLiteral("/"), 20000));
            // The launch of the new client is left out; the limit covers the time from its home
            // screen to the "connected" state.
            clock.start();
        } else if (fault == "port taken") {
            QVERIFY(app.clickName(QStringLiteral("connectButton")));
        }

        // What the user sees, in time.
        const bool settled = QTest::qWaitFor([&] {
            // The notice may come and go while the tunnel is still switching, so each poll looks
            // for it and remembers a sighting.
            if (fault == "server down") {
                for (const QString &t : app.texts())
                    sawNotice = sawNotice || t.startsWith(kSwitched);
            }
            const QJsonObject v = vpn(app);
            // In the "server down" row the status may read "connected" before anything has
            // happened, so a changed server is required as well.
            const bool moved = fault != "server down" || v.value("server").toString() != server;
            // The error text matters where the status alone proves nothing: with the port taken,
            // the client is "disconnected" before the click too, and only the port number in the
            // error shows that the attempt failed.
            return v.value("status").toString() == status && moved
                && (error.isEmpty() || v.value("error").toString().contains(error));
        }, withinMs + 500);
        const qint64 took = clock.elapsed();
        QVERIFY2(settled, qPrintable(QString::fromUtf8(QJsonDocument(vpn(app)).toJson(QJsonDocument::Compact))));
        // The automation round trips add to the measured time.
        QVERIFY2(took <= withinMs + 500, qPrintable(QString::number(took)));
        if (!shown.isEmpty())
            QVERIFY2(app.waitText(shown, 2000), qPrintable(app.texts().join('|')));
        // The notice belongs to an engine that died; a SIGTERM, a killed core or a taken port must
        // not bring it up.
        if (status == QLatin1String("disconnected") && fault != "sigkill" && fault != "sigkill connecting")
            QVERIFY(!app.texts().contains(kEngineStopped));

        // What must not have happened on the way.
        if (fault == "reattach" || fault == "client killed") {
            // The same server and no further configuration request show that the running tunnel
            // was taken over, not built anew.
            QCOMPARE(vpn(app).value("server").toString(), server);
            QCOMPARE(configRequests(), configs);
        }
        // The server matches the one from the first connection, as expected when the kept
        // configuration is used.
        if (fault == "offline")
            QCOMPARE(vpn(app).value("server").toString(), server);
        if (fault == "server down") {
            // The notice fades in once the new tunnel is up.
            QVERIFY(QTest::qWaitFor([&] {
                // Goes on with the flag from the first wait, so a notice already seen there passes
                // at once.
                for (const QString &t : app.texts())
                    sawNotice = sawNotice || t.startsWith(kSwitched);
                return sawNotice;
            }, 3000));
            // Later rows use the same service, so the server is put back.
            m_world.call("POST", QStringLiteral("/dev/servers/%1/up").arg(server));
        }
        // A failed start must leave no core process behind.
        if (fault == "port taken")
            QVERIFY(processesMentioning(coreConfigPath()).isEmpty());
    }
};

// The test itself needs no GUI, since the windows belong to the client process; a core application
// is enough for the waits and the process handling.
QTEST_GUILESS_MAIN(FaultsE2e)
#include "test_faults_e2e.moc"
