// The support chat end to end: the real client through its automation port
// against the development service. Settings open the chat, a typed message
// goes out with Enter, a reply posted by support arrives live, the back arrow
// returns to settings and the conversation is still there when reopened.

#include "e2e_fixture.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace corvane::testing;

namespace {
const QString kDemo = QStringLiteral("demo@corvane.example");
}

class SupportE2e : public QObject {
    Q_OBJECT

    E2eWorld m_world;

    bool start(AutomationClient &app, const QString &name)
    {
        return m_world.startClient(app, name, QStringLiteral("800x1600"));
    }

    bool signIn(AutomationClient &app, const QString &email) { return m_world.signIn(app, email); }

    void shot(AutomationClient &app, const QString &name)
    {
        const QString dir = qEnvironmentVariable("CORVANE_SCREENSHOT_DIR");
        if (!dir.isEmpty())
            app.send({{"cmd", "screenshot"}, {"path", dir + QLatin1Char('/') + name + QStringLiteral(".png")}});
    }

private slots:
    void initTestCase() { QVERIFY(m_world.start({QStringLiteral("--no-vpn-servers")})); }

    void chatWithSupport()
    {
        AutomationClient app;
        QVERIFY(start(app, QStringLiteral("a")));
        QVERIFY(signIn(app, kDemo));
        QVERIFY(app.send({{"cmd", "go"}, {"location", "/settings"}}).value("ok").toBool());
        QVERIFY(app.waitLocation(QStringLiteral("/settings")));
        QVERIFY(app.waitText(QStringLiteral("Написать в поддержку")));
        QVERIFY(app.click(QStringLiteral("Написать в поддержку")));
        QVERIFY(app.waitLocation(QStringLiteral("/support")));
        QVERIFY(app.waitText(QStringLiteral("Напишите нам"), 10000));

        QVERIFY(app.type(QStringLiteral("messageField"), QStringLiteral("Не подключается к Франкфурту")));
        QVERIFY(app.send({{"cmd", "key"}, {"key", "Enter"}}).value("ok").toBool());
        // Accepted: the composer empties (its hint shows again) and the bubble stays.
        QVERIFY(app.waitText(QStringLiteral("Сообщение…"), 15000));
        QVERIFY(app.waitText(QStringLiteral("Не подключается к Франкфурту"), 10000));

        // Support answers through the dev control; the open stream brings it.
        int status = 0;
        QElapsedTimer t;
        t.start();
        int delivered = 0;
        while (t.elapsed() < 10000 && delivered == 0) {
            const QJsonObject r = m_world.call("POST", QStringLiteral("/dev/support/message"),
                                               {{"email", kDemo}, {"text", "Проверяем, одну минуту"}}, {}, &status);
            delivered = r.value("data").toObject().value("deliveredTo").toInt();
            if (!delivered)
                QTest::qWait(200);
        }
        QCOMPARE(status, 200);
        QVERIFY(delivered >= 1);
        QVERIFY(app.waitText(QStringLiteral("Проверяем, одну минуту"), 10000));

        // Live messages stay in the order they came, also one dated long ago
        // and one without a time: both go to the end, neither to the top.
        m_world.call("POST", QStringLiteral("/dev/support/message"),
                     {{"email", kDemo}, {"text", "Ответ из прошлого"}, {"ts", 1000}}, {}, &status);
        QCOMPARE(status, 200);
        QVERIFY(app.waitText(QStringLiteral("Ответ из прошлого"), 10000));
        m_world.call("POST", QStringLiteral("/dev/support/message"),
                     {{"email", kDemo}, {"text", "Ответ без времени"}, {"ts", QJsonValue()}}, {}, &status);
        QCOMPARE(status, 200);
        QVERIFY(app.waitText(QStringLiteral("Ответ без времени"), 10000));
        const QStringList order{QStringLiteral("Не подключается к Франкфурту"), QStringLiteral("Проверяем, одну минуту"),
                                QStringLiteral("Ответ из прошлого"), QStringLiteral("Ответ без времени")};
        const auto inOrder = [&order](const QStringList &texts) {
            for (int i = 1; i < order.size(); ++i)
                if (texts.indexOf(order.at(i - 1)) < 0 || texts.indexOf(order.at(i - 1)) > texts.indexOf(order.at(i)))
                    return false;
            return true;
        };
        QVERIFY2(inOrder(app.texts()), qPrintable(app.texts().join(QLatin1Char('|'))));
        // A reply sent now goes under them.
        QVERIFY(app.type(QStringLiteral("messageField"), QStringLiteral("Спасибо")));
        QVERIFY(app.send({{"cmd", "key"}, {"key", "Enter"}}).value("ok").toBool());
        QVERIFY(app.waitText(QStringLiteral("Сообщение…"), 15000));
        QVERIFY(app.waitText(QStringLiteral("Спасибо"), 10000));
        QVERIFY(app.texts().indexOf(QStringLiteral("Ответ без времени")) < app.texts().indexOf(QStringLiteral("Спасибо")));
        shot(app, QStringLiteral("e2e-support-chat"));

        QVERIFY(app.clickName(QStringLiteral("backButton")));
        QVERIFY(app.waitLocation(QStringLiteral("/settings")));
        QVERIFY(app.waitText(QStringLiteral("Написать в поддержку")));
        const QJsonObject reopen = app.send({{"cmd", "click"}, {"text", "Написать в поддержку"}});
        QVERIFY2(reopen.value("ok").toBool(), qPrintable(reopen.value("error").toString()));
        QVERIFY(app.waitLocation(QStringLiteral("/support")));
        QVERIFY(app.waitText(QStringLiteral("Проверяем, одну минуту"), 10000));
        const QStringList texts = app.texts();
        QCOMPARE(texts.count(QStringLiteral("Не подключается к Франкфурту")), 1);
        QVERIFY(texts.indexOf(QStringLiteral("Не подключается к Франкфурту"))
                < texts.indexOf(QStringLiteral("Проверяем, одну минуту")));
    }
};

QTEST_GUILESS_MAIN(SupportE2e)
#include "test_support_e2e.moc"
