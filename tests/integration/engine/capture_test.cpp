// The system engine's pieces that need no root: the configuration rewrite for
// capture, the rules it generates (checked by nft itself when it may), the
// order of firewall commands, who may control a tunnel, and the desktop
// proxy restore record.

#include "capture_config.h"
#include "core_config.h"
#include "desktop_proxy.h"
#include "gnome_settings.h"
#include "net_guard.h"
#include "system_guard.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace corvane::engine;

namespace {

QByteArray sampleConfig()
{
    return R"({"inbounds":[{"tag":"socks-in","protocol":"socks","listen":"127.0.0.1","port":10808},
                           {"tag":"tproxy-in","protocol":"dokodemo-door","port":1}],
               "outbounds":[
                 {"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"203.0.113.7","port":443,"users":[]},
                                                                       {"address":"vpn.example","port":8443,"users":[]}]},
                  "streamSettings":{"network":"tcp","sockopt":{"tcpFastOpen":true}}},
                 {"tag":"ss","protocol":"shadowsocks","settings":{"servers":[{"address":"[2001:db8::5]","port":"8388"}]}},
                 {"tag":"direct","protocol":"freedom","settings":{}}],
               "policy":{"levels":{"0":{"handshake":4}}}})";
}

// The kernel side of NetGuard as a record of what was asked, with faults
// injected by name ("nft", "route", "rule").
struct FakeKernel final : NetBackend {
    QStringList calls;
    QByteArray lastNft;
    QSet<QString> failing;
    QByteArray listOutput;  // answer of "list table …"; empty: no such table
    int rules = 0;

    bool nft(const QByteArray &commands, QByteArray *output, QString *error) override
    {
        if (commands.startsWith("list ")) {
            calls << "nft list";
            if (output)
                *output = listOutput;
            return !listOutput.isEmpty();
        }
        calls << "nft";
        lastNft = commands;
        if (failing.contains("nft"))
            *error = "Error: Could not process rule: No such file or directory";
        return !failing.contains("nft");
    }
    bool replaceLocalRoute(int table, QString *error) override
    {
        calls << QStringLiteral("route replace %1").arg(table);
        if (failing.contains("route"))
            *error = "route: Operation not permitted";
        return !failing.contains("route");
    }
    bool deleteLocalRoute(int table) override
    {
        calls << QStringLiteral("route delete %1").arg(table);
        return true;
    }
    bool ensureMarkRule(int priority, quint32 mark, int table, QString *error) override
    {
        calls << QStringLiteral("rule ensure %1 fwmark %2 lookup %3").arg(priority).arg(mark).arg(table);
        if (failing.contains("rule")) {
            *error = "rule: Operation not permitted";
            return false;
        }
        rules = 1;
        return true;
    }
    bool deleteMarkRule(int, quint32, int) override
    {
        calls << "rule delete";
        return rules > 0 && rules-- > 0;
    }
};

} // namespace

class CaptureTest : public QObject {
    Q_OBJECT

private slots:
    void rewritesTheConfiguration()
    {
        CaptureConfig out;
        QString error;
        QVERIFY2(prepareCaptureConfig(sampleConfig(), QStringLiteral("198.51.100.9"), 41000, &out, &error), qPrintable(error));
        const QJsonObject root = QJsonDocument::fromJson(out.text).object();

        // Exactly one transparent inbound, ours, on loopback with sniffing.
        const QJsonArray inbounds = root.value("inbounds").toArray();
        QCOMPARE(inbounds.size(), 2);
        const QJsonObject tproxy = inbounds.at(1).toObject();
        QCOMPARE(tproxy.value("tag").toString(), QString("tproxy-in"));
        QCOMPARE(tproxy.value("listen").toString(), QString("127.0.0.1"));
        QCOMPARE(tproxy.value("port").toInt(), 41000);
        QCOMPARE(tproxy.value("settings").toObject().value("network").toString(), QString("tcp,udp"));
        QCOMPARE(tproxy.value("streamSettings").toObject().value("sockopt").toObject().value("tproxy").toString(),
                 QString("tproxy"));
        QVERIFY(tproxy.value("sniffing").toObject().value("enabled").toBool());

        // Every outbound is marked; options already there stay.
        for (const QJsonValue &o : root.value("outbounds").toArray())
            QCOMPARE(o.toObject().value("streamSettings").toObject().value("sockopt").toObject().value("mark").toInt(), kCoreMark);
        QVERIFY(root.value("outbounds").toArray().at(0).toObject().value("streamSettings").toObject()
                    .value("sockopt").toObject().value("tcpFastOpen").toBool());
        const QJsonObject level0 = root.value("policy").toObject().value("levels").toObject().value("0").toObject();
        QCOMPARE(level0.value("handshake").toInt(), 4);
        QCOMPARE(level0.value("uplinkOnly").toInt(-1), 0);
        QCOMPARE(level0.value("downlinkOnly").toInt(-1), 0);

        // Literal addresses only; the server address joins each outbound port.
        QStringList endpoints;
        for (const ServerEndpoint &e : out.servers)
            endpoints << QStringLiteral("%1:%2").arg(e.address.toString()).arg(e.port);
        QCOMPARE(endpoints, (QStringList{"203.0.113.7:443", "2001:db8::5:8388", "198.51.100.9:443",
                                         "198.51.100.9:8443", "198.51.100.9:8388"}));
    }

    void refusesWhatItCannotCapture_data()
    {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QString>("message");
        QTest::newRow("not an object") << QByteArray("[1]") << "JSON object";
        QTest::newRow("no outbounds") << QByteArray(R"({"inbounds":[{"port":1}]})") << "no outbounds";
        QTest::newRow("old single form") << QByteArray(R"({"outbound":{"protocol":"freedom"}})") << "\"outbounds\"";
    }
    void refusesWhatItCannotCapture()
    {
        QFETCH(QByteArray, config);
        QFETCH(QString, message);
        CaptureConfig out;
        QString error;
        QVERIFY(!prepareCaptureConfig(config, {}, 41000, &out, &error));
        QVERIFY2(error.contains(message), qPrintable(error));
    }

    // Whatever a configuration holds, only parsed addresses reach the rules.
    void rulesCarryOnlyParsedAddresses()
    {
        CaptureConfig out;
        QString error;
        // Not a raw string: moc reads the braces of one as code and loses
        // every test slot after it.
        const QByteArray hostile = "{\"outbounds\":[{\"settings\":{\"vnext\":["
                                   "{\"address\":\"1.2.3.4; flush ruleset\",\"port\":443},"
                                   "{\"address\":\"5.6.7.8\",\"port\":\"443 } }\"}]}}]}";
        QVERIFY(prepareCaptureConfig(hostile, QStringLiteral("\"; delete table inet x"), 41000, &out, &error));
        QVERIFY(out.servers.isEmpty());
        GuardPlan plan;
        plan.tproxyPort = 41000;
        plan.servers = out.servers;
        const QString rules = captureRuleset(plan) + killSwitchRuleset(plan);
        QVERIFY(!rules.contains("flush") && !rules.contains("delete"));
    }

    void rulesetShape()
    {
        GuardPlan plan;
        plan.tproxyPort = 41000;
        plan.servers = {{QHostAddress("203.0.113.7"), 443}, {QHostAddress("2001:db8::5"), 8388}};
        plan.ownerUid = 1000;
        const QString capture = captureRuleset(plan);
        QVERIFY(capture.contains("tproxy ip to 127.0.0.1:41000"));
        QVERIFY(capture.contains("elements = { 203.0.113.7 . 443 }"));
        QVERIFY(capture.contains("elements = { 2001:db8::5 . 8388 }"));
        QVERIFY(capture.contains("192.168.0.0/16"));
        QVERIFY(capture.contains("reject with tcp reset"));
        const QString ks = killSwitchRuleset(plan);
        QVERIFY(ks.contains("comment \"owner 1000\""));
        QVERIFY(ks.contains("policy drop"));
        QVERIFY(ks.contains("reject with icmpx type admin-prohibited"));

        // Without the local network, DHCP still gets through.
        plan.allowLan = false;
        QVERIFY(!captureRuleset(plan).contains("192.168.0.0/16"));
        QVERIFY(killSwitchRuleset(plan).contains("udp sport 68 udp dport 67 accept"));

        // nft itself judges the syntax when it may (root), without loading anything.
        const QString nft = QStandardPaths::findExecutable("nft", {"/usr/sbin", "/sbin", "/usr/bin"});
        if (nft.isEmpty() || ::geteuid() != 0)
            QSKIP("nft check needs nft and root");
        for (bool lan : {true, false}) {
            plan.allowLan = lan;
            QProcess p;
            p.start(nft, {"-c", "-f", "-"});
            p.write((captureRuleset(plan) + killSwitchRuleset(plan)).toUtf8());
            p.closeWriteChannel();
            QVERIFY(p.waitForFinished(10000));
            QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
        }
    }

    // Excluded applications: the set and its jumps appear only where the
    // kernel can match cgroups, a scope path of any other form never reaches
    // nft, and the sets are refilled in one transaction per change.
    void exclusionRules()
    {
        GuardPlan plan;
        plan.tproxyPort = 41000;
        QVERIFY(!captureRuleset(plan).contains("cgroupv2") && !killSwitchRuleset(plan).contains("cgroupv2"));
        QVERIFY(!captureRuleset(plan).contains("0x00800000"));

        plan.cgroupLevel = 5;
        const QString scope = "user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-firefox\\x2desr-7.scope";
        plan.excludedScopes = {scope, "x\"; flush ruleset; \"", "a b", "../x", "a;b", "a\\b"};
        const QString capture = captureRuleset(plan);
        const QString ks = killSwitchRuleset(plan);
        QVERIFY(capture.contains("type cgroupsv2; elements = { \"" + scope + "\" };"));
        QVERIFY(ks.contains("type cgroupsv2; elements = { \"" + scope + "\" };"));
        QVERIFY(!(capture + ks).contains("flush") && !(capture + ks).contains("a b"));
        QVERIFY(capture.contains("socket cgroupv2 level 5 @excluded ct mark set ct mark | 0x01000000 accept"));
        QVERIFY(ks.contains("socket cgroupv2 level 5 @excluded ct mark set ct mark | 0x01000000 meta mark set 2 accept"));
        QVERIFY(ks.contains("    meta mark 255 accept\n    meta mark 2 accept\n"));
        // Before the DNS capture in the output chain, and in the guard.
        const auto dns = capture.indexOf("th dport { 53, 853 } meta mark set 1 ct mark set ct mark | 0x00800000 return");
        QVERIFY(dns > 0 && capture.indexOf("jump excluded") < dns);
        QCOMPARE(capture.count("jump excluded"), 2);
        QCOMPARE(ks.count("jump excluded"), 1);

        auto *k = new FakeKernel;
        NetGuard net{std::unique_ptr<NetBackend>(k)};
        QVERIFY(net.setExcludedScopes({"a/b.scope", "c\"d"}, true, false));
        QCOMPARE(k->lastNft, QByteArray("flush set inet corvane excluded\nadd element inet corvane excluded { \"a/b.scope\" }\n"));
        QVERIFY(net.setExcludedScopes({}, true, true));
        QCOMPARE(k->lastNft, QByteArray("flush set inet corvane excluded\nflush set inet corvane_killswitch excluded\n"));
        k->calls.clear();
        QVERIFY(net.setExcludedScopes({"a"}, false, false));
        QVERIFY(k->calls.isEmpty());

        // Without a watcher the system engine says it cannot exclude.
        SystemGuard guard(&net);
        QCOMPARE(guard.capabilities().value("appExclusions").toBool(), false);

        const QString nft = QStandardPaths::findExecutable("nft", {"/usr/sbin", "/sbin", "/usr/bin"});
        if (nft.isEmpty() || ::geteuid() != 0)
            QSKIP("nft check needs nft and root");
        plan.excludedScopes.clear();
        QProcess p;
        p.start(nft, {"-c", "-f", "-"});
        p.write((captureRuleset(plan) + killSwitchRuleset(plan)).toUtf8());
        p.closeWriteChannel();
        QVERIFY(p.waitForFinished(10000));
        QVERIFY2(p.exitCode() == 0, p.readAllStandardError().constData());
    }

    void netGuardChanges()
    {
        auto *k = new FakeKernel;
        NetGuard net{std::unique_ptr<NetBackend>(k)};
        GuardPlan plan;
        plan.tproxyPort = 41000;
        plan.killSwitch = true;
        QString error;
        QVERIFY(net.apply(plan, &error));
        // One transaction replaces both tables; then the routing.
        QCOMPARE(k->calls, (QStringList{"nft", "route replace 17231", "rule ensure 17231 fwmark 1 lookup 17231"}));
        QVERIFY(k->lastNft.contains("delete table inet corvane\n"));
        QVERIFY(k->lastNft.contains("table inet corvane_killswitch {"));

        // A tunnel over a tunnel replaces; nothing is taken away first.
        k->calls.clear();
        plan.tproxyPort = 41001;
        QVERIFY(net.apply(plan, &error));
        QCOMPARE(k->calls, (QStringList{"nft", "route replace 17231", "rule ensure 17231 fwmark 1 lookup 17231"}));

        // A routing failure takes the capture back out; the caller hears
        // what failed, never the kernel's words.
        k->calls.clear();
        k->failing = {"rule"};
        QVERIFY(!net.apply(plan, &error));
        QCOMPARE(error, QString("cannot set the tunnel's routing"));
        QCOMPARE(k->lastNft, QByteArray("table inet corvane {}\ndelete table inet corvane\n"));
        QVERIFY(k->calls.contains("route delete 17231"));

        // nft refusing the rules: reported without its text, nothing else done.
        k->calls.clear();
        k->failing = {"nft"};
        QVERIFY(!net.apply(plan, &error));
        QCOMPARE(error, QString("the firewall refused the tunnel's rules"));
        QCOMPARE(k->calls, QStringList{"nft"});

        // Releasing removes every copy of the rule a crashed engine may have left.
        k->failing.clear();
        k->rules = 3;
        k->calls.clear();
        net.releaseAll();
        QCOMPARE(k->calls.count("rule delete"), 4);
        QVERIFY(k->lastNft.contains("delete table inet corvane_killswitch"));
    }

    void ownershipAndKillSwitchLifetime()
    {
        auto *k = new FakeKernel;
        NetGuard net{std::unique_ptr<NetBackend>(k)};

        // A restarted engine finds a kill switch and its owner in the kernel.
        k->listOutput = "table inet corvane_killswitch {\n\tcomment \"owner 1000\"\n}";
        SystemGuard restarted(&net);
        restarted.recover();
        QVERIFY(restarted.blocking());
        QVERIFY(restarted.mayControl(1000) && restarted.mayControl(0) && !restarted.mayControl(1001));
        QVERIFY(!restarted.mayHear(1001));
        QVERIFY(!k->lastNft.contains("corvane_killswitch"));  // only the capture was dropped

        // Without one, every leftover goes and anyone may start.
        k->listOutput.clear();
        SystemGuard clean(&net);
        clean.recover();
        QVERIFY(!clean.blocking() && clean.mayControl(1001));
        QVERIFY(k->lastNft.contains("delete table inet corvane_killswitch"));

        CoreConfig core;
        core.text = sampleConfig();
        QString error;
        QVERIFY(clean.prepare(&core, {}, true, 1000, &error));
        QVERIFY(core.text.contains("tproxy-in") && !clean.blocking());
        QVERIFY(!clean.mayControl(1001));
        clean.coreLost();
        QVERIFY(clean.blocking());
        QVERIFY(!k->lastNft.contains("delete table inet corvane_killswitch"));
        clean.stopped();
        QVERIFY(!clean.blocking() && clean.mayControl(1001));
        QVERIFY(k->lastNft.contains("delete table inet corvane_killswitch"));

        // Switch off: the core's death lifts everything.
        QVERIFY(clean.prepare(&core, {}, false, 1000, &error));
        clean.coreLost();
        QVERIFY(!clean.blocking());
        QVERIFY(k->lastNft.contains("delete table inet corvane_killswitch"));
    }

    // Real GSettings code on GIO's in-memory backend: the restore record's
    // lifetime, and the order of changes that overtake one another.
    void desktopProxyRestoreRecord()
    {
        qputenv("GSETTINGS_BACKEND", "memory");
        auto gs = GnomeProxySettings::open();
        if (!gs)
            QSKIP("the org.gnome.system.proxy schemas are not installed");
        const QString base = QString::fromLatin1(GnomeProxySettings::kBase), socks = base + QStringLiteral(".socks");
        auto get = [&](const QString &schema, const char *key) { return gs->get(schema, QString::fromLatin1(key)).value_or(QString()); };
        auto set = [&](const QString &schema, const char *key, const QString &text) {
            QVERIFY(gs->stage(schema, QString::fromLatin1(key), text));
            gs->apply();
        };
        set(base, "mode", "'auto'");
        set(socks, "port", "1080");

        QTemporaryDir dir;
        const QString record = dir.filePath("state/corvane/proxy-restore.json");
        auto recorded = [&](const char *key) {
            QFile f(record);
            return f.open(QIODevice::ReadOnly)
                       ? QJsonDocument::fromJson(f.readAll())["gnome"][QString::fromLatin1(key)].toString()
                       : QString();
        };
        DesktopProxy proxy(record, dir.filePath("none/kioslaverc"));
        ProxyEndpoints e = proxyEndpoints(sampleConfig());
        QCOMPARE(e.socks, quint16(10808));

        int done = 0;
        proxy.apply(e, [&] { ++done; });
        QCOMPARE(get(base, "mode"), QString("'manual'"));
        QCOMPARE(get(socks, "port"), QString("10808"));
        QCOMPARE(recorded("org.gnome.system.proxy mode"), QString("'auto'"));
        struct stat st {};
        QVERIFY(::stat(QFile::encodeName(record).constData(), &st) == 0);
        QCOMPARE(st.st_mode & 0777, 0600u);
        QTRY_COMPARE(done, 1);

        // A second tunnel before any restore must not record our own values.
        e.socks = 20000;
        proxy.apply(e, [&] { ++done; });
        QCOMPARE(get(socks, "port"), QString("20000"));
        QCOMPARE(recorded("org.gnome.system.proxy.socks port"), QString("1080"));

        // A restore that comes before the apply was stored has the last word.
        proxy.restore();
        QCOMPARE(get(base, "mode"), QString("'auto'"));
        QCOMPARE(get(socks, "port"), QString("1080"));
        QTRY_VERIFY(!QFile::exists(record));
        QCOMPARE(done, 1);

        // A tunnel that comes while a restore is being stored keeps the record.
        proxy.apply(e, [&] { ++done; });
        proxy.restore();
        proxy.apply(e, [&] { ++done; });
        proxy.waitUntilStored();
        QCOMPARE(recorded("org.gnome.system.proxy mode"), QString("'auto'"));
        QTRY_COMPARE(done, 2);
        QVERIFY(QFile::exists(record));
        proxy.restore();
        QTRY_VERIFY(!QFile::exists(record));

        // Prepared while the core starts: the user's values are recorded, but
        // nothing reaches the settings before apply(); a core that fails
        // leaves them as they were.
        proxy.prepare(e);
        QCOMPARE(recorded("org.gnome.system.proxy mode"), QString("'auto'"));
        QCOMPARE(get(base, "mode"), QString("'auto'"));
        proxy.restore();
        QTRY_VERIFY(!QFile::exists(record));
        QCOMPARE(get(base, "mode"), QString("'auto'"));
        QCOMPARE(get(socks, "port"), QString("1080"));
        proxy.prepare(e);
        proxy.apply(e, [&] { ++done; });
        QCOMPARE(get(socks, "port"), QString("20000"));
        QTRY_COMPARE(done, 3);
        // Endpoints other than the prepared ones are the ones that count.
        proxy.prepare(e);
        e.socks = 20001;
        proxy.apply(e, [&] { ++done; });
        QCOMPARE(get(socks, "port"), QString("20001"));
        QCOMPARE(recorded("org.gnome.system.proxy.socks port"), QString("1080"));
        QTRY_COMPARE(done, 4);
        proxy.restore();
        QTRY_VERIFY(!QFile::exists(record));
        QCOMPARE(get(socks, "port"), QString("1080"));

        // A record is outside input: each value is checked against its key,
        // and the good ones still come back.
        set(base, "ignore-hosts", "['intranet.example']");
        QDir().mkpath(QFileInfo(record).absolutePath());
        QFile f(record);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(R"({"gnome":{"org.gnome.system.proxy mode":"'bogus'","org.gnome.system.proxy ignore-hosts":"@as []",
                             "org.gnome.system.proxy.socks port":"70000","org.gnome.system.proxy.socks host":"'a' 'b'",
                             "org.gnome.system.proxy.http port":"3128"}})");
        f.close();
        proxy.restore();
        QCOMPARE(get(base, "ignore-hosts"), QString("@as []"));
        QCOMPARE(get(base + QStringLiteral(".http"), "port"), QString("3128"));
        QCOMPARE(get(base, "mode"), QString("'auto'"));
        QCOMPARE(get(socks, "port"), QString("1080"));
        QCOMPARE(get(socks, "host"), QString("''"));
        QTRY_VERIFY(!QFile::exists(record));
    }
};

QTEST_GUILESS_MAIN(CaptureTest)
#include "capture_test.moc"
