/*
 * Runs the update service against a real development HTTP server on loopback, from the version
 * check through download and verification to the installer start, and then the banner and shell
 * controllers built on it. The service gets options whose process start and client exit are
 * recorded in members, so an install can be observed without launching anything or quitting the
 * test. Parsing, file naming and command splitting are static functions checked with data tables.
 * Before each test, init() resets the server, the preferences, the recorders and the temporary
 * folder, because the whole class shares them.
 */
#include "core/platform/failure.h"
#include "core/services/registry.h"
#include "core/services/update_service.h"
#include "core/storage/preferences.h"
#include "coro_test.h"
#include "dev_http.h"
#include "features/shell/main_shell_controller.h"
#include "features/update/update_banner_controller.h"
#include "service_process.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QtTest>

using namespace corvane;
using namespace corvane::testing;

namespace {

// The development service's fixed publisher key (devserver/installer.cpp).
const QString kDevPublisherKey = QStringLiteral("5/FioQvsVZr+oZXk3OhLaVaNXSywlj60RsBoXisX8vA=");

struct Started {
    QString program;
    QStringList args;
};

} // namespace

class UpdateTest : public QObject {
    Q_OBJECT

    DevServer m_dev;
    // The root of the service's download folder. init() empties it between tests, since a file
    // left by an earlier download could be reused and hide a transfer that should have run.
    QTemporaryDir m_tmp;
    MemoryPreferences m_prefs;
    QList<Started> m_started;
    int m_exits = 0;
    bool m_startSucceeds = true;

    // Options that point the service at the local server and the temporary folder. The default
    // build 12 is the reference for most offers below: build 13 is newer than it, build 12 is not.
    UpdateService::Options options(const QString &build = QStringLiteral("12"))
    {
        UpdateService::Options o;
        o.apiBase = m_dev.apiBase();
        o.buildText = build;
        o.version = QStringLiteral("1.2.0");
        o.tempRoot = m_tmp.path();
        o.publisherKey = kDevPublisherKey;
        o.installCommand = QStringLiteral("fake-installer --package {file}");
        // The call is recorded before the result is returned, so a refused start leaves an entry
        // too; a test that goes on after one has to clear the list first.
        o.startProcess = [this](const QString &program, const QStringList &args) {
            m_started.append({program, args});
            return m_startSucceeds;
        };
        o.exitClient = [this] { ++m_exits; };
        return o;
    }

    void offer(const QJsonObject &version)
    {
        devRequest(m_dev.base(), "POST", QStringLiteral("/dev/version"), version);
    }

    QString installerUrl(const QString &name) const { return m_dev.base() + QStringLiteral("/downloads/") + name; }

    // The offer the service makes for a newer build with the devserver's defaults.
    UpdateInfo offeredInfo(UpdateService &service, const QString &name)
    {
        offer({{"build", 13}, {"latest", "1.3.0"}, {"url", installerUrl(name)}});
        const std::optional<UpdateInfo> info = await(service.check());
        // QVERIFY returns from the function without a value, which does not compile in one that
        // returns UpdateInfo, so a missing offer is thrown instead of dereferenced.
        if (!info)
            throw std::runtime_error("no offer");
        return *info;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        QVERIFY(m_dev.start({QStringLiteral("--no-vpn-servers")}));
    }

    // QtTest calls this before each test function and again before each row of a data-driven one,
    // so rows cannot depend on what an earlier row left.
    void init()
    {
        devRequest(m_dev.base(), "POST", QStringLiteral("/dev/reset"));
        m_prefs.values.clear();
        m_prefs.failing = false;
        m_started.clear();
        m_exits = 0;
        m_startSucceeds = true;
        // removeRecursively() deletes the root folder itself along with its contents, so it is
        // created again at once; QTemporaryDir still holds the same path and removes it at the
        // end.
        QDir(m_tmp.path()).removeRecursively();
        QDir().mkpath(m_tmp.path());
    }

    void buildNumber_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("expected");
        QTest::newRow("decimal") << "42" << 42;
        QTest::newRow("not a number") << "42a" << 0;
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("fraction") << "4.2" << 0;
    }
    // The text has to be a whole decimal number. Anything else gives 0 and not the digits that
    // could be read, so "4.2" is 0 and not 4. With a running build of 0 even an offered build 1
    // counts as newer, as a row of parseAnswer() shows.
    void buildNumber()
    {
        QFETCH(QString, text);
        QFETCH(int, expected);
        QCOMPARE(UpdateService::buildNumberOf(text), expected);
    }

    // Only the build numbers decide; a member of the wrong type spoils the answer.
    void parseAnswer_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("current");
        QTest::addColumn<bool>("offered");
        QTest::addColumn<QString>("latest");
        QTest::addColumn<bool>("mandatory");
        QTest::addColumn<QString>("url");
        const auto w = [](const QByteArray &entry) { return R"({"data":{"windows":)" + entry + "}}"; };
        QTest::newRow("newer build") << w(R"({"build":13,"latest":"1.3.0","mandatory":true,"url":"u"})") << 12
                                     << true << "1.3.0" << true << "u";
        QTest::newRow("same build") << w(R"({"build":12,"latest":"9.9.9"})") << 12 << false << "" << false << "";
        QTest::newRow("older build, newer text") << w(R"({"build":11,"latest":"2.0.0"})") << 12 << false << "" << false << "";
        // 12.9 is cut to 12, which is not above the running 12; rounding would give 13 and an
        // offer.
        QTest::newRow("fraction truncated") << w(R"({"build":12.9})") << 12 << false << "" << false << "";
        QTest::newRow("running build unreadable") << w(R"({"build":1})") << 0 << true << "" << false << "";
        // The running build is 0 here, so the row would also catch a missing build that is read as
        // some positive default.
        QTest::newRow("no build") << w(R"({"latest":"1.3.0"})") << 0 << false << "" << false << "";
        QTest::newRow("nulls read as absent") << w(R"({"build":13,"latest":null,"mandatory":null,"notes":null,"url":null})")
                                               << 12 << true << "" << false << "";
        // The build alone would be an offer. One optional member of the wrong type discards the
        // whole answer, unlike a null, which counts as missing.
        QTest::newRow("notes a number") << w(R"({"build":13,"notes":5})") << 12 << false << "" << false << "";
        QTest::newRow("build a string") << w(R"({"build":"13"})") << 12 << false << "" << false << "";
        QTest::newRow("mandatory a string") << w(R"({"build":13,"mandatory":"yes"})") << 12 << false << "" << false << "";
        QTest::newRow("size announced") << w(R"({"build":13,"size":262144})") << 12 << true << "" << false << "";
        // Each of these would be an offer without its size: a number far beyond 64 bits, a
        // negative one, a fraction, a string and 2^40 + 1. An announced size later bounds the
        // download, so an unusable one discards the answer.
        for (const char *size : {"1e300", "-1", "1.5", "\"5\"", "1099511627777"})
            QTest::addRow("size %s", size) << w(R"({"build":13,"size":)" + QByteArray(size) + "}") << 12 << false << ""
                                           << false << "";
        QTest::newRow("no windows entry") << QByteArray(R"({"data":{"android":{"build":99}}})") << 12 << false << "" << false << "";
        QTest::newRow("data null") << QByteArray(R"({"data":null})") << 12 << false << "" << false << "";
        QTest::newRow("not an object") << QByteArray("[1]") << 12 << false << "" << false << "";
        QTest::newRow("not JSON") << QByteArray("<html>") << 12 << false << "" << false << "";
    }
    void parseAnswer()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, current);
        QFETCH(bool, offered);
        const auto info = UpdateService::parseAnswer(body, current);
        QCOMPARE(info.has_value(), offered);
        if (!info)
            return;
        QTEST(info->latest, "latest");
        QTEST(info->mandatory, "mandatory");
        QTEST(info->url, "url");
    }

    void fileName_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "https://h/d/setup-1.3.exe" << "setup-1.3.exe";
        // The query has to be cut off before the last slash is looked for; otherwise this row
        // would give "def".
        QTest::newRow("query dropped") << "https://h/d/setup.exe?sig=abc/def" << "setup.exe";
        QTest::newRow("empty") << "https://h/d/" << "corvane-update.bin";
        QTest::newRow("parent reference") << "https://h/d/.." << "corvane-update.bin";
        QTest::newRow("current folder") << "https://h/d/." << "corvane-update.bin";
        // After C++ escapes the last part is ..\..\evil.exe. It has no forward slash, but on
        // Windows its backslashes separate folders and would lead out of the download folder, so
        // the fixed name replaces it whole.
        QTest::newRow("backslash") << "https://h/d/..\\..\\evil.exe" << "corvane-update.bin";
        QTest::newRow("drive prefix") << "https://h/d/C:evil.exe" << "corvane-update.bin";
    }
    void fileName()
    {
        QFETCH(QString, url);
        QTEST(UpdateService::fileNameFor(url), "expected");
    }

    // The path in these rows contains a space. It has to stay one argument, so the command must be
    // split before the path is put in; the other order would give "/t/a" and "b.deb".
    void installArguments_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("placeholder") << "pkexec apt-get install --yes {file}"
                                     << QStringList{"pkexec", "apt-get", "install", "--yes", "/t/a b.deb"};
        QTest::newRow("appended") << "/opt/corvane/install" << QStringList{"/opt/corvane/install", "/t/a b.deb"};
        QTest::newRow("quoted program") << "\"/opt/my installer\" --file={file}"
                                        << QStringList{"/opt/my installer", "--file=/t/a b.deb"};
        // An empty command yields an empty list. Appending the path here would make the package
        // itself the program to run.
        QTest::newRow("none") << "" << QStringList{};
    }
    void installArguments()
    {
        QFETCH(QString, command);
        QTEST(UpdateService::installArguments(command, QStringLiteral("/t/a b.deb")), "expected");
    }

    // The check over loopback: the devserver's answer, its failures.
    void checkAgainstService()
    {
        // check() has one answer for no update, a failing server and an unusable body: an empty
        // optional. The steps below go through these in turn, and a caller does not need to catch
        // anything for them.
        UpdateService service(options(), &m_prefs);
        QVERIFY(!await(service.check())); // the devserver offers the running build
        offer({{"build", 13}, {"latest", "1.3.0"}, {"mandatory", true}});
        auto info = await(service.check());
        QVERIFY(info);
        QCOMPARE(info->latest, QStringLiteral("1.3.0"));
        QVERIFY(info->mandatory);
        QCOMPARE(info->sha256.size(), 64);
        QVERIFY(!info->signature.isEmpty());

        devFail(m_dev.base(), {{"path", "/api/app-version"}, {"status", 503}});
        QVERIFY(!await(service.check()));
        offer({{"notes", 7}});
        QVERIFY(!await(service.check()));

        UpdateService::Options closed = options();
        closed.apiBase = closedPortBase();
        UpdateService unreachable(closed, &m_prefs);
        QVERIFY(!await(unreachable.check()));
    }

    // A real download with progress lands in the private folder and verifies.
    void downloadAndVerify()
    {
        UpdateService service(options(), &m_prefs);
        const UpdateInfo info = offeredInfo(service, QStringLiteral("corvane-1.3.0.deb"));
        QList<double> progress;
        const QString path = await(service.download(info.url, [&](double f) { progress << f; }));
        QCOMPARE(path, service.updatesFolder() + QStringLiteral("/corvane-1.3.0.deb"));
        QVERIFY(QFileInfo::exists(path));
        QVERIFY(!QFileInfo::exists(path + QStringLiteral(".part")));
        // The mask keeps the two read bits of group and others; both have to be zero, so other
        // accounts cannot list the folder.
        QCOMPARE(QFileInfo(service.updatesFolder()).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
                 QFileDevice::Permissions());
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.last(), 1.0);
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));
        // verifyFile() returns the reason for a refusal, and an empty string when the file passes.
        // The checks below change one input at a time, so each refusal comes from that input.
        QCOMPARE(UpdateService::verifyFile(path, info, kDevPublisherKey), QString());

        // What verification refuses.
        UpdateInfo wrongSum = info;
        wrongSum.sha256 = QString(64, QLatin1Char('0'));
        QCOMPARE(UpdateService::verifyFile(path, wrongSum, kDevPublisherKey), QStringLiteral("checksum mismatch"));
        UpdateInfo noSum = info;
        noSum.sha256.clear();
        QVERIFY(!UpdateService::verifyFile(path, noSum, kDevPublisherKey).isEmpty());
        UpdateInfo otherSig = info;
        otherSig.signature = QString::fromLatin1(QByteArray(64, 'x').toBase64());
        QCOMPARE(UpdateService::verifyFile(path, otherSig, kDevPublisherKey),
                 QStringLiteral("signature is not the publisher's"));
        QCOMPARE(UpdateService::verifyFile(path, info, QString()), QStringLiteral("no publisher key configured"));
        const QString otherKey = QString::fromLatin1(QByteArray(32, '\x07').toBase64());
        QVERIFY(!UpdateService::verifyFile(path, info, otherKey).isEmpty());

        // A file of the server's length is reused at once; another one is fetched anew.
        progress.clear();
        QCOMPARE(await(service.download(info.url, [&](double f) { progress << f; })), path);
        QCOMPARE(progress, QList<double>{1.0});
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // Seven bytes differ from the server's length, which is the sign that makes the
            // service fetch again. The passing verification afterwards shows that the old content
            // is gone.
            f.write("partial");
        }
        progress.clear();
        QCOMPARE(await(service.download(info.url, [&](double f) { progress << f; })), path);
        QVERIFY(progress.size() >= 1);
        QCOMPARE(UpdateService::verifyFile(path, info, kDevPublisherKey), QString());
    }

    void downloadFailures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QJsonObject>("rule");
        QTest::newRow("not found") << "bad name!" << QJsonObject{};
        QTest::newRow("server error") << "a.deb" << QJsonObject{{"path", "/downloads/a.deb"}, {"status", 500}};
        QTest::newRow("dropped") << "a.deb" << QJsonObject{{"path", "/downloads/a.deb"}, {"drop", true}, {"count", 2}};
    }
    void downloadFailures()
    {
        QFETCH(QString, name);
        QFETCH(QJsonObject, rule);
        if (!rule.isEmpty())
            devFail(m_dev.base(), rule);
        UpdateService service(options(), &m_prefs);
        QVERIFY_THROWS_EXCEPTION(Failure, await(service.download(installerUrl(name), {})));
        // QDir::Files leaves the folder itself out of account; what counts is that neither the
        // file nor its .part is left.
        QCOMPARE(QDir(service.updatesFolder()).entryList(QDir::Files), QStringList());
    }

    void cancelledDownloadLeavesNothing()
    {
        devFail(m_dev.base(), {{"path", "/downloads/slow.deb"}, {"hang", true}});
        UpdateService service(options(), &m_prefs);
        // The callback runs in the event loop that await() turns. QTRY_VERIFY waits until the
        // transfer is under way, since a cancel before that would find nothing to stop. With the
        // service as context the timer does not fire after the service is gone.
        QTimer::singleShot(0, &service, [&] { QTRY_VERIFY(service.downloading()); service.cancelDownload(); });
        QVERIFY_THROWS_EXCEPTION(Failure, await(service.download(installerUrl(QStringLiteral("slow.deb")), {})));
        QCOMPARE(QDir(service.updatesFolder()).entryList(QDir::Files), QStringList());
    }

    // A download is bounded: by the announced size plus a margin (or the
    // configured maximum without one), by pauses and by its whole time. A
    // cut-off download leaves nothing behind.
    void downloadLimits_data()
    {
        QTest::addColumn<QString>("limit");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("why");
        QTest::newRow("announced size") << "size" << true << "";
        QTest::newRow("announced too small") << "small size" << false << "larger than";
        QTest::newRow("over the maximum, nothing announced") << "maximum" << false << "larger than";
        QTest::newRow("stalled") << "gap" << false << "";
        QTest::newRow("over the whole time") << "total" << false << "took longer";
    }
    void downloadLimits()
    {
        QFETCH(QString, limit);
        QFETCH(bool, ok);
        QFETCH(QString, why);
        UpdateService::Options o = options();
        qint64 announced = 0;
        const QString name = QStringLiteral("limits.deb");
        if (limit == QLatin1String("size")) {
            UpdateService probe(options(), &m_prefs);
            announced = offeredInfo(probe, name).size;
            QCOMPARE(announced, qint64(256 * 1024));
        }
        if (limit == QLatin1String("small size")) {
            announced = 128 * 1024; // the real file is 256 KiB
            // The bound becomes 131072 + 1024 = 132096 bytes, well below the file's 262144, so the
            // transfer has to be refused.
            o.downloadMargin = 1024;
        }
        // Nothing is announced in this row, so the configured maximum of 1024 bytes is the bound
        // that applies.
        if (limit == QLatin1String("maximum"))
            o.maxDownloadBytes = 1024;
        if (limit == QLatin1String("gap") || limit == QLatin1String("total"))
            devFail(m_dev.base(), {{"path", "/downloads/" + name}, {"hang", true}});
        if (limit == QLatin1String("gap"))
            o.downloadGapLimit = std::chrono::milliseconds(200);
        if (limit == QLatin1String("total"))
            o.downloadTimeLimit = std::chrono::milliseconds(300);
        // Built after the limits are set, because the options are handed over at construction.
        UpdateService service(o, &m_prefs);
        QElapsedTimer t;
        t.start();
        try {
            const QString path = await(service.download(installerUrl(name), {}, announced));
            QVERIFY(ok);
            QCOMPARE(QFileInfo(path).size(), qint64(256 * 1024));
        } catch (const Failure &f) {
            QVERIFY2(!ok, qPrintable(f.message()));
            // An empty "why" is contained in any text, so the row for pauses accepts whatever
            // message comes.
            QVERIFY2(f.message().contains(why), qPrintable(f.message()));
            QCOMPARE(QDir(service.updatesFolder()).entryList(QDir::Files), QStringList());
        }
        QVERIFY(t.elapsed() < 5000);
    }

    // Only a verified package reaches the installer, and only after the marker.
    void install()
    {
        // The steps run in the order verify, store the marker, start the installer, exit the
        // client. The parts of this test break one step at a time and look at what must not have
        // happened after it.
        UpdateService service(options(), &m_prefs);
        const UpdateInfo info = offeredInfo(service, QStringLiteral("corvane-1.3.0.deb"));
        const QString path = await(service.download(info.url, {}));

        UpdateInfo tampered = info;
        tampered.sha256 = QString(64, QLatin1Char('f'));
        QVERIFY_THROWS_EXCEPTION(Failure, await(service.install(path, tampered)));
        QVERIFY(m_started.isEmpty());
        QVERIFY(!m_prefs.contains(prefs::pendingUpdateVersion));

        m_startSucceeds = false;
        QVERIFY_THROWS_EXCEPTION(Failure, await(service.install(path, info)));
        // A client that quit without a running installer would leave the user with nothing, so the
        // exit depends on the start's success.
        QCOMPARE(m_exits, 0);

        m_startSucceeds = true;
        // The refused start above was recorded too and would spoil the count.
        m_started.clear();
        await(service.install(path, info));
        QCOMPARE(m_started.size(), 1);
        QCOMPARE(m_started[0].program, QStringLiteral("fake-installer"));
        QCOMPARE(m_started[0].args, (QStringList{QStringLiteral("--package"), path}));
        QCOMPARE(m_prefs.getString(prefs::pendingUpdateVersion), std::optional<QString>(QStringLiteral("1.3.0")));
        QCOMPARE(m_exits, 1);

        // A store that cannot be written stops the install before the start.
        m_started.clear();
        m_prefs.failing = true;
        QVERIFY_THROWS_EXCEPTION(std::exception, await(service.install(path, info)));
        QVERIFY(m_started.isEmpty());
    }

    // The marker is taken up when a known earlier build gives way to another: 41 to 42 shows the
    // notice and clears it. On an unchanged build the marker stays, so the notice is not lost when
    // the client is opened again before the update is in place. A first run shows nothing either.
    void justUpdated_data()
    {
        QTest::addColumn<int>("lastSeen"); // -1: never stored
        QTest::addColumn<QString>("build");
        QTest::addColumn<bool>("pending");
        QTest::addColumn<bool>("shows");
        QTest::addColumn<bool>("pendingAfter");
        QTest::newRow("41 to 42 with marker") << 41 << "42" << true << true << false;
        QTest::newRow("same build keeps marker") << 42 << "42" << true << false << true;
        QTest::newRow("upgrade without marker") << 41 << "42" << false << false << false;
        QTest::newRow("first run ever") << -1 << "42" << true << false << true;
    }
    void justUpdated()
    {
        QFETCH(int, lastSeen);
        QFETCH(QString, build);
        QFETCH(bool, pending);
        QFETCH(bool, shows);
        QFETCH(bool, pendingAfter);
        if (lastSeen >= 0)
            m_prefs.setInt(prefs::lastSeenBuild, lastSeen);
        if (pending)
            m_prefs.setString(prefs::pendingUpdateVersion, QStringLiteral("4.2.0-stored"));
        UpdateService service(options(build), &m_prefs);
        const auto version = await(service.consumeJustUpdatedVersion());
        QCOMPARE(version.has_value(), shows);
        if (version)
            QCOMPARE(*version, QStringLiteral("1.2.0")); // the running version, not the stored text
        QCOMPARE(m_prefs.contains(prefs::pendingUpdateVersion), pendingAfter);
        // The running build is stored in each row, the first run included, so the next start has
        // something to compare with.
        QCOMPARE(m_prefs.getInt(prefs::lastSeenBuild), std::optional<int>(build.toInt()));
    }

    // The banner's phases over a real download, its download failure and a
    // package that fails verification.
    void bannerStates()
    {
        AppSettings settings;
        settings.apiBase = m_dev.apiBase();
        Registry registry(settings);
        registry.setPreferences(std::make_unique<MemoryPreferences>());
        UpdateService *service = UpdateService::attach(&registry, options());
        const UpdateInfo info = offeredInfo(*service, QStringLiteral("corvane-banner.deb"));

        UpdateBannerController banner;
        banner.setRegistry(&registry);
        banner.setOffer(info.toMap());
        QCOMPARE(banner.phase(), QStringLiteral("available"));
        QList<double> seen;
        connect(&banner, &UpdateBannerController::changed, this, [&] { seen << banner.progress(); });
        banner.primaryAction();
        QCOMPARE(banner.phase(), QStringLiteral("downloading"));
        QTRY_COMPARE(banner.phase(), QStringLiteral("ready"));
        QVERIFY(seen.size() >= 2);
        QCOMPARE(banner.error(), QString());
        QVERIFY(QFileInfo::exists(banner.filePath()));

        // Tampered package: not started, error, still ready.
        QVariantMap bad = info.toMap();
        bad[QStringLiteral("sha256")] = QString(64, QLatin1Char('a'));
        // The new offer differs in its checksum alone. The file has been downloaded already, so
        // the same action now leads to the installation, where verification refuses it.
        banner.setOffer(bad);
        banner.primaryAction();
        QTRY_COMPARE(banner.error(), QStringLiteral("Не удалось установить"));
        QCOMPARE(banner.phase(), QStringLiteral("ready"));
        QVERIFY(m_started.isEmpty());

        // A failed download returns to "available" with its error.
        UpdateBannerController failing;
        failing.setRegistry(&registry);
        QVariantMap missing = info.toMap();
        missing[QStringLiteral("url")] = installerUrl(QStringLiteral("gone.deb"));
        devFail(m_dev.base(), {{"path", "/downloads/gone.deb"}, {"status", 404}});
        failing.setOffer(missing);
        failing._download();
        QTRY_COMPARE(failing.error(), QStringLiteral("Не удалось загрузить"));
        QCOMPARE(failing.phase(), QStringLiteral("available"));

        // "Отмена" while downloading: back to "Скачать" without an error, and
        // the aborted transfer's late failure changes nothing.
        UpdateBannerController cancelled;
        cancelled.setRegistry(&registry);
        QVariantMap slow = info.toMap();
        slow[QStringLiteral("url")] = installerUrl(QStringLiteral("slow.deb"));
        devFail(m_dev.base(), {{"path", "/downloads/slow.deb"}, {"hang", true}});
        cancelled.setOffer(slow);
        cancelled.primaryAction();
        QTRY_VERIFY(service->downloading());
        cancelled.cancelDownload();
        QCOMPARE(cancelled.phase(), QStringLiteral("available"));
        QCOMPARE(cancelled.error(), QString());
        // The phase is reset at once, but the aborted transfer ends later. The wait covers its
        // end, and 50 ms more give its failure time to reach the controller.
        QTRY_VERIFY(!service->downloading());
        QTest::qWait(50);
        QCOMPARE(cancelled.error(), QString());
        QCOMPARE(cancelled.phase(), QStringLiteral("available"));
    }

    // The first shell of the process checks; a later one (after signing out
    // and in) does not.
    void oncePerProcess()
    {
        offer({{"build", 13}, {"latest", "1.3.0"}, {"url", installerUrl(QStringLiteral("x.deb"))}});
        AppSettings settings;
        settings.apiBase = m_dev.apiBase();
        Registry registry(settings);
        auto prefs = std::make_unique<MemoryPreferences>();
        // Last seen build 11, running build 12 and a stored marker: by the rules of justUpdated()
        // this start shows the notice.
        prefs->setInt(prefs::lastSeenBuild, 11);
        prefs->setString(prefs::pendingUpdateVersion, QStringLiteral("1.2.0"));
        registry.setPreferences(std::move(prefs));
        UpdateService::attach(&registry, options());

        auto first = std::make_unique<MainShellController>();
        first->setRegistry(&registry);
        // No QML engine creates the controller here, so the call that the engine makes after
        // setting the properties is made by hand.
        first->componentComplete();
        QVERIFY(first->ranUpdateCheck());
        QTRY_VERIFY(!first->offeredUpdate().isEmpty());
        QCOMPARE(first->justUpdatedVersion(), QStringLiteral("1.2.0"));
        QCOMPARE(first->offeredUpdate().value(QStringLiteral("latest")).toString(), QStringLiteral("1.3.0"));
        first->clearJustUpdated();
        QCOMPARE(first->justUpdatedVersion(), QString());
        first.reset();

        // The same registry serves the second shell, so the knowledge that the check was made has
        // to outlive the first controller.
        MainShellController second;
        second.setRegistry(&registry);
        second.componentComplete();
        QVERIFY(!second.ranUpdateCheck());
        QTest::qWait(0);
        QVERIFY(second.offeredUpdate().isEmpty());
    }
};

// No window is needed, so the test runs on QCoreApplication and works without a display.
QTEST_GUILESS_MAIN(UpdateTest)
#include "test_update.moc"
