// The desktop around the window, end to end: the command line against a real
// client and engine, desktop notices through a stand-in notification service
// on the test's private session bus, the support archive after a full
// sign-in, connect and disconnect, and the tray icon (under Xvfb, with a
// stand-in StatusNotifier watcher) whose menu connects and disconnects.

#include "desktop_bus.h"
#include "e2e_fixture.h"

#include <QDBusArgument>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDirIterator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QtTest>

#include <csignal>

using namespace corvane::testing;

namespace {

const QString kDemo = QStringLiteral("demo@corvane.example");
const QString kConnected = QStringLiteral("VPN подключён");
const QString kDropped = QStringLiteral("Соединение прервалось");

struct CliResult {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs `corvane ARGS` as a user of the client with environment `env` would.
CliResult cli(const QProcessEnvironment &env, const QStringList &args, int timeoutMs = 90000)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(binDir() + QStringLiteral("/corvane"), args);
    CliResult r;
    if (!p.waitForStarted(5000))
        return r;
    // The test's own event loop keeps running, so stand-in services answer meanwhile.
    QElapsedTimer t;
    t.start();
    while (p.state() != QProcess::NotRunning && t.elapsed() < timeoutMs)
        QTest::qWait(50);
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(2000);
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    r.err = QString::fromUtf8(p.readAllStandardError()).trimmed();
    return r;
}

QJsonObject statusJson(const QProcessEnvironment &env)
{
    const CliResult r = cli(env, {QStringLiteral("status"), QStringLiteral("--json")});
    if (r.exitCode != 0)
        qWarning() << "status failed:" << r.err;
    return QJsonDocument::fromJson(r.out.toUtf8()).object();
}

// The menu items a tray host would show: label -> id.
void walkLayout(const QDBusArgument &arg, QHash<QString, int> *items)
{
    int id = 0;
    QVariantMap props;
    arg.beginStructure();
    arg >> id >> props;
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        walkLayout(qvariant_cast<QDBusArgument>(child.variant()), items);
    }
    arg.endArray();
    arg.endStructure();
    if (props.contains(QStringLiteral("label")))
        items->insert(props.value(QStringLiteral("label")).toString(), id);
}

} // namespace

class DesktopE2e : public QObject {
    Q_OBJECT

    E2eWorld m_world;
    NotificationStandIn m_notices;

    // The current tunnel core under the engine.
    QList<qint64> corePids()
    {
        QList<qint64> pids;
        const qint64 engine = m_world.engine.process().process()->processId();
        QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            it.next();
            bool ok = false;
            const qint64 pid = it.fileName().toLongLong(&ok);
            if (!ok)
                continue;
            QFile stat(it.filePath() + QStringLiteral("/stat"));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            const QList<QByteArray> fields = stat.readAll().split(')').value(1).trimmed().split(' ');
            if (fields.value(1).toLongLong() == engine)
                pids << pid;
        }
        return pids;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_world.start());
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("no session bus (run through scripts/test)");
        QVERIFY(m_notices.registerOnBus());
    }

    void cleanupTestCase() { m_notices.unregister(); }

    void commandLineNoticesAndDiagnostics()
    {
        const QProcessEnvironment env = m_world.clientEnv(QStringLiteral("cli"));

        // No client yet: the engine alone answers; commands that need a client fail.
        QJsonObject status = statusJson(env);
        QCOMPARE(status.value(QStringLiteral("status")).toString(), QStringLiteral("disconnected"));
        QCOMPARE(status.value(QStringLiteral("engineRunning")).toBool(), true);
        QCOMPARE(status.value(QStringLiteral("clientRunning")).toBool(), false);
        QCOMPARE(cli(env, {QStringLiteral("disconnect")}).exitCode, 1);
        QCOMPARE(cli(env, {QStringLiteral("reboot")}).exitCode, 2);
        const CliResult line = cli(env, {QStringLiteral("status")});
        QCOMPARE(line.exitCode, 0);
        QCOMPARE(line.out, QStringLiteral("disconnected"));

        AutomationClient app;
        QVERIFY(app.start({QStringLiteral("-qwindowgeometry"), QStringLiteral("460x760")}, env));
        const uint clientPid = uint(app.process().process()->processId());
        QVERIFY(m_world.signIn(app, kDemo));
        // Away from the home screen, so the window does not show the facts itself.
        QVERIFY(app.send({{"cmd", "go"}, {"location", "/settings"}}).value("ok").toBool());

        CliResult r = cli(env, {QStringLiteral("connect")});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QVERIFY2(r.out.startsWith(QLatin1String("connected")), qPrintable(r.out));
        QTRY_COMPARE_WITH_TIMEOUT(m_notices.summariesOf(clientPid).count(kConnected), 1, 10000);
        status = statusJson(env);
        QCOMPARE(status.value(QStringLiteral("status")).toString(), QStringLiteral("connected"));
        QCOMPARE(status.value(QStringLiteral("clientRunning")).toBool(), true);
        QVERIFY(!status.value(QStringLiteral("server")).toObject().value(QStringLiteral("city")).toString().isEmpty());
        // A second connect changes nothing and says so.
        r = cli(env, {QStringLiteral("connect")});
        QCOMPARE(r.exitCode, 0);

        // The core dies under the tunnel: one notice of the drop.
        const QList<qint64> cores = corePids();
        QVERIFY(!cores.isEmpty());
        for (qint64 pid : cores)
            ::kill(pid_t(pid), SIGKILL);
        QTRY_COMPARE_WITH_TIMEOUT(m_notices.summariesOf(clientPid).count(kDropped), 1, 15000);
        QTRY_COMPARE_WITH_TIMEOUT(app.state().value("vpn").toObject().value("status").toString(),
                                  QStringLiteral("disconnected"), 10000);

        // Again up, then down by the user: no drop notice for that.
        r = cli(env, {QStringLiteral("connect")});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QTRY_COMPARE_WITH_TIMEOUT(m_notices.summariesOf(clientPid).count(kConnected), 2, 10000);
        r = cli(env, {QStringLiteral("disconnect")});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, QStringLiteral("disconnected"));
        QCOMPARE(statusJson(env).value(QStringLiteral("status")).toString(), QStringLiteral("disconnected"));

        // The support archive holds none of the secrets the run used.
        const QString archive = m_world.path(QStringLiteral("diagnostics.tar.gz"));
        r = cli(env, {QStringLiteral("diagnostics"), archive});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QProcess tar;
        const QString unpacked = m_world.path(QStringLiteral("unpacked"));
        QDir().mkpath(unpacked);
        tar.start(QStringLiteral("tar"), {QStringLiteral("-xzf"), archive, QStringLiteral("-C"), unpacked});
        QVERIFY(tar.waitForFinished(10000));
        QCOMPARE(tar.exitCode(), 0);
        QByteArray all;
        QStringList names;
        for (QDirIterator it(unpacked, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
            QFile f(it.next());
            QVERIFY(f.open(QIODevice::ReadOnly));
            names << it.fileName();
            all += f.readAll();
        }
        // The core's own output goes with its tunnel (it may name the sites
        // visited); the engine's log keeps the lines that explain a failure.
        for (const char *name : {"versions.txt", "engine.json", "settings.json", "preferences.txt", "client.log",
                                 "engine.log"})
            QVERIFY2(names.contains(QLatin1String(name)), name);
        QVERIFY(all.contains("connect"));  // the log is really there

        const QString home = m_world.path(QStringLiteral("client-cli"));
        QSettings prefs(home + QStringLiteral("/config/corvane/preferences.ini"), QSettings::IniFormat);
        const QString deviceId = prefs.value(QStringLiteral("device_id")).toString();
        QVERIFY(!deviceId.isEmpty());
        QProcess secretTool;
        secretTool.start(QStringLiteral("secret-tool"),
                         {QStringLiteral("lookup"), QStringLiteral("server"), env.value(QStringLiteral("CORVANE_KEYRING_SERVICE")),
                          QStringLiteral("user"), QStringLiteral("auth_token")});
        QVERIFY(secretTool.waitForFinished(10000));
        const QByteArray token = secretTool.readAllStandardOutput().trimmed();
        QVERIFY2(token.size() >= 16, "the token is in the keyring");
        QVERIFY2(!all.contains(token), "token");
        QVERIFY2(!all.contains(deviceId.toUtf8()), "device id");
        QVERIFY2(!all.toLower().contains(kDemo.toUtf8()), "e-mail");
        const QRegularExpression uuid(QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"),
                                      QRegularExpression::CaseInsensitiveOption);
        QVERIFY2(!uuid.match(QString::fromUtf8(all)).hasMatch(), qPrintable(uuid.match(QString::fromUtf8(all)).captured()));
        app.stop();
    }

    void trayMenuConnectsAndDisconnects()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            QSKIP("no Xvfb");
        // A display of our own for the client's tray icon.
        int display = 0;
        ServiceProcess server;
        for (int n = 90 + int(QCoreApplication::applicationPid() % 40); n < 200 && !display; ++n) {
            if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) || QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
                continue;
            auto *p = new QProcess(this);
            p->start(xvfb, {QStringLiteral(":%1").arg(n), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                            QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("800x600x24")});
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n))
                                         || p->state() == QProcess::NotRunning, 10000);
            if (p->state() == QProcess::Running) {
                display = n;
                connect(this, &QObject::destroyed, p, [p] { p->terminate(); p->waitForFinished(3000); });
                m_xvfb = p;
            }
        }
        QVERIFY(display);
        WatcherStandIn watcher;
        QVERIFY(watcher.registerOnBus());
        auto cleanup = qScopeGuard([&] {
            watcher.unregister();
            if (m_xvfb) {
                m_xvfb->terminate();
                m_xvfb->waitForFinished(3000);
            }
        });

        QProcessEnvironment env = m_world.clientEnv(QStringLiteral("tray"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(display));
        env.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
        AutomationClient app;
        QVERIFY(app.start({QStringLiteral("-qwindowgeometry"), QStringLiteral("460x760")}, env));
        const uint clientPid = uint(app.process().process()->processId());
        QTRY_VERIFY_WITH_TIMEOUT(watcher.pids.contains(clientPid), 15000);
        const QString item = watcher.senders.at(watcher.pids.indexOf(clientPid));

        const QString email = QStringLiteral("tray@corvane.example");
        m_world.call("POST", QStringLiteral("/dev/accounts"), {{QStringLiteral("email"), email}});
        QVERIFY(m_world.signIn(app, email));

        QDBusInterface sni(item, QStringLiteral("/StatusNotifierItem"), QStringLiteral("org.kde.StatusNotifierItem"));
        const QString menuPath = qvariant_cast<QDBusObjectPath>(sni.property("Menu")).path();
        QVERIFY2(!menuPath.isEmpty(), "the item names its menu");
        QDBusInterface menu(item, menuPath, QStringLiteral("com.canonical.dbusmenu"));
        auto items = [&menu] {
            QHash<QString, int> out;
            const QDBusMessage reply = menu.call(QStringLiteral("GetLayout"), 0, -1, QStringList());
            if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 2)
                walkLayout(qvariant_cast<QDBusArgument>(reply.arguments().at(1)), &out);
            return out;
        };
        auto click = [&menu](int id) {
            menu.call(QStringLiteral("AboutToShow"), 0);
            return menu.call(QStringLiteral("Event"), id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u)
                       .type()
                   == QDBusMessage::ReplyMessage;
        };
        QHash<QString, int> labels = items();
        for (const char *text : {"Подключить", "Открыть Corvane", "Запускать при входе в систему",
                                 "Подключаться при запуске", "Сохранить диагностику…", "Выход"})
            QVERIFY2(labels.contains(QString::fromUtf8(text)), text);
        QVERIFY(labels.contains(QStringLiteral("Соединение не защищено")));

        QVERIFY(click(labels.value(QStringLiteral("Подключить"))));
        QTRY_COMPARE_WITH_TIMEOUT(app.state().value("vpn").toObject().value("status").toString(),
                                  QStringLiteral("connected"), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(items().contains(QStringLiteral("Отключить")), 5000);
        QVERIFY(click(items().value(QStringLiteral("Отключить"))));
        QTRY_COMPARE_WITH_TIMEOUT(app.state().value("vpn").toObject().value("status").toString(),
                                  QStringLiteral("disconnected"), 20000);
        QVERIFY(!m_notices.summariesOf(clientPid).contains(kDropped));

        // The autostart entry comes and goes with its check item.
        const QString entry = m_world.path(QStringLiteral("client-tray/config/autostart/corvane.desktop"));
        QVERIFY(click(labels.value(QStringLiteral("Запускать при входе в систему"))));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(entry), 5000);
        QFile f(entry);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll().contains(" --minimized\n"));
        QVERIFY(click(labels.value(QStringLiteral("Запускать при входе в систему"))));
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(entry), 5000);
        app.stop();
    }

    // Every route's interactive controls carry a name and a role for screen readers.
    void everyControlIsNamed()
    {
        AutomationClient app;
        QVERIFY(app.start({QStringLiteral("-qwindowgeometry"), QStringLiteral("460x760")},
                          m_world.clientEnv(QStringLiteral("a11y"))));
        QStringList unnamed;
        auto check = [&app, &unnamed](const QString &route) {
            const QJsonObject reply = app.send({{"cmd", "a11y"}});
            if (!reply.value("ok").toBool()) {
                unnamed << route + QStringLiteral(": a11y failed");
                return 0;
            }
            const QJsonArray items = reply.value("value").toArray();
            for (const QJsonValue &v : items) {
                const QJsonObject o = v.toObject();
                if (o.value("name").toString().isEmpty() || o.value("role").toString().isEmpty())
                    unnamed << route + QStringLiteral(": ") + QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
            }
            return int(items.size());
        };
        QVERIFY(app.waitLocation(QStringLiteral("/login"), 20000));
        QVERIFY(app.waitText(QStringLiteral("Получить код")));
        QVERIFY(check(QStringLiteral("/login")) > 0);
        QVERIFY(m_world.signIn(app, QStringLiteral("a11y@corvane.example")));
        for (const QString &route : {QStringLiteral("/"), QStringLiteral("/locations"), QStringLiteral("/devices"),
                                     QStringLiteral("/settings"), QStringLiteral("/support"),
                                     QStringLiteral("/bind-email"), QStringLiteral("/bind-telegram")}) {
            QVERIFY(app.send({{"cmd", "go"}, {"location", route}}).value("ok").toBool());
            QVERIFY2(app.waitLocation(route, 10000), qPrintable(route));
            QTest::qWait(400);  // the page's fade-in and first data
            QVERIFY2(check(route) > 0, qPrintable(route));
        }
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QLatin1Char('\n'))));
        app.stop();
    }

private:
    QPointer<QProcess> m_xvfb;
};

QTEST_GUILESS_MAIN(DesktopE2e)
#include "test_desktop_e2e.moc"
