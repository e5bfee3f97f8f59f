// The real client, offscreen, driven through its automation port.

#include "automation_client.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace corvane::testing;

// Drives the client as a separate process with JSON commands and checks the replies as well as
// their effects: the route, the texts shown and the files written. The tests that need a
// connection build a temporary home, then an environment, then start the client, because a child
// process takes its environment at launch. The argument test runs the binary directly, as that
// process is expected to exit at once. No test shares state with another.
class AppAutomationTest : public QObject {
    Q_OBJECT
private slots:
    void startsDarkAndAnswers()
    {
        QTemporaryDir home;
        // Declared after the home folder and so destroyed before it: the folder outlives the
        // client object that uses it.
        AutomationClient app;
        QProcessEnvironment env = clientEnvironment(home.path(), QStringLiteral("http://127.0.0.1:9/api"));
        // Names a file that nothing creates in the fresh folder, so there is no engine program to
        // run.
        env.insert(QStringLiteral("CORVANE_ENGINE_PROGRAM"), home.filePath(QStringLiteral("none")));
        QVERIFY(app.start({}, env));

        // No stored session: the splash gives way to sign-in.
        QVERIFY(app.location().startsWith(QLatin1Char('/')));
        // The check above accepts whatever route is current, splash or not; this one waits for the
        // route to settle on sign-in.
        QVERIFY(app.waitLocation(QStringLiteral("/login"), 15000));
        QCOMPARE(app.state().value("auth").toObject().value("signedIn").toBool(), false);
        QVERIFY(app.send({{"cmd", "texts"}}).value("ok").toBool());
        const QString shot = home.filePath(QStringLiteral("root.png"));
        QVERIFY(app.screenshot(shot));
        // Reads the file back from disk, so the picture itself is tested and not just the reply to
        // the command.
        const QImage image(shot);
        QVERIFY(!image.isNull());
        // The root is dark: the centre pixel of the window is near black.
        const QColor c = image.pixelColor(image.width() / 2, image.height() - 5);
        QVERIFY2(c.lightness() < 40, qPrintable(c.name()));

        // Bad commands get a clear error and the connection stays usable.
        const QJsonObject bad = app.send({{"cmd", "fly"}});
        QCOMPARE(bad.value("ok").toBool(), false);
        // A reply without an "ok" field would also read as false above; the non-empty error shows
        // that the client really answered with a reason.
        QVERIFY(!bad.value("error").toString().isEmpty());
        QCOMPARE(app.send({{"cmd", "click"}, {"text", "no such text anywhere"}}).value("ok").toBool(), false);
        QCOMPARE(app.send({{"cmd", "key"}, {"key", "Hyper"}}).value("ok").toBool(), false);
        QVERIFY(app.send({{"cmd", "location"}}).value("ok").toBool());
    }

    // With a token in the environment, a connection must greet with it first;
    // screenshots land only under the temporary or the working folder.
    void tokenAndScreenshotPaths()
    {
        QTemporaryDir home;
        AutomationClient app;
        QProcessEnvironment env = clientEnvironment(home.path(), QStringLiteral("http://127.0.0.1:9/api"));
        env.insert(QStringLiteral("CORVANE_ENGINE_PROGRAM"), home.filePath(QStringLiteral("none")));
        env.insert(QStringLiteral("CORVANE_AUTOMATION_TOKEN"), QStringLiteral("s3cret"));
        QVERIFY(app.start({}, env)); // greets with the right token
        QVERIFY(app.send({{"cmd", "location"}}).value("ok").toBool());

        // Each row is the first message on a new connection. The "empty token" row leaves the
        // token field out altogether.
        const struct {
            const char *name;
            QJsonObject first;
        } refused[] = {
            {"no hello", QJsonObject{{"cmd", "location"}}},
            {"wrong token", QJsonObject{{"cmd", "hello"}, {"token", "guess"}}},
            {"empty token", QJsonObject{{"cmd", "hello"}}},
        };
        for (const auto &c : refused) {
            // A refusal ends with the peer closing the connection, so every row has to open its
            // own.
            QVERIFY(app.connectBare());
            const QJsonObject reply = app.send(c.first);
            QVERIFY2(!reply.value("ok").toBool(), c.name);
            QVERIFY2(app.closedByPeer(), c.name);
        }
        // The last refused connection is closed by now, and the screenshots below need a working
        // one.
        QVERIFY(app.reconnect());

        // A folder outside both, reached directly and through a link inside the temporary folder.
        // The checkout itself may lie in the temporary folder (a clone in /tmp): take
        // the first place outside the temporary and the working folder.
        QString outsideBase;
        for (const QString &candidate : {qEnvironmentVariable("CORVANE_SOURCE_DIR") + QStringLiteral("/tests/ui"),
                                         QDir::homePath()}) {
            // Gives an empty string for a path that does not exist, which drops a candidate built
            // from an unset variable. It also resolves links, so the prefixes below compare real
            // locations.
            const QString c = QFileInfo(candidate).canonicalFilePath();
            const QString tmp = QFileInfo(QDir::tempPath()).canonicalFilePath() + QLatin1Char('/');
            const QString cwd = QDir::current().canonicalPath() + QLatin1Char('/');
            // The slash added to both sides makes the match stop at whole folder names: with
            // "/tmp/" as prefix, "/tmp" itself is rejected but "/tmpfiles" is not.
            if (!c.isEmpty() && !(c + QLatin1Char('/')).startsWith(tmp) && !(c + QLatin1Char('/')).startsWith(cwd)) {
                outsideBase = c;
                break;
            }
        }
        if (outsideBase.isEmpty())
            QSKIP("no writable folder outside the temporary and the working folder");
        QTemporaryDir outside(outsideBase + QStringLiteral("/.corvane-shot-XXXXXX"));
        QVERIFY(outside.isValid());
        QVERIFY(QFile::link(outside.path(), home.filePath(QStringLiteral("link"))));
        // The target is never created, so this link dangles. A writer that followed it would
        // create target.png outside.
        QVERIFY(QFile::link(outside.filePath(QStringLiteral("target.png")), home.filePath(QStringLiteral("file.png"))));
        // A second name of a file outside, and a pipe that would block a writer.
        {
            // The inner scope closes the file, so its bytes are on disk before the second name is
            // made and the shots begin.
            QFile kept(outside.filePath(QStringLiteral("kept.png")));
            QVERIFY(kept.open(QIODevice::WriteOnly));
            kept.write("keep");
        }
        // A hard link has no target path to resolve: both names are the same file, and only its
        // link count gives it away.
        QCOMPARE(::link(QFile::encodeName(outside.filePath(QStringLiteral("kept.png"))).constData(),
                        QFile::encodeName(home.filePath(QStringLiteral("hard.png"))).constData()), 0);
        QCOMPARE(::mkfifo(QFile::encodeName(home.filePath(QStringLiteral("pipe.png"))).constData(), 0600), 0);
        // The process id keeps parallel runs apart. The checks below resolve this name against the
        // test's working folder, so the client must run in the same one.
        const QString relative = QStringLiteral("automation-shot-%1.png").arg(QCoreApplication::applicationPid());
        // Order matters: the last row repeats the first, when shot.png already exists. The
        // "../../" row climbs out by dots: from /tmp/abc it leads to the root folder.
        const struct {
            QString path;
            bool allowed;
        } paths[] = {
            {home.filePath(QStringLiteral("shot.png")), true},
            {relative, true},
            {outside.filePath(QStringLiteral("shot.png")), false},
            {home.filePath(QStringLiteral("link/shot.png")), false},
            {home.filePath(QStringLiteral("file.png")), false},
            {home.filePath(QStringLiteral("../../") + QDir(outside.path()).dirName() + QStringLiteral(".png")), false},
            {home.filePath(QStringLiteral("hard.png")), false},
            {home.filePath(QStringLiteral("pipe.png")), false},
            {home.filePath(QStringLiteral("shot.png")), true}, // written over
        };
        for (const auto &c : paths) {
            // Taken before the command because hard.png and pipe.png are there already. A refusal
            // must neither create nor remove the file: hard.png expects false || true,
            // link/shot.png expects false || false.
            const bool existed = QFileInfo::exists(c.path);
            QCOMPARE(app.screenshot(c.path), c.allowed);
            QCOMPARE(QFileInfo::exists(c.path), c.allowed || existed);
            if (c.allowed)
                QVERIFY(!QImage(c.path).isNull());
        }
        // One listing covers the direct path, the folder link and the file link: a shot that got
        // through would be a second entry.
        QCOMPARE(QDir(outside.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"kept.png"});
        QFile kept(outside.filePath(QStringLiteral("kept.png")));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        // Writing through hard.png would have changed these bytes without adding an entry to the
        // folder.
        QCOMPARE(kept.readAll(), QByteArray("keep"));
        // This one lies in the working folder, which no temporary folder object cleans up.
        QFile::remove(relative);
    }

    // No keyring service at all (no session bus): the sign-in screen says why.
    void keyringMissingAtStart()
    {
        QTemporaryDir home;
        AutomationClient app;
        QProcessEnvironment env = clientEnvironment(home.path(), QStringLiteral("http://127.0.0.1:9/api"));
        env.insert(QStringLiteral("CORVANE_ENGINE_PROGRAM"), home.filePath(QStringLiteral("none")));
        // Points at a socket that nothing creates, so connecting to the session bus fails.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + home.filePath(QStringLiteral("no-bus")));
        QVERIFY(app.start({}, env));
        QVERIFY(app.waitLocation(QStringLiteral("/login"), 15000));
        QVERIFY(app.waitText(QStringLiteral("Хранилище паролей системы недоступно. Разблокируйте его и войдите снова.")));
    }

    void refusesBadArguments()
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        p.setProcessEnvironment(env);
        p.start(binDir() + "/corvane", {"--automation", "notaport"});
        // A client that ignored the bad port and kept running would fail here; the exit code below
        // means something only after the process has ended.
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitCode(), 2);
    }
};

// The test process needs no window system of its own; only the client it starts has a user
// interface.
QTEST_GUILESS_MAIN(AppAutomationTest)
#include "test_app_automation.moc"
