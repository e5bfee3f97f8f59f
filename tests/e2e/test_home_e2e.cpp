// The home screen end to end: the real client driven through its automation
// port, the development service with its loopback VPN servers, and a private
// engine. Connect and disconnect with the big button, an expired
// subscription, the welcome of a trial account across two starts, and a
// client whose network probe fails. Screenshots of each state go to
// CORVANE_SCREENSHOT_DIR when set (run under xvfb-run with
// QT_QPA_PLATFORM=xcb to see them as on a desktop).

#include <QTimer>

#include "e2e_fixture.h"

#include <QtTest>

using namespace corvane::testing;

namespace {

const QString kDemo = QStringLiteral("demo@corvane.example");
const QString kTrial = QStringLiteral("trial@corvane.example");
const QString kExpired = QStringLiteral("expired@corvane.example");

} // namespace

class HomeE2e : public QObject {
    Q_OBJECT

    E2eWorld m_world;

    // A client of its own (`name` keeps its files apart); `env` may change
    // its settings.
    bool start(AutomationClient &app, const QString &name,
               const std::function<void(QProcessEnvironment &)> &adjust = {})
    {
        QProcessEnvironment env = m_world.clientEnv(name);
        const QString platform = qEnvironmentVariable("CORVANE_E2E_PLATFORM");
        if (!platform.isEmpty())
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        if (adjust)
            adjust(env);
        return app.start({QStringLiteral("-qwindowgeometry"), QStringLiteral("460x760")}, env);
    }

    // The e-mail sign-in: the address, the code from the outbox; the sixth
    // digit submits by itself.
    bool signIn(AutomationClient &app, const QString &email)
    {
        auto fail = [&app](const char *step) {
            qWarning().noquote() << "sign-in stopped at" << step << "on" << app.location() << ":"
                                 << app.texts().join(QLatin1Char('|'));
            for (const QString &line : app.process().output())
                qWarning().noquote() << "client:" << line;
            return false;
        };
        if (!app.waitLocation(QStringLiteral("/login"), 20000) || !app.waitText(QStringLiteral("Получить код")))
            return fail("the sign-in screen");
        if (!app.type(QStringLiteral("emailField"), email) || !app.click(QStringLiteral("Получить код")))
            return fail("the address");
        if (!app.waitText(QStringLiteral("Код отправлен на ") + email, 15000))
            return fail("the code request");
        const QString code = m_world.latestCode(email);
        if (code.size() != 6 || !app.type(QStringLiteral("codeField"), code))
            return fail("the code");
        if (!app.waitLocation(QStringLiteral("/"), 20000))
            return fail("the home screen");
        return true;
    }

    void shoot(AutomationClient &app, const QString &name)
    {
        const QString dir = qEnvironmentVariable("CORVANE_SCREENSHOT_DIR");
        if (!dir.isEmpty())
            QVERIFY(app.screenshot(dir + QStringLiteral("/e2e_home_") + name + QStringLiteral(".png")));
    }

    void setAccount(const QJsonObject &fields)
    {
        int status = 0;
        m_world.call("POST", QStringLiteral("/dev/accounts"), fields, {}, &status);
        QVERIFY2(status == 200 || status == 201, qPrintable(QString::number(status)));
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_world.start(), "the development service or the engine did not start");
    }

    // Tap: connecting, then the engine reports the tunnel up; tap again: down.
    void connectAndDisconnect()
    {
        AutomationClient app;
        QVERIFY(start(app, QStringLiteral("demo")));
        QVERIFY(signIn(app, kDemo));
        QVERIFY(app.waitText(QStringLiteral("DISCONNECTED")));
        QVERIFY(app.texts().contains(QStringLiteral("Соединение не защищено")));
        QVERIFY(app.texts().contains(QStringLiteral("Премиум")));
        QVERIFY(app.texts().contains(QStringLiteral("Автовыбор")));
        QTest::qWait(300); // the page's fade, for the picture
        shoot(app, QStringLiteral("disconnected"));

        // The backend takes its time with the configuration, so the
        // connecting state lasts long enough to be seen.
        m_world.call("POST", QStringLiteral("/dev/fail"),
                     {{"path", "/api/config"}, {"delayMs", 1500}, {"count", 1}});
        QVERIFY(app.clickName(QStringLiteral("connectButton")));
        const QStringList right = app.texts();
        QVERIFY2(right.contains(QStringLiteral("CONNECTING...")), qPrintable(right.join(QLatin1Char('|'))));
        QVERIFY(right.contains(QStringLiteral("Устанавливается соединение")));
        QTest::qWait(700); // the colour change, for the picture
        shoot(app, QStringLiteral("connecting"));

        QVERIFY(app.waitText(QStringLiteral("CONNECTED"), 30000));
        QVERIFY(app.waitText(QStringLiteral("Соединение защищено")));
        // Automatic mode: the card names the country of the chosen server.
        QVERIFY(app.texts().contains(QStringLiteral("Автовыбор")));
        QVERIFY(!app.texts().contains(QStringLiteral("Лучший сервер по пингу")));
        QVERIFY(app.waitText(QStringLiteral("— Корвин, мудрый ворон")));
        QTest::qWait(700); // the quote's fade, for the picture
        shoot(app, QStringLiteral("connected"));

        QVERIFY(app.clickName(QStringLiteral("connectButton")));
        QVERIFY(app.waitText(QStringLiteral("DISCONNECTED"), 15000));
        QVERIFY(app.waitText(QStringLiteral("Соединение не защищено")));
        app.stop();
    }

    // The subscription runs out while the client still thinks it active: the
    // backend refuses the configuration and the banner offers renewal. After a
    // restart the client knows, and the button leads to the settings.
    void expiredSubscription()
    {
        setAccount({{"email", kExpired}, {"isActive", true}, {"daysLeft", 30}});
        AutomationClient app;
        QVERIFY(start(app, QStringLiteral("expired")));
        QVERIFY(signIn(app, kExpired));
        QVERIFY(app.waitText(QStringLiteral("DISCONNECTED")));

        setAccount({{"email", kExpired}, {"isActive", false}, {"daysLeft", 0}});
        QVERIFY(app.clickName(QStringLiteral("connectButton")));
        QVERIFY(app.waitText(QStringLiteral("Подписка истекла"), 20000));
        QVERIFY(app.texts().contains(QStringLiteral("DISCONNECTED")));
        // The header learns it as well.
        QVERIFY(app.waitText(QStringLiteral("Нет подписки")));
        QTest::qWait(700); // the colour change, for the picture
        shoot(app, QStringLiteral("expired"));
        QVERIFY(app.click(QStringLiteral("Продлить")));
        QVERIFY(app.waitLocation(QStringLiteral("/settings")));
        app.stop();

        AutomationClient again;
        QVERIFY(start(again, QStringLiteral("expired")));
        QVERIFY(again.waitLocation(QStringLiteral("/"), 20000));
        QVERIFY(again.waitText(QStringLiteral("Нет подписки")));
        QVERIFY(again.clickName(QStringLiteral("connectButton")));
        QVERIFY(again.waitLocation(QStringLiteral("/settings")));
        again.stop();
        setAccount({{"email", kExpired}, {"isActive", false}, {"daysLeft", 0}});
    }

    // The welcome of a trial account shows on the first start only. On the
    // second start the subscription is two days from its end: its warning
    // follows the (skipped) welcome, so it shows that the check has run.
    void welcomeOnceAcrossTwoStarts()
    {
        setAccount({{"email", kTrial}, {"planName", "Free Trial"}, {"daysLeft", 3}, {"isActive", true}});
        AutomationClient app;
        QVERIFY(start(app, QStringLiteral("trial")));
        QVERIFY(signIn(app, kTrial));
        QVERIFY(app.waitText(QStringLiteral("Добро пожаловать!"), 10000));
        QVERIFY(app.texts().contains(
            QStringLiteral("В подарок за регистрацию — 3 дня бесплатного доступа к Corvane VPN.")));
        QVERIFY(app.texts().contains(QStringLiteral("Free Trial")));
        QTest::qWait(300); // the dialog's own opening, for the picture
        shoot(app, QStringLiteral("welcome"));
        QVERIFY(app.click(QStringLiteral("Спасибо!")));
        QTRY_VERIFY_WITH_TIMEOUT(!app.texts().contains(QStringLiteral("Добро пожаловать!")), 5000);
        app.stop();

        setAccount({{"email", kTrial}, {"daysLeft", 2}});
        AutomationClient again;
        QVERIFY(start(again, QStringLiteral("trial")));
        QVERIFY(again.waitLocation(QStringLiteral("/"), 20000));
        QVERIFY(again.waitText(QStringLiteral("Осталось 2 дня подписки"), 10000));
        QVERIFY(!again.texts().contains(QStringLiteral("Добро пожаловать!")));
        QTest::qWait(300); // the dialog's own opening, for the picture
        shoot(again, QStringLiteral("warning"));
        QVERIFY(again.click(QStringLiteral("Закрыть")));
        again.stop();
        setAccount({{"email", kTrial}, {"daysLeft", 3}});
    }

    // A probe host that never resolves: the attempt stops before asking the
    // backend. The name is not even well-formed, so the lookup fails without
    // asking any name server.
    void lostNetworkProbe()
    {
        AutomationClient app;
        QVERIFY(start(app, QStringLiteral("offline"), [](QProcessEnvironment &env) {
            env.insert(QStringLiteral("CORVANE_PROBE_HOST"), QStringLiteral("nowhere..invalid"));
        }));
        QVERIFY(signIn(app, kDemo));
        QVERIFY(app.waitText(QStringLiteral("DISCONNECTED")));
        QVERIFY(app.clickName(QStringLiteral("connectButton")));
        QVERIFY(app.waitText(QStringLiteral("Нет подключения к сети"), 10000));
        QVERIFY(app.texts().contains(QStringLiteral("DISCONNECTED")));
        shoot(app, QStringLiteral("no_network"));
        app.stop();
    }
};

QTEST_GUILESS_MAIN(HomeE2e)
#include "test_home_e2e.moc"
