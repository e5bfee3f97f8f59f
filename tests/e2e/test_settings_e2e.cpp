// The settings screen end to end: the real client driven through its
// automation port against the development service and a private engine. The
// demo account redeems a promo code and sees the days grow, switches one
// preset service off and finds it missing from the next configuration
// request, then signs out while connected and lands on the sign-in screen.
// Screenshots go to CORVANE_SCREENSHOT_DIR when set (run under xvfb-run with
// QT_QPA_PLATFORM=xcb to see them as on a desktop).

#include "e2e_fixture.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QtTest>

using namespace corvane::testing;

namespace {

const QString kDemo = QStringLiteral("demo@corvane.example");

} // namespace

class SettingsE2e : public QObject {
    Q_OBJECT

    E2eWorld m_world;

    // Narrow (the promo block shows up to 800) and tall enough that the
    // opened group's switches sit above the tab bar.
    bool start(AutomationClient &app, const QString &name)
    {
        return m_world.startClient(app, name, QStringLiteral("480x960"));
    }

    bool signIn(AutomationClient &app, const QString &email) { return m_world.signIn(app, email); }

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

    QString vpnStatus(AutomationClient &app) { return app.state().value("vpn").toObject().value("status").toString(); }

    void shoot(AutomationClient &app, const QString &name)
    {
        const QString dir = qEnvironmentVariable("CORVANE_SCREENSHOT_DIR");
        if (!dir.isEmpty())
            QVERIFY(app.screenshot(dir + QStringLiteral("/e2e_settings_") + name + QStringLiteral(".png")));
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_world.start(), "the development service or the engine did not start");
    }

    void promoExclusionsAndSignOut()
    {
        AutomationClient app;
        QVERIFY(start(app, QStringLiteral("demo")));
        QVERIFY(signIn(app, kDemo));
        QVERIFY(app.send({{"cmd", "go"}, {"location", "/settings"}}).value("ok").toBool());
        QVERIFY(app.waitLocation(QStringLiteral("/settings")));
        QVERIFY(app.waitText(QStringLiteral("Активна · ещё 30 дн."), 15000));
        QVERIFY(app.texts().contains(QStringLiteral("3 групп")));

        // A promo code typed into the field: the success line, then the refreshed days.
        QVERIFY(app.type(QStringLiteral("promoField"), QStringLiteral("CORVANE30")));
        QVERIFY(app.click(QStringLiteral("Применить")));
        QVERIFY2(app.waitText(QStringLiteral("+30 дней добавлено к подписке!"), 15000), qPrintable(app.texts().join(u'|')));
        QVERIFY2(app.waitText(QStringLiteral("Активна · ещё 60 дн."), 15000), qPrintable(app.texts().join(u'|')));
        shoot(app, QStringLiteral("promo"));
        // The same code again: the backend's own words.
        QVERIFY(app.type(QStringLiteral("promoField"), QStringLiteral("CORVANE30")));
        QVERIFY(app.click(QStringLiteral("Применить")));
        QVERIFY2(app.waitText(QStringLiteral("Промокод уже использован"), 15000), qPrintable(app.texts().join(u'|')));
        QVERIFY(!app.texts().contains(QStringLiteral("+30 дней добавлено к подписке!")));
        QVERIFY(app.texts().contains(QStringLiteral("CORVANE30"))); // a failed code stays typed

        // One bank off: the group switch goes off, the reconnect notice shows.
        QVERIFY(app.clickName(QStringLiteral("exclusionsCard")));
        QVERIFY(app.waitText(QStringLiteral("Мои исключения")));
        QVERIFY(app.clickName(QStringLiteral("group_banks")));
        QVERIFY(app.waitText(QStringLiteral("Сбербанк")));
        QVERIFY(app.clickName(QStringLiteral("serviceSwitch_sber")));
        QVERIFY(app.waitText(QStringLiteral("Переподключитесь к VPN чтобы изменения вступили в силу")));
        shoot(app, QStringLiteral("exclusions"));

        // Connect: the configuration request leaves the bank out and keeps the others.
        QVERIFY(app.send({{"cmd", "go"}, {"location", "/"}}).value("ok").toBool());
        QVERIFY(app.waitLocation(QStringLiteral("/")));
        QVERIFY(waitFor([&] { return app.clickName(QStringLiteral("connectButton")); }));
        QJsonObject last;
        QVERIFY2(waitFor([&] {
            int status = 0;
            last = devRequest(m_world.devserver.base(), "GET", QStringLiteral("/dev/last-config?email=") + kDemo, {}, &status)
                       .toObject()
                       .value("data")
                       .toObject();
            return status == 200;
        }), "no configuration request");
        const QJsonArray excluded = last.value("excluded").toArray();
        QVERIFY(!excluded.contains(QStringLiteral("sberbank.ru")));
        QVERIFY(excluded.contains(QStringLiteral("tbank.ru")));
        QVERIFY(excluded.contains(QStringLiteral("vk.com")));
        QVERIFY2(waitFor([&] { return vpnStatus(app) == QLatin1String("connected"); }, 30000), qPrintable(vpnStatus(app)));

        // Sign out while connected: the tunnel stops, the sign-in screen shows.
        QVERIFY(app.send({{"cmd", "go"}, {"location", "/settings"}}).value("ok").toBool());
        QVERIFY(app.waitText(QStringLiteral("Выйти")));
        shoot(app, QStringLiteral("account"));
        QVERIFY(app.click(QStringLiteral("Выйти")));
        QVERIFY(app.waitLocation(QStringLiteral("/login"), 15000));
        QVERIFY(waitFor([&] { return vpnStatus(app) == QLatin1String("disconnected"); }));
        QCOMPARE(app.state().value("auth").toObject().value("signedIn").toBool(), false);
    }
};

QTEST_GUILESS_MAIN(SettingsE2e)

#include "test_settings_e2e.moc"
