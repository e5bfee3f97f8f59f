// The desktop around the window: the command line's parsing and status line,
// the autostart entry, which facts become desktop notices, the support
// archive's redaction and format, and the bounded log files.

#include "command_line.h"
#include "core/platform/autostart.h"
#include "core/platform/log_file.h"
#include "core/services/desktop_notifier.h"
#include "core/services/diagnostics.h"
#include "core/storage/preferences.h"

#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace corvane;

namespace {

using Kind = CommandLine::Kind;

// City and country are what a notice shows, in the form "city, country". The name is in another
// language on purpose, so a notice that used it would fail the comparison.
Server amsterdam()
{
    Server s;
    s.id = QStringLiteral("nl-1");
    s.name = QStringLiteral("Netherlands 1");
    s.country = QStringLiteral("Нидерланды");
    s.countryCode = QStringLiteral("NL");
    s.city = QStringLiteral("Амстердам");
    return s;
}

// Each state is built afresh from the initial one, so nothing leaks from step to step. The server
// is set for every status, even Disconnected; a test that needs a state without one uses
// VpnState::initial() directly.
VpnState with(VpnStatus status, std::optional<QString> notice = std::nullopt)
{
    return VpnState::initial().copyWith({.status = status, .connectedServer = amsterdam(), .switchNotice = notice});
}

// Holds copies of one notice's arguments, so the tests can look at them after the hook has
// returned.
struct Shown {
    DesktopNotifier::Kind kind;
    QString summary;
    QString body;
};

} // namespace

// The parser, the redaction and the status line are plain functions checked by tables. The
// notifier, the autostart entry, the archive and the log are driven through sequences of calls,
// with files kept in temporary folders.
class DesktopTest : public QObject {
    Q_OBJECT

private slots:
    void parsesCommands_data()
    {
        // The rows leave out the program name, which the test puts in front. The kind travels as
        // an int so that the enum needs no metatype registration.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("json");
        QTest::addColumn<QString>("file");
        QTest::newRow("window") << QStringList{} << int(Kind::Window) << false << QString();
        QTest::newRow("minimised window") << QStringList{"--minimized"} << int(Kind::Window) << false << QString();
        // A link in the place of a command opens the window, whereas an unknown word such as
        // "reboot" is a usage error.
        QTest::newRow("link opens the window") << QStringList{"corvane://join/abc"} << int(Kind::Window) << false << QString();
        // The 0 belongs to the option before it. Read as a command, it would turn this row into a
        // usage error.
        QTest::newRow("automation port") << QStringList{"--automation", "0"} << int(Kind::Window) << false << QString();
        QTest::newRow("status") << QStringList{"status"} << int(Kind::Status) << false << QString();
        QTest::newRow("status json") << QStringList{"status", "--json"} << int(Kind::Status) << true << QString();
        // The value of --config has to be skipped to find the command behind it. This is also the
        // row that exercises passOn in the test below.
        QTest::newRow("config before command") << QStringList{"--config", "c.json", "connect"} << int(Kind::Connect) << false << QString();
        QTest::newRow("disconnect") << QStringList{"disconnect"} << int(Kind::Disconnect) << false << QString();
        QTest::newRow("diagnostics") << QStringList{"diagnostics", "out.tar.gz"} << int(Kind::Diagnostics) << false << QString("out.tar.gz");
        QTest::newRow("help") << QStringList{"--help"} << int(Kind::Help) << false << QString();
        QTest::newRow("help word") << QStringList{"help"} << int(Kind::Help) << false << QString();
        QTest::newRow("version") << QStringList{"--version"} << int(Kind::Version) << false << QString();
        QTest::newRow("unknown command") << QStringList{"reboot"} << int(Kind::Usage) << false << QString();
        QTest::newRow("diagnostics without file") << QStringList{"diagnostics"} << int(Kind::Usage) << false << QString();
        // The expected file is empty although names were given: a usage error must not leave a
        // half-read file name in the result.
        QTest::newRow("two files") << QStringList{"diagnostics", "a", "b"} << int(Kind::Usage) << false << QString();
        // --json is tied to status and is refused with another command rather than ignored.
        QTest::newRow("json elsewhere") << QStringList{"connect", "--json"} << int(Kind::Usage) << false << QString();
        QTest::newRow("unknown option") << QStringList{"status", "--jsn"} << int(Kind::Usage) << false << QString();
        QTest::newRow("extra argument") << QStringList{"status", "now"} << int(Kind::Usage) << false << QString();
    }

    void parsesCommands()
    {
        QFETCH(QStringList, args);
        QFETCH(int, kind);
        QFETCH(bool, json);
        QFETCH(QString, file);
        // parse() expects the full argument list, in which the first entry is the program and not
        // a command.
        args.prepend(QStringLiteral("corvane"));
        const CommandLine c = CommandLine::parse(args);
        QCOMPARE(int(c.kind), kind);
        QCOMPARE(c.json, json);
        QCOMPARE(c.file, file);
        // A wrong call must come with a text that can be shown to the user.
        if (c.kind == Kind::Usage)
            QVERIFY(!c.error.isEmpty());
        // The option is passed on together with its value, in that order, and without the command
        // that followed it.
        if (args.contains(QStringLiteral("--config")))
            QCOMPARE(c.passOn, (QStringList{"--config", "c.json"}));
    }

    void helpNamesEveryCommand()
    {
        const QString help = CommandLine::help();
        // The last entry pins the sentence on exit codes, which scripts depend on. QVERIFY2 prints
        // the missing word, since the loop alone would not show which one failed.
        for (const char *word : {"status", "--json", "connect", "disconnect", "diagnostics FILE", "--minimized",
                                 "0 done, 1 failed, 2 wrong usage"})
            QVERIFY2(help.contains(QLatin1String(word)), word);
    }

    void statusLines_data()
    {
        // The reports are raw JSON, so the rows also fix the key names the status line reads.
        QTest::addColumn<QByteArray>("report");
        QTest::addColumn<QString>("line");
        QTest::newRow("down") << QByteArray(R"({"status":"disconnected","engineRunning":true})") << "disconnected";
        // A stopped engine is added in brackets after the status. With the engine running, as in
        // the row above, the word stands alone.
        QTest::newRow("no engine") << QByteArray(R"({"status":"disconnected","engineRunning":false})")
                                   << "disconnected (engine not running)";
        QTest::newRow("up with city") << QByteArray(R"({"status":"connected","engineRunning":true,"server":{"city":"Амстердам","country":"Нидерланды"}})")
                                      << "connected: Амстердам, Нидерланды";
        // An empty city counts as no city, so the line falls back to the server name. The report
        // has no engineRunning key either, and that must not add the remark about the engine.
        QTest::newRow("up, name only") << QByteArray(R"({"status":"connected","server":{"name":"NL 1","city":""}})")
                                       << "connected: NL 1";
        // A block is told apart from an ordinary disconnect, because the user has no traffic
        // although the status is the same.
        QTest::newRow("blocked") << QByteArray(R"({"status":"disconnected","engineRunning":true,"blocked":true})")
                                 << "disconnected (kill switch blocks traffic)";
    }

    void statusLines()
    {
        QFETCH(QByteArray, report);
        QFETCH(QString, line);
        // fromJson() gives an empty document for broken JSON, so a typing error in a row shows up
        // as a wrong line and not as a crash.
        QCOMPARE(statusLine(QJsonDocument::fromJson(report).object()), line);
    }

    void autostartWritesAndRemovesItsEntry()
    {
        QTemporaryDir dir;
        // Set before the first lookup, so that the test writes into its own folder and leaves the
        // autostart entries of whoever runs it alone.
        qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
        // The space in the path is deliberate: unquoted, Exec would be split there and name a
        // program that does not exist.
        const Autostart autostart(QStringLiteral("/opt/My Apps/corvane"));
        QCOMPARE(Autostart::entryPath(), dir.filePath(QStringLiteral("autostart/corvane.desktop")));
        QVERIFY(!autostart.isEnabled());
        QVERIFY(autostart.setEnabled(true));
        QVERIFY(autostart.isEnabled());
        QFile f(Autostart::entryPath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        // The quotes enclose the path alone. With --minimized inside them it would become part of
        // the file name. The newline in the pattern shows that nothing follows the option.
        QVERIFY2(text.contains(QLatin1String("Exec=\"/opt/My Apps/corvane\" --minimized\n")), qPrintable(text));
        // Desktop entry keys belong to the group above them, so the group header has to be the
        // first line.
        QVERIFY(text.startsWith(QLatin1String("[Desktop Entry]\nType=Application\n")));
        QVERIFY(autostart.setEnabled(false));
        QVERIFY(!QFile::exists(Autostart::entryPath()));
        QVERIFY(autostart.setEnabled(false));  // already gone is fine
        // The variable belongs to the whole process; left set, it would point later tests at a
        // folder that is deleted when this function returns.
        qunsetenv("XDG_CONFIG_HOME");
    }

    void vpnNotices()
    {
        MemoryPreferences prefs;
        // The list grows through the whole test and is not cleared, so each size check is the
        // earlier count plus what the last steps added.
        QList<Shown> shown;
        // The hooks below hold references to these flags, so setting one changes what the notifier
        // sees at its next question. They are declared before the notifier and thus outlive it.
        bool windowShowsIt = false;
        bool blocks = false;
        DesktopNotifier::Hooks hooks;
        hooks.show = [&shown](DesktopNotifier::Kind k, const QString &s, const QString &b) { shown.append({k, s, b}); };
        hooks.windowShows = [&windowShowsIt](DesktopNotifier::Kind) { return windowShowsIt; };
        hooks.killSwitchBlocks = [&blocks] { return blocks; };
        DesktopNotifier notifier(hooks, &prefs);
        // The notifier is given both states, because the same target can mean different things:
        // Connected is news after Connecting, but not straight after the initial state.
        const auto step = [&notifier](const VpnState &from, const VpnState &to) { notifier.onVpnChanged(from, to); };
        using D = DesktopNotifier::Kind;

        // Connect: one notice with the place, none for the steps before.
        step(VpnState::initial(), VpnState::initial().copyWith({.status = VpnStatus::Connecting}));
        // The first notice comes with this step and not with the start of connecting, so an
        // attempt that fails is not announced as a connection.
        step(with(VpnStatus::Connecting), with(VpnStatus::Connected));
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].kind, D::Connected);
        QCOMPARE(shown[0].summary, QStringLiteral("VPN подключён"));
        QCOMPARE(shown[0].body, QStringLiteral("Амстердам, Нидерланды"));
        // A restored tunnel at start is no news.
        step(VpnState::initial(), with(VpnStatus::Connected));
        // Still one: the tunnel was up before the client looked, so there was no connecting step
        // to report on.
        QCOMPARE(shown.size(), 1);

        // The user's disconnect passes through "disconnecting": no notice.
        step(with(VpnStatus::Connected), with(VpnStatus::Disconnecting));
        // The end state equals that of a drop. What marks it as the user's own wish is that it is
        // reached from Disconnecting and not from Connected.
        step(with(VpnStatus::Disconnecting), VpnState::initial());
        QCOMPARE(shown.size(), 1);

        // A drop: once.
        step(with(VpnStatus::Connected), VpnState::initial());
        QCOMPARE(shown.size(), 2);
        QCOMPARE(shown[1].summary, QStringLiteral("Соединение прервалось"));

        // An automatic switch: its own text, and no second notice when the new tunnel is up.
        const QString notice = QStringLiteral("Переключились на Франкфурт (Германия)");
        // The switch is announced as the new connection begins, with the state's own notice as the
        // summary.
        step(with(VpnStatus::Disconnected), with(VpnStatus::Connecting, notice));
        // The Connected state carries no notice itself, so the link to the switch has to come from
        // what went before. Without it the user would get two notices for one event.
        step(with(VpnStatus::Connecting, notice), with(VpnStatus::Connected));
        QCOMPARE(shown.size(), 3);
        QCOMPARE(shown[2].kind, D::Switched);
        QCOMPARE(shown[2].summary, notice);
        // The next ordinary connection is announced again.
        step(with(VpnStatus::Connecting), with(VpnStatus::Connected));
        // Guards against suppression that sticks: skipping one Connected notice after a switch
        // must not silence the next connection.
        QCOMPARE(shown.size(), 4);

        // Kill switch holding traffic: the blocked notice instead of the drop, once.
        blocks = true;
        step(with(VpnStatus::Connected), VpnState::initial());
        // The block is reported on two paths, the state change and this direct call. Together they
        // may add one notice, so the count goes from four to five.
        notifier.blocked();
        QCOMPARE(shown.size(), 5);
        QCOMPARE(shown[4].summary, QStringLiteral("Интернет заблокирован: Kill Switch"));
        blocks = false;

        // The window in front showing the same fact: nothing.
        windowShowsIt = true;
        step(with(VpnStatus::Connecting), with(VpnStatus::Connected));
        step(with(VpnStatus::Connected), VpnState::initial());
        // Neither the connection nor the drop adds to the five, since the window hook answers yes
        // for both.
        QCOMPARE(shown.size(), 5);
    }

    void accountNotices()
    {
        MemoryPreferences prefs;
        QList<Shown> shown;
        // A fixed day in place of the real clock. The hook reads it by reference, so moving this
        // variable later moves the notifier's calendar.
        QDate today(2026, 12, 15);
        DesktopNotifier::Hooks hooks;
        hooks.show = [&shown](DesktopNotifier::Kind k, const QString &s, const QString &b) { shown.append({k, s, b}); };
        hooks.today = [&today] { return today; };
        {
            DesktopNotifier notifier(hooks, &prefs);
            notifier.onSubscription(true, 10);  // far away
            // Two days would be near enough to warn about, but the first argument says the
            // subscription is not active, and that takes precedence.
            notifier.onSubscription(false, 2);  // already over
            QCOMPARE(shown.size(), 0);
            notifier.onSubscription(true, 3);
            notifier.onSubscription(true, 3);
            QCOMPARE(shown.size(), 1);
            QCOMPARE(shown[0].summary, QStringLiteral("Подписка заканчивается через 3 дн."));
            notifier.onUpdate(QStringLiteral("1.4.0"));
            notifier.onUpdate(QStringLiteral("1.4.0"));
            notifier.closedToTray();
            notifier.closedToTray();
            // Three facts, each reported twice, leave three notices: one for the subscription, one
            // for the version and one for the tray.
            QCOMPARE(shown.size(), 3);
        }
        // A restart the same day repeats none of it; the next day the count comes again.
        DesktopNotifier again(hooks, &prefs);
        // This notifier is new but shares the preferences with the first, so whatever stops the
        // repeats must have been stored there and not in the object.
        again.onSubscription(true, 3);
        again.onUpdate(QStringLiteral("1.4.0"));
        again.closedToTray();
        QCOMPARE(shown.size(), 3);
        today = today.addDays(1);
        // Both conditions for a repeat are met: the day has changed and fewer days are left.
        again.onSubscription(true, 2);
        again.onUpdate(QStringLiteral("1.5.0"));
        // Three from before, one for the new day's count and one for the new version. The tray
        // hint is not triggered again here.
        QCOMPARE(shown.size(), 5);
        QCOMPARE(shown[3].summary, QStringLiteral("Подписка заканчивается через 2 дн."));
    }

    void redactsSecrets_data()
    {
        QTest::addColumn<QString>("text");
        // The secret column holds the part that must not survive, which can be shorter than the
        // whole value because redaction may keep a few leading characters.
        QTest::addColumn<QString>("secret");
        // The secret starts after 3f2a: the first four characters stay so that log lines about one
        // device can still be matched.
        QTest::newRow("device id") << "device 3f2a9c1e-8b7d-4e6f-a1b2-c3d4e5f60718 registered"
                                   << "9c1e-8b7d-4e6f-a1b2-c3d4e5f60718";
        QTest::newRow("configuration user id") << R"({"users":[{"id":"0b5e2f4a-1111-4222-8333-944455556666"}]})"
                                               << "2f4a-1111";
        QTest::newRow("e-mail") << "signed in as ivan.petrov@mail.example" << "ivan.petrov";
        // The first letter is left out of the secret because masking keeps it. A pattern limited
        // to ASCII letters would miss this address altogether.
        QTest::newRow("e-mail in Cyrillic") << "signed in as иван.петров@почта.рф" << "ван.петров";
        QTest::newRow("e-mail with an accent") << "user josé.núñez@correo.example" << "josé.núñez";
        // The value is short and looks like ordinary words, so the header in front of it is what
        // has to give it away.
        QTest::newRow("bearer header") << "Authorization: Bearer abc.def.ghi" << "abc.def.ghi";
        QTest::newRow("token key") << R"({"token":"s3cr3t-T0ken"})" << "s3cr3t-T0ken";
        // Neither a key name nor a known prefix marks this value; the long unbroken run of hex
        // digits is the only sign.
        QTest::newRow("opaque run") << "session 9f8e7d6c5b4a39281706f5e4d3c2b1a0 restored" << "9f8e7d6c5b4a3928";
    }

    void redactsSecrets()
    {
        QFETCH(QString, text);
        QFETCH(QString, secret);
        const QString out = Diagnostics::redact(text);
        // Checks for absence and leaves the form of the replacement open. The message prints the
        // output, which shows what got through.
        QVERIFY2(!out.contains(secret), qPrintable(out));
    }

    // The counterpart of the table above: a log stripped of paths and server names would be no
    // help in support. The last two checks fix the exact forms, such as "short-secret" cut down to
    // its first four characters and a mark.
    void keepsOrdinaryText()
    {
        const QString text = QStringLiteral("corvane.vpn: connected to nl-1 at /usr/lib/x86_64-linux-gnu/qt6/plugins");
        QCOMPARE(Diagnostics::redact(text), text);
        // Known secrets go whatever their shape.
        QCOMPARE(Diagnostics::redact(QStringLiteral("x=short-secret"), {QStringLiteral("short-secret")}),
                 QStringLiteral("x=shor…[cut]"));
        QCOMPARE(Diagnostics::maskEmail(QStringLiteral("demo@corvane.example")), QStringLiteral("d***@c***.example"));
    }

    // The core's output goes into the archive as its errors only: warnings
    // and notices name the hosts the tunnel carried traffic to.
    void coreOutputKeepsErrorsOnly()
    {
        // The warning and the info line name the hosts visited and must go. The error line carries
        // its level in brackets, while the panic line has no level at all and has to be recognised
        // by other means.
        const QString output = QStringLiteral(
            "V2Ray 4.34.0 (user) 20230518\n"
            "2026/12/18 03:00:01 [Warning] v2ray.com/core/app/dispatcher: default route for tcp:news.example:443\n"
            "2026/12/18 03:00:02 [Info] [123] proxy/vless/outbound: tunneling request to tcp:bank.example:443\n"
            "2026/12/18 03:00:03 [Error] v2ray.com/core/proxy/vless/outbound: failed to find an available destination\n"
            "panic: runtime error: invalid memory address\n");
        const QString kept = Diagnostics::coreErrorLines(output);
        QVERIFY(kept.contains("failed to find an available destination"));
        QVERIFY(kept.contains("panic: runtime error"));
        // Both host names are looked for, one from each dropped level, so letting either level
        // through fails the test.
        QVERIFY2(!kept.contains("news.example") && !kept.contains("bank.example"), qPrintable(kept));
    }

    void archiveIsAReadableTarGz()
    {
        // The archive is unpacked with the system's own tar, so that the format is judged by an
        // independent reader. A machine without it skips the test.
        if (QStandardPaths::findExecutable(QStringLiteral("tar")).isEmpty())
            QSKIP("no tar");
        QTemporaryDir dir;
        QDir(dir.path()).mkpath(QStringLiteral("logs"));
        QFile log(dir.filePath(QStringLiteral("logs/client.log")));
        QVERIFY(log.open(QIODevice::WriteOnly));
        // Raw personal data goes into the source log. The check at the end shows that it is masked
        // on the way into the archive.
        log.write("10:00 I corvane.auth: signed in as demo@corvane.example, device 3f2a9c1e-8b7d-4e6f-a1b2-c3d4e5f60718\n");
        // Closing flushes the buffer; without it, files() could read an empty log.
        log.close();
        Diagnostics::Sources sources;
        sources.logFolder = dir.filePath(QStringLiteral("logs"));
        sources.engine = {{QStringLiteral("mode"), QStringLiteral("user")}};
        // files() collects and redacts the entries, and tarGz() packs them into bytes in memory.
        // The version text is handed in, so no core has to be started for the test.
        const QByteArray archive = Diagnostics::tarGz(Diagnostics::files(sources, QStringLiteral("V2Ray 4.34.0")));
        QFile out(dir.filePath(QStringLiteral("d.tar.gz")));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(archive);
        out.close();

        QProcess tar;
        // Everything in the archive lies under corvane-diagnostics, so unpacking next to the
        // source does not overwrite the original logs folder.
        tar.setWorkingDirectory(dir.path());
        tar.start(QStringLiteral("tar"), {QStringLiteral("-xzf"), QStringLiteral("d.tar.gz")});
        QVERIFY(tar.waitForFinished(10000));
        QCOMPARE(tar.exitCode(), 0);
        QFile versions(dir.filePath(QStringLiteral("corvane-diagnostics/versions.txt")));
        QVERIFY(versions.open(QIODevice::ReadOnly));
        QVERIFY(versions.readAll().contains("core: V2Ray 4.34.0"));
        QFile copied(dir.filePath(QStringLiteral("corvane-diagnostics/logs/client.log")));
        QVERIFY(copied.open(QIODevice::ReadOnly));
        const QByteArray text = copied.readAll();
        // Finds the address and the device id masked within one line while the words around them
        // are unchanged, which a check for absence alone would not show.
        QVERIFY(text.contains("corvane.auth: signed in as d***@c***.example, device 3f2a…"));
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("corvane-diagnostics/engine.json"))));
    }

    void logStaysWithinItsBudget()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("client.log"));
        // The 4096 bytes are the budget for the current file and its predecessor together, as the
        // size check below adds up the two.
        RotatingLog log(path, 4096);
        // With its line break each entry takes 101 bytes, so 200 of them come to 20200, nearly
        // five times the budget, and the log has to rotate more than once.
        const QString line(100, QLatin1Char('x'));
        for (int i = 0; i < 200; ++i)
            log.append(line);
        QVERIFY(QFile::exists(path + QStringLiteral(".1")));
        // The allowance of 101 bytes is one entry: the log may notice that it is full just after
        // writing a line, but not later.
        QVERIFY(QFileInfo(path).size() + QFileInfo(path + QStringLiteral(".1")).size() <= 4096 + 101);
        // One older file is kept. A second would let the total grow beyond the budget with each
        // rotation.
        QVERIFY(!QFile::exists(path + QStringLiteral(".2")));
        // The two read bits are masked out of the permissions and must both be clear, since logs
        // can hold data about the user.
        QCOMPARE(QFileInfo(path).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());
    }
};

// None of these tests opens a window, so a core application is enough and the suite runs without a
// display.
QTEST_GUILESS_MAIN(DesktopTest)
#include "test_desktop.moc"
