// Self-update end to end: the real client is offered a newer build by the
// development service, downloads and verifies it, hands it to the installer
// command (a stand-in script from the settings) and ends; the next run of a
// newer build shows the "updated" banner once.
//
// With CORVANE_E2E_PACKAGE naming a .deb made by scripts/package, the service
// offers that package (signed with the development key) and the installer
// command really installs it with apt-get: scripts/package --check runs it so.

#include "automation_client.h"
#include "e2e_fixture.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QSettings>
#include <QtTest>

using namespace corvane::testing;

class UpdateE2e : public QObject {
    Q_OBJECT

    E2eWorld m_world;

    static bool waitFor(const std::function<bool()> &done, int timeoutMs = 15000)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            if (done())
                return true;
            QTest::qWait(100);
        }
        return false;
    }

    // A package made by scripts/package to offer instead of a stand-in.
    static QString package() { return qEnvironmentVariable("CORVANE_E2E_PACKAGE"); }

    bool signIn(AutomationClient &app, const QString &email) { return m_world.signIn(app, email); }

    void shoot(AutomationClient &app, const QString &name)
    {
        const QString dir = qEnvironmentVariable("CORVANE_SCREENSHOT_DIR");
        if (!dir.isEmpty())
            QVERIFY(app.screenshot(dir + QStringLiteral("/e2e_update_") + name + QStringLiteral(".png")));
    }

private slots:
    void initTestCase()
    {
        QStringList args;
        if (!package().isEmpty())
            args << QStringLiteral("--downloads") << QFileInfo(package()).absolutePath();
        QVERIFY2(m_world.start(args), "the development service or the engine did not start");
    }

    void offeredUpdateInstallsAndIsAnnouncedOnce()
    {
        const bool realPackage = !package().isEmpty();
        const QString fileName = realPackage ? QFileInfo(package()).fileName() : QStringLiteral("corvane-1.3.0.deb");
        // The installer command records its arguments and, with a real
        // package, installs it the way the default command would.
        const QString record = m_world.path(QStringLiteral("installer-called"));
        const QString script = m_world.path(QStringLiteral("installer.sh"));
        {
            QFile f(script);
            QVERIFY(f.open(QIODevice::WriteOnly));
            const QByteArray install = realPackage
                ? "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \"$1\" > \"$0.log\" 2>&1; echo \"exit $?\"; "
                : "";
            f.write("#!/bin/sh\n{ printf '%s\\n' \"$@\"; " + install + "} > \"$0.tmp\" && mv \"$0.tmp\" \""
                    + record.toUtf8() + "\"\n");
        }
        QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        const QString dev = m_world.devserver.base();
        const QString publisherKey = devRequest(dev, "POST", QStringLiteral("/dev/version"),
                                                {{"build", 13}, {"latest", "1.3.0"},
                                                 {"url", dev + QStringLiteral("/downloads/") + fileName}})
                                         .toObject().value("data").toObject().value("publisherKey").toString();
        QVERIFY(!publisherKey.isEmpty());

        QProcessEnvironment env = m_world.clientEnv(QStringLiteral("upd"));
        env.insert(QStringLiteral("CORVANE_UPDATE_PUBLISHER_KEY"), publisherKey);
        env.insert(QStringLiteral("CORVANE_UPDATE_INSTALL_COMMAND"), script + QStringLiteral(" {file}"));
        QDir().mkpath(m_world.path(QStringLiteral("tmp")));
        env.insert(QStringLiteral("TMPDIR"), m_world.path(QStringLiteral("tmp")));
        const QString platform = qEnvironmentVariable("CORVANE_E2E_PLATFORM");
        if (!platform.isEmpty())
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        const QStringList geometry{QStringLiteral("-qwindowgeometry"), QStringLiteral("480x860")};

        {
            AutomationClient app;
            QVERIFY(app.start(geometry, env));
            QVERIFY(signIn(app, QStringLiteral("demo@corvane.example")));
            QVERIFY(app.waitText(QStringLiteral("Доступно обновление 1.3.0"), 15000));
            shoot(app, QStringLiteral("offer"));
            QVERIFY(app.clickName(QStringLiteral("updateAction")));
            QVERIFY(app.waitText(QStringLiteral("Готово к установке"), 20000));
            shoot(app, QStringLiteral("ready"));
            QVERIFY(app.clickName(QStringLiteral("updateAction")));
            QVERIFY(waitFor([&] { return QFileInfo::exists(record); }, realPackage ? 300000 : 15000));
            app.stop();
        }

        // The installer got the verified package, the one the service signed.
        QFile called(record);
        QVERIFY(called.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(called.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY(!lines.isEmpty());
        const QString path = lines.first();
        QVERIFY2(path.endsWith(QStringLiteral("/updates/") + fileName), qPrintable(path));
        const auto sha256Of = [](const QString &file) {
            QFile f(file);
            return f.open(QIODevice::ReadOnly)
                ? QString::fromLatin1(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex())
                : QString();
        };
        const QString sum = sha256Of(path);
        const QJsonObject offer = devRequest(dev, "GET", QStringLiteral("/api/app-version")).toObject()
                                      .value("data").toObject().value("windows").toObject();
        QVERIFY(!sum.isEmpty());
        QCOMPARE(sum, offer.value("sha256").toString());
        if (realPackage) {
            QCOMPARE(sum, sha256Of(package()));
            QFile log(script + QStringLiteral(".log"));
            const QByteArray apt = log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
            QVERIFY2(lines.size() == 2 && lines.at(1) == QStringLiteral("exit 0"), apt.constData());
        }

        // The next run is of a newer build: the last run recorded an older one.
        const QString prefsFile = env.value(QStringLiteral("XDG_CONFIG_HOME")) + QStringLiteral("/corvane/preferences.ini");
        {
            QSettings prefs(prefsFile, QSettings::IniFormat);
            QCOMPARE(prefs.value(QStringLiteral("pending_update_version")).toString(), QStringLiteral("text:1.3.0"));
            prefs.setValue(QStringLiteral("last_seen_build"), QStringLiteral("int:11"));
        }
        devRequest(dev, "POST", QStringLiteral("/dev/reset"));
        {
            AutomationClient app;
            QVERIFY(app.start(geometry, env));
            QVERIFY(app.waitText(QStringLiteral("Обновлено до 1.2.0"), 20000));
            shoot(app, QStringLiteral("updated"));
            app.stop();
        }
        {
            QSettings prefs(prefsFile, QSettings::IniFormat);
            QVERIFY(!prefs.contains(QStringLiteral("pending_update_version")));
        }
        {
            AutomationClient app;
            QVERIFY(app.start(geometry, env));
            QVERIFY(app.waitLocation(QStringLiteral("/"), 20000));
            QVERIFY(app.waitText(QStringLiteral("VPN"), 10000));
            QVERIFY(!app.waitText(QStringLiteral("Обновлено до 1.2.0"), 1500));
            app.stop();
        }
    }

    // The banner lives in the shell; the support chat is laid over it and
    // the way back uncovers the same shell, banner and settings as they were.
    void bannerSurvivesTheSupportChatAndBack()
    {
        const QString dev = m_world.devserver.base();
        devRequest(dev, "POST", QStringLiteral("/dev/reset"));
        devRequest(dev, "POST", QStringLiteral("/dev/version"),
                   {{"build", 14}, {"latest", "1.4.0"}, {"mandatory", true},
                    {"url", dev + QStringLiteral("/downloads/corvane-1.4.0.deb")}});
        QProcessEnvironment env = m_world.clientEnv(QStringLiteral("stack"));
        QDir().mkpath(m_world.path(QStringLiteral("tmp-stack")));
        env.insert(QStringLiteral("TMPDIR"), m_world.path(QStringLiteral("tmp-stack")));
        const QString platform = qEnvironmentVariable("CORVANE_E2E_PLATFORM");
        if (!platform.isEmpty())
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);

        AutomationClient app;
        QVERIFY(app.start({QStringLiteral("-qwindowgeometry"), QStringLiteral("800x1600")}, env));
        QVERIFY(signIn(app, QStringLiteral("demo@corvane.example")));
        QVERIFY(app.waitText(QStringLiteral("Доступно обновление 1.4.0"), 15000));

        const auto toSupportAndBack = [&](const QString &banner, const QString &shot) {
            QVERIFY(app.click(QStringLiteral("Написать в поддержку")));
            QVERIFY(app.waitLocation(QStringLiteral("/support")));
            QVERIFY(app.waitText(QStringLiteral("Напишите нам"), 10000));
            // Once the chat has faded in, the shell under it is hidden.
            QVERIFY(waitFor([&] { return !app.texts().contains(banner); }, 3000));
            shoot(app, shot + QStringLiteral("_support"));
            QVERIFY(app.clickName(QStringLiteral("backButton")));
            QVERIFY(app.waitLocation(QStringLiteral("/settings")));
            QVERIFY2(app.waitText(banner, 3000), qPrintable(app.texts().join(QLatin1Char('|'))));
            // Settings come back as they were left: the typed promo code is still there.
            QVERIFY(app.texts().contains(QStringLiteral("SPRING")));
            shoot(app, shot + QStringLiteral("_back"));
        };

        QVERIFY(app.click(QStringLiteral("Настройки")));
        QVERIFY(app.waitLocation(QStringLiteral("/settings")));
        QVERIFY(app.waitText(QStringLiteral("Написать в поддержку")));
        QVERIFY(app.type(QStringLiteral("promoField"), QStringLiteral("SPRING")));
        toSupportAndBack(QStringLiteral("Доступно обновление 1.4.0"), QStringLiteral("mandatory"));
        if (QTest::currentTestFailed())
            return;

        QVERIFY(app.clickName(QStringLiteral("updateAction")));
        QVERIFY(app.waitText(QStringLiteral("Готово к установке"), 20000));
        toSupportAndBack(QStringLiteral("Готово к установке"), QStringLiteral("ready"));
        if (QTest::currentTestFailed())
            return;
        // Still ready: the button installs, it does not download again.
        QVERIFY(app.texts().contains(QStringLiteral("Установить")));
        app.stop();
    }
};

QTEST_GUILESS_MAIN(UpdateE2e)
#include "test_update_e2e.moc"
