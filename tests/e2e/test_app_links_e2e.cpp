// App links end to end: the real client started with an invitation link,
// then later starts of `corvane <link>` that hand their link to it and end,
// as the desktop's scheme handler does: a one-tap connect through the
// engine, a QR sign-in link that asks first, a malformed link that changes
// nothing, and the end of a Telegram binding. Tokens never reach the client's log.

#include "e2e_fixture.h"

#include <QtTest>

using namespace corvane::testing;

namespace {
const QString kDemo = QStringLiteral("demo@corvane.example");
}

class AppLinksE2e : public QObject {
    Q_OBJECT

    E2eWorld m_world;

    // A later start with `link` in the same session as the running client:
    // its exit code, or -1 when it does not end by itself.
    int laterStart(const QProcessEnvironment &env, const QString &link)
    {
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(binDir() + QStringLiteral("/corvane"), {link});
        if (!p.waitForFinished(20000)) {
            p.kill();
            p.waitForFinished(2000);
            return -1;
        }
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    bool waitVpnStatus(AutomationClient &app, const QString &status, int timeoutMs)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            if (app.state().value("vpn").toObject().value("status").toString() == status)
                return true;
            QTest::qWait(200);
        }
        qWarning() << "vpn state:" << app.state().value("vpn").toObject();
        return false;
    }

private slots:
    void initTestCase() { QVERIFY2(m_world.start(), "the development service or the engine did not start"); }

    void linksReachTheRunningClient()
    {
        const QString session =
            m_world.call("POST", QStringLiteral("/dev/session"), {{"email", kDemo}}).value("data").toObject().value("token").toString();
        const QString share =
            m_world.call("POST", QStringLiteral("/api/auth/share"), {}, session).value("data").toObject().value("token").toString();
        QVERIFY(!share.isEmpty());

        // Started from an invitation link: it opens once the session restore is over.
        const QProcessEnvironment env = m_world.clientEnv(QStringLiteral("links"));
        AutomationClient app;
        QVERIFY(app.start({QStringLiteral("corvane://join?token=") + share}, env));
        QVERIFY(app.waitLocation(QStringLiteral("/join/") + share, 20000));
        QVERIFY(app.waitText(QStringLiteral("Подключиться к аккаунту")));
        QVERIFY(app.clickName(QStringLiteral("joinButton")));
        QVERIFY(app.waitLocation(QStringLiteral("/"), 20000));
        QCOMPARE(app.state().value("auth").toObject().value("email").toString(), kDemo);

        // One-tap connect from a later start, through the engine.
        QCOMPARE(laterStart(env, QStringLiteral("corvane://cc-connect")), 0);
        QVERIFY(waitVpnStatus(app, QStringLiteral("connected"), 40000));
        QVERIFY(app.waitText(QStringLiteral("Соединение защищено")));

        // A QR sign-in link: the user is asked before this device admits another.
        const QString qr = m_world.call("POST", QStringLiteral("/api/qr/create")).value("data").toObject().value("token").toString();
        QVERIFY(!qr.isEmpty());
        QCOMPARE(laterStart(env, QStringLiteral("corvane://qr-login?token=") + qr), 0);
        QVERIFY(app.waitText(QStringLiteral("Подтвердить вход?")));
        QCOMPARE(app.location(), QStringLiteral("/"));
        QVERIFY(app.click(QStringLiteral("Подтвердить")));
        QVERIFY(app.waitText(QStringLiteral("Устройство добавлено!"), 15000));
        QCOMPARE(app.location(), QStringLiteral("/qr-confirm/") + qr);
        const QJsonObject status =
            m_world.call("GET", QStringLiteral("/api/qr/status?token=") + qr).value("data").toObject();
        QCOMPARE(status.value("status").toString(), QStringLiteral("confirmed"));

        // Malformed links are handed over and ignored.
        QVERIFY(app.click(QStringLiteral("Готово")));
        QVERIFY(app.waitLocation(QStringLiteral("/")));
        QCOMPARE(laterStart(env, QStringLiteral("corvane://join?token=bad%20token")), 0);
        QTest::qWait(300);
        QCOMPARE(app.location(), QStringLiteral("/"));

        // Parameters a link does not use (a mail's utm_source) do not stop it;
        // cancelling its prompt leaves everything as it was.
        const QString qr2 = m_world.call("POST", QStringLiteral("/api/qr/create")).value("data").toObject().value("token").toString();
        QCOMPARE(laterStart(env, QStringLiteral("corvane://qr-login?utm_source=mail&token=") + qr2
                                     + QStringLiteral("&utm_campaign=spring")), 0);
        QVERIFY(app.waitText(QStringLiteral("Подтвердить вход?")));
        const QString shots = qEnvironmentVariable("CORVANE_SCREENSHOT_DIR");
        if (!shots.isEmpty())
            QVERIFY(app.screenshot(shots + QStringLiteral("/e2e-link-prompt.png")));
        QVERIFY(app.click(QStringLiteral("Отмена")));
        QTest::qWait(300);
        QCOMPARE(app.location(), QStringLiteral("/"));
        QVERIFY(!app.texts().contains(QStringLiteral("Подтвердить вход?")));
        QCOMPARE(m_world.call("GET", QStringLiteral("/api/qr/status?token=") + qr2).value("data").toObject()
                     .value("status").toString() == QStringLiteral("confirmed"), false);

        // The end of a Telegram binding: settings, and the notice once the
        // refreshed profile shows the binding.
        int code = 0;
        m_world.call("POST", QStringLiteral("/dev/accounts"), {{"email", kDemo}, {"telegramId", "555000111"}}, {}, &code);
        QVERIFY2(code == 200 || code == 201, qPrintable(QString::number(code)));
        QCOMPARE(laterStart(env, QStringLiteral("corvane://bind-telegram-done")), 0);
        QVERIFY(app.waitLocation(QStringLiteral("/settings")));
        QVERIFY(app.waitText(QStringLiteral("Telegram успешно привязан!")));

        QVERIFY(app.send({{"cmd", "go"}, {"location", "/"}}).value("ok").toBool());
        QVERIFY(app.waitLocation(QStringLiteral("/")));
        QVERIFY(app.waitText(QStringLiteral("Соединение защищено")));
        QVERIFY(app.clickName(QStringLiteral("connectButton")));
        QVERIFY(waitVpnStatus(app, QStringLiteral("disconnected"), 15000));
        const QString log = QString::fromUtf8(app.process().process()->readAllStandardError());
        app.stop();
        for (const QString &line : log.split(QLatin1Char('\n')))
            QVERIFY2(!line.contains(share) && !line.contains(qr), qPrintable(line));
        QVERIFY(log.contains(QLatin1String("app link ignored: malformed token")));
    }
};

QTEST_GUILESS_MAIN(AppLinksE2e)
#include "test_app_links_e2e.moc"
