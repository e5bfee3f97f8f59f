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
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>

using namespace corvane::testing;

namespace {

const QString kDemo = QStringLiteral("demo@corvane.example");
const QString kConnected = QStringLiteral("VPN подключён");
const QString kDropped = QStringLiteral("Соединение прервалось");

// Where the development service's seeded servers are, as its list names them.
const QHash<QString, QString> kSeededPlaces{
    {"de-fra-1", "Франкфурт, Германия"}, {"nl-ams-1", "Амстердам, Нидерланды"}, {"fi-hel-1", "Хельсинки, Финляндия"},
    {"us-nyc-1", "Нью-Йорк, США"},       {"gb-lon-1", "Лондон, Великобритания"}, {"pl-waw-1", "Варшава, Польша"},
    {"tr-ist-1", "Стамбул, Турция"},     {"kz-ala-1", "Алматы, Казахстан"},      {"yt-de-1", "Франкфурт, Германия"},
    {"ru-msk-1", "Москва, Россия"},      {"nl-ams-h2", "Амстердам, Нидерланды"}};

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

// One Tab stop as the automation server reports it.
struct Stop {
    QString name;
    QRect rect;      // on the page, scrolling undone
    QRect viewport;  // where its scrolling area shows; null when it does not scroll
    bool shown = false;
    bool operator==(const Stop &o) const { return name == o.name && rect == o.rect; }
    QString describe() const
    {
        return QStringLiteral("\"%1\"@%2,%3").arg(name).arg(rect.x()).arg(rect.y());
    }
};

Stop stopFrom(const QJsonObject &o)
{
    const QJsonArray r = o.value(QStringLiteral("rect")).toArray();
    const QJsonArray v = o.value(QStringLiteral("viewport")).toArray();
    return {o.value(QStringLiteral("name")).toString(), QRect(r.at(0).toInt(), r.at(1).toInt(), r.at(2).toInt(), r.at(3).toInt()),
            v.isEmpty() ? QRect() : QRect(v.at(0).toInt(), v.at(1).toInt(), v.at(2).toInt(), v.at(3).toInt()),
            o.value(QStringLiteral("shown")).toBool()};
}

// Reading order: rows top to bottom, left to right within a row. Two stops
// share a row when they overlap vertically by half the smaller one.
bool readsBefore(const QRect &a, const QRect &b)
{
    const int overlap = std::min(a.bottom(), b.bottom()) - std::max(a.top(), b.top());
    if (overlap * 2 >= std::min(a.height(), b.height()))
        return a.x() <= b.x() + 2;
    return a.center().y() < b.center().y();
}

// Stops that scroll together compare where they sit on their page; a stop
// against one that does not scroll with it compares by the scrolling area
// that holds it (a fixed tab bar comes after the whole scrolled page).
bool stopReadsBefore(const Stop &a, const Stop &b)
{
    if (a.viewport == b.viewport)
        return readsBefore(a.rect, b.rect);
    return readsBefore(a.viewport.isNull() ? a.rect : a.viewport, b.viewport.isNull() ? b.rect : b.viewport);
}

// Presses Tab until the focus comes round again; the stops of one round.
QList<Stop> tabCycle(AutomationClient &app, int limit)
{
    QList<Stop> seen;
    for (int i = 0; i < limit; ++i) {
        if (!app.key(QStringLiteral("Tab")))
            break;
        const QJsonObject focused = app.value({{"cmd", "focus"}}).toObject();
        if (focused.isEmpty()) {
            seen << Stop{QStringLiteral("(nothing)"), {}, {}, false};
            continue;
        }
        const Stop stop = stopFrom(focused);
        const qsizetype again = seen.indexOf(stop);
        if (again >= 0)
            return seen.mid(again);
        seen << stop;
    }
    return seen;
}

// What is wrong with Tab on the screen whose interactive items are `items`:
// a control Tab never reaches, a step against reading order, a focused stop
// the user cannot see, or (for a dialog) focus that reaches a stop in `outside`.
QStringList tabOrderFaults(AutomationClient &app, const QString &screen, const QJsonArray &items,
                           const QList<Stop> &outside = {})
{
    QList<Stop> expected;
    for (const QJsonValue &v : items) {
        const QJsonObject o = v.toObject();
        if (o.value(QStringLiteral("tabStop")).toBool() && o.value(QStringLiteral("enabled")).toBool(true))
            expected << stopFrom(o);
    }
    QList<Stop> cycle = tabCycle(app, int(items.size()) * 2 + 10);
    QStringList faults;
    QStringList walk;
    for (const Stop &s : std::as_const(cycle))
        walk << s.describe();
    const QString where = screen + QStringLiteral(": ");
    const QString tail = QStringLiteral("\n    Tab walk: ") + walk.join(QStringLiteral(" -> "));
    if (cycle.isEmpty())
        return {where + QStringLiteral("Tab reaches nothing")};
    for (const Stop &s : std::as_const(expected))
        if (!cycle.contains(s))
            faults << where + QStringLiteral("Tab never reaches ") + s.describe() + tail;
    // The round may start anywhere: the wrap from last to first is fine, so
    // the start that leaves the fewest steps against reading order counts.
    QList<qsizetype> worst;
    for (qsizetype start = 0; start < cycle.size(); ++start) {
        QList<qsizetype> back;
        for (qsizetype i = 0; i + 1 < cycle.size(); ++i)
            if (!stopReadsBefore(cycle.at((start + i) % cycle.size()), cycle.at((start + i + 1) % cycle.size())))
                back << (start + i) % cycle.size();
        if (start == 0 || back.size() < worst.size())
            worst = back;
    }
    for (qsizetype i : std::as_const(worst))
        faults << where + QStringLiteral("Tab goes from ") + cycle.at(i).describe() + QStringLiteral(" back to ")
                + cycle.at((i + 1) % cycle.size()).describe() + tail;
    for (const Stop &s : std::as_const(cycle)) {
        if (outside.contains(s))
            faults << where + QStringLiteral("focus leaves the dialog for ") + s.describe() + tail;
        else if (!s.shown) // faded out, covered or scrolled away
            faults << where + QStringLiteral("the focused ") + s.describe() + QStringLiteral(" is not on screen") + tail;
    }
    return faults;
}

// The processes whose parent is `parent`.
QList<qint64> childrenOf(qint64 parent)
{
    QList<qint64> pids;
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
        if (fields.value(1).toLongLong() == parent)
            pids << pid;
    }
    return pids;
}

QByteArray commandLineOf(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/cmdline").arg(pid));
    return f.open(QIODevice::ReadOnly) ? f.readAll().replace('\0', ' ') : QByteArray();
}

// Ends a process that has become this one's child, and reaps it.
void endChild(qint64 pid)
{
    ::kill(pid_t(pid), SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_t(pid), nullptr, WNOHANG) != 0)
            return;
        QThread::msleep(100);
    }
    ::kill(pid_t(pid), SIGKILL);
    ::waitpid(pid_t(pid), nullptr, 0);
}

} // namespace

class DesktopE2e : public QObject {
    Q_OBJECT

    E2eWorld m_world;
    NotificationStandIn m_notices;

    // The current tunnel core under the engine.
    QList<qint64> corePids() { return childrenOf(m_world.engine.process().process()->processId()); }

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
        const QString server = app.state().value("vpn").toObject().value("server").toString();
        QVERIFY2(kSeededPlaces.contains(server), qPrintable(server));
        const QString connectedLine = QStringLiteral("connected: ") + kSeededPlaces.value(server);
        QCOMPARE(r.out, connectedLine);
        QTRY_COMPARE_WITH_TIMEOUT(m_notices.summariesOf(clientPid).count(kConnected), 1, 10000);
        status = statusJson(env);
        QCOMPARE(status.value(QStringLiteral("status")).toString(), QStringLiteral("connected"));
        QCOMPARE(status.value(QStringLiteral("clientRunning")).toBool(), true);
        QVERIFY(!status.value(QStringLiteral("server")).toObject().value(QStringLiteral("city")).toString().isEmpty());
        // A second connect changes nothing and says so.
        r = cli(env, {QStringLiteral("connect")});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, connectedLine);
        QCOMPARE(app.state().value("vpn").toObject().value("server").toString(), server);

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

    // `connect` with no client running starts one in the background, which
    // restores the saved session and connects; `disconnect` reaches it.
    void connectStartsAClientWhenNoneRuns()
    {
        const QProcessEnvironment env = m_world.clientEnv(QStringLiteral("cold"));
        {
            AutomationClient app;
            QVERIFY(app.start({}, env));
            QVERIFY(m_world.signIn(app, QStringLiteral("cold@corvane.example")));
            app.stop();
        }
        // The started client detaches from the command; as the reaper of
        // orphans below this process the test finds it and always ends it.
        QVERIFY(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);
        const QList<qint64> before = childrenOf(QCoreApplication::applicationPid());
        auto cleanup = qScopeGuard([&] {
            for (qint64 pid : childrenOf(QCoreApplication::applicationPid()))
                if (!before.contains(pid))
                    endChild(pid);
            ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        });
        QCOMPARE(statusJson(env).value(QStringLiteral("clientRunning")).toBool(), false);

        // As a script would run it, reading the output to its end: that end
        // must come when the command exits, not when the started client does.
        QProcess script;
        script.setProcessEnvironment(env);
        script.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("out=$(\"$0\" connect) && echo \"$out\""),
                                            binDir() + QStringLiteral("/corvane")});
        QVERIFY(script.waitForStarted(5000));
        QTRY_VERIFY_WITH_TIMEOUT(script.state() == QProcess::NotRunning, 90000);
        QVERIFY2(script.exitCode() == 0, script.readAllStandardError().constData());
        const QString said = QString::fromUtf8(script.readAllStandardOutput()).trimmed();
        QVERIFY2(said.startsWith(QLatin1String("connected")), qPrintable(said));
        QList<qint64> started;
        for (qint64 pid : childrenOf(QCoreApplication::applicationPid()))
            if (!before.contains(pid))
                started << pid;
        QCOMPARE(started.size(), 1);
        QVERIFY2(commandLineOf(started.first()).contains(" --minimized"), commandLineOf(started.first()).constData());

        QJsonObject status = statusJson(env);
        QCOMPARE(status.value(QStringLiteral("status")).toString(), QStringLiteral("connected"));
        QCOMPARE(status.value(QStringLiteral("clientRunning")).toBool(), true);
        QCOMPARE(status.value(QStringLiteral("signedIn")).toBool(), true);

        const CliResult r = cli(env, {QStringLiteral("disconnect")});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QCOMPARE(r.out, QStringLiteral("disconnected"));
        status = statusJson(env);
        QCOMPARE(status.value(QStringLiteral("status")).toString(), QStringLiteral("disconnected"));
        QCOMPARE(status.value(QStringLiteral("clientRunning")).toBool(), true);

        cleanup.dismiss();
        for (qint64 pid : started)
            endChild(pid);
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        QCOMPARE(statusJson(env).value(QStringLiteral("clientRunning")).toBool(), false);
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

    // On every route and in the dialogs opened there, each interactive
    // control carries a name and a role for screen readers, and Tab walks the
    // controls in reading order (staying inside an open dialog).
    void everyScreenWorksWithScreenReaderAndTab()
    {
        const QProcessEnvironment env = m_world.clientEnv(QStringLiteral("a11y"));
        AutomationClient app;
        QVERIFY(app.start({QStringLiteral("-qwindowgeometry"), QStringLiteral("460x760")}, env));
        QStringList faults;
        auto a11y = [&app] { return app.send({{"cmd", "a11y"}}).value("value").toArray(); };
        auto checkNames = [&faults](const QString &screen, const QJsonArray &items) {
            for (const QJsonValue &v : items) {
                const QJsonObject o = v.toObject();
                if (o.value("name").toString().isEmpty() || o.value("role").toString().isEmpty())
                    faults << screen + QStringLiteral(": unnamed ") + QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
            }
        };
        auto check = [&](const QString &screen) {
            const QJsonArray items = a11y();
            if (items.isEmpty())
                faults << screen + QStringLiteral(": no interactive items");
            checkNames(screen, items);
            faults << tabOrderFaults(app, screen, items);
            return items;
        };
        // A dialog opened over a screen with `screenItems`: the controls that
        // came with it are its own, and Tab stays among them. Escape closes it.
        auto checkDialog = [&](const QString &dialog, const QJsonArray &screenItems) {
            QTest::qWait(400);  // its opening animation
            QList<Stop> under;
            for (const QJsonValue &v : screenItems)
                under << stopFrom(v.toObject());
            QJsonArray own;
            for (const QJsonValue &v : a11y())
                if (!under.contains(stopFrom(v.toObject())))
                    own << v;
            if (own.isEmpty()) {
                faults << dialog + QStringLiteral(": did not open");
                return;
            }
            checkNames(dialog, own);
            faults << tabOrderFaults(app, dialog, own, under);
            app.key(QStringLiteral("Escape"));
            QTest::qWait(400);
        };
        auto nameStartingWith = [](const QJsonArray &items, const QString &prefix) {
            for (const QJsonValue &v : items)
                if (v.toObject().value("name").toString().startsWith(prefix))
                    return v.toObject().value("name").toString();
            return QString();
        };
        // Presses the control named `name` from the keyboard: Tab to it, then Space.
        auto press = [&app](const QString &name) {
            for (int i = 0; i < 80 && !name.isEmpty(); ++i) {
                app.key(QStringLiteral("Tab"));
                if (app.value({{"cmd", "focus"}}).toObject().value("name").toString() == name)
                    return app.key(QStringLiteral("Space"));
            }
            return false;
        };

        QVERIFY(app.waitLocation(QStringLiteral("/login"), 20000));
        QVERIFY(app.waitText(QStringLiteral("Получить код")));
        QJsonArray items = check(QStringLiteral("/login"));
        QVERIFY(app.clickName(QStringLiteral("qrLoginTile")));
        checkDialog(QStringLiteral("/login, QR sign-in"), items);

        // The code step of the sign-in, then in.
        const QString email = QStringLiteral("a11y@corvane.example");
        QVERIFY(app.type(QStringLiteral("emailField"), email));
        QVERIFY(app.click(QStringLiteral("Получить код")));
        QVERIFY(app.waitText(QStringLiteral("Код отправлен на ") + email, 15000));
        check(QStringLiteral("/login, code"));
        const QString code = m_world.latestCode(email);
        QVERIFY(code.size() == 6 && app.type(QStringLiteral("codeField"), code));
        QVERIFY(app.waitLocation(QStringLiteral("/"), 20000));
        // A new account's welcome comes first (a dialog of a single button).
        if (app.waitText(QStringLiteral("Спасибо!"), 10000))
            QVERIFY(app.click(QStringLiteral("Спасибо!")));
        QTest::qWait(400);

        for (const QString &route : {QStringLiteral("/"), QStringLiteral("/locations"), QStringLiteral("/devices"),
                                     QStringLiteral("/settings"), QStringLiteral("/support"),
                                     QStringLiteral("/bind-email"), QStringLiteral("/bind-telegram")}) {
            QVERIFY(app.send({{"cmd", "go"}, {"location", route}}).value("ok").toBool());
            QVERIFY2(app.waitLocation(route, 10000), qPrintable(route));
            QTest::qWait(400);  // the page's fade-in and first data
            items = check(route);
            if (route == QLatin1String("/")) {
                // An app link's question before it acts.
                const QString qr =
                    m_world.call("POST", QStringLiteral("/api/qr/create")).value("data").toObject().value("token").toString();
                QCOMPARE(cli(env, {QStringLiteral("corvane://qr-login?token=") + qr}).exitCode, 0);
                QVERIFY(app.waitText(QStringLiteral("Подтвердить вход?")));
                checkDialog(QStringLiteral("/, link question"), items);
            } else if (route == QLatin1String("/devices")) {
                QVERIFY(app.click(QStringLiteral("Добавить устройство")));
                checkDialog(QStringLiteral("/devices, share sheet"), items);
            } else if (route == QLatin1String("/settings")) {
                const QString more = nameStartingWith(items, QStringLiteral("Подробнее: "));
                if (press(more))
                    checkDialog(QStringLiteral("/settings, ") + more, items);
                else
                    faults << QStringLiteral("/settings: Tab and Space do not open \"%1\"").arg(more);
            }
        }
        for (const QString &fault : std::as_const(faults))
            qInfo().noquote() << fault;
        QVERIFY2(faults.isEmpty(), "see the faults above");
        app.stop();
    }

private:
    QPointer<QProcess> m_xvfb;
};

QTEST_GUILESS_MAIN(DesktopE2e)
#include "test_desktop_e2e.moc"
