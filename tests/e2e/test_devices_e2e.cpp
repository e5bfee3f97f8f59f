// The devices screen end to end: the real client driven through its
// automation port against the development service. The demo account lists
// its devices, removes another one, and hands an invitation (QR code and
// link) to a second client that joins the account with it. Screenshots go to
// CORVANE_SCREENSHOT_DIR when set (run under xvfb-run with
// QT_QPA_PLATFORM=xcb to see them as on a desktop).

#include <QTimer>

#include "e2e_fixture.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace corvane::testing;

namespace {

const QString kDemo = QStringLiteral("demo@corvane.example");
const QString kLastSeen = QStringLiteral("Последний вход: ");
const QString kLinkPrefix = QStringLiteral("corvane://join?token=");

int countPrefixed(const QStringList &texts, const QString &prefix)
{
    int n = 0;
    for (const QString &t : texts)
        n += t.startsWith(prefix);
    return n;
}

QString firstPrefixed(const QStringList &texts, const QString &prefix)
{
    for (const QString &t : texts)
        if (t.startsWith(prefix))
            return t;
    return {};
}

} // namespace

class DevicesE2e : public QObject {
    Q_OBJECT

    E2eWorld m_world;

    bool start(AutomationClient &app, const QString &name)
    {
        return m_world.startClient(app, name, QStringLiteral("800x600"));
    }

    bool signIn(AutomationClient &app, const QString &email) { return m_world.signIn(app, email); }

    // Polls the visible texts until `done` holds.
    static bool waitFor(AutomationClient &app, const std::function<bool(const QStringList &)> &done,
                        int timeoutMs = 10000)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            if (done(app.texts()))
                return true;
            QTest::qWait(100);
        }
        return false;
    }

    void shoot(AutomationClient &app, const QString &name)
    {
        const QString dir = qEnvironmentVariable("CORVANE_SCREENSHOT_DIR");
        if (!dir.isEmpty())
            QVERIFY(app.screenshot(dir + QStringLiteral("/e2e_devices_") + name + QStringLiteral(".png")));
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_world.start({QStringLiteral("--no-vpn-servers")}), "the development service or the engine did not start");
    }

    void listRemoveAndInvite()
    {
        AutomationClient app;
        QVERIFY(start(app, QStringLiteral("demo")));
        QVERIFY(signIn(app, kDemo));
        QVERIFY(app.send({{"cmd", "go"}, {"location", "/devices"}}).value("ok").toBool());
        QVERIFY(app.waitLocation(QStringLiteral("/devices")));
        QVERIFY(app.waitText(QStringLiteral("Pixel 8"), 15000));
        QVERIFY(app.texts().contains(QStringLiteral("iPhone 15")));
        // The two seeded devices and this client.
        QVERIFY2(waitFor(app, [](const QStringList &t) { return countPrefixed(t, kLastSeen) == 3; }),
                 qPrintable(app.texts().join(QLatin1Char('|'))));
        QVERIFY(app.texts().contains(QStringLiteral("Можно добавить 5. Добавлено: 3")));
        QTest::qWait(300); // the page's fade, for the picture
        shoot(app, QStringLiteral("list"));

        // Remove "Pixel 8": its bin, then "Удалить".
        // Cards keep the backend's order; the bins are numbered in it.
        int row = 0;
        const QStringList texts = app.texts();
        for (const QString &t : texts) {
            if (t.startsWith(kLastSeen))
                ++row;
            if (t == QLatin1String("Pixel 8"))
                break;
        }
        QVERIFY(app.clickName(QStringLiteral("removeButton%1").arg(row)));
        QVERIFY(app.waitText(QStringLiteral("Удалить устройство?")));
        QVERIFY(app.texts().contains(QStringLiteral("Pixel 8 будет удалено из списка.")));
        shoot(app, QStringLiteral("remove"));
        QVERIFY(app.click(QStringLiteral("Удалить")));
        QVERIFY2(waitFor(app, [](const QStringList &t) { return !t.contains(QStringLiteral("Pixel 8")); }),
                 qPrintable(app.texts().join(QLatin1Char('|'))));
        QVERIFY(app.waitText(QStringLiteral("Можно добавить 5. Добавлено: 2")));
        QCOMPARE(app.location(), QStringLiteral("/devices"));

        // The invitation: a QR code and the same link.
        QVERIFY(app.click(QStringLiteral("Добавить устройство")));
        QVERIFY(app.waitText(QStringLiteral("Показать QR код")));
        QTest::qWait(250);
        shoot(app, QStringLiteral("share-choose"));
        QVERIFY(app.click(QStringLiteral("Показать QR код")));
        QVERIFY2(waitFor(app, [](const QStringList &t) { return !firstPrefixed(t, kLinkPrefix).isEmpty(); }),
                 qPrintable(app.texts().join(QLatin1Char('|'))));
        QVERIFY(!firstPrefixed(app.texts(), QStringLiteral("Действителен ")).isEmpty());
        const QString token = firstPrefixed(app.texts(), kLinkPrefix).mid(kLinkPrefix.size());
        QVERIFY(!token.isEmpty());
        QTest::qWait(300);
        shoot(app, QStringLiteral("share-code"));

        // Another client opens the link and joins the account.
        AutomationClient other;
        QVERIFY(start(other, QStringLiteral("new")));
        QVERIFY(other.waitLocation(QStringLiteral("/login"), 20000));
        QVERIFY(other.send({{"cmd", "go"}, {"location", QStringLiteral("/join/") + token}}).value("ok").toBool());
        QVERIFY(other.waitText(QStringLiteral("Подключиться к аккаунту")));
        QVERIFY(other.clickName(QStringLiteral("joinButton")));
        QVERIFY(other.waitLocation(QStringLiteral("/"), 15000));
        QCOMPARE(other.state().value("auth").toObject().value("email").toString(), kDemo);

        // Back on the first client: the sheet closes, the list has the new device.
        QVERIFY(app.key(QStringLiteral("Escape")));
        QVERIFY2(waitFor(app, [](const QStringList &t) { return !t.contains(QStringLiteral("Отсканируйте QR код на новом устройстве")); }),
                 "the sheet stayed");
        QVERIFY(app.clickName(QStringLiteral("refreshButton")));
        QVERIFY2(waitFor(app, [](const QStringList &t) { return countPrefixed(t, kLastSeen) == 3; }),
                 qPrintable(app.texts().join(QLatin1Char('|'))));
        QVERIFY(app.texts().contains(QStringLiteral("Можно добавить 5. Добавлено: 3")));
        shoot(app, QStringLiteral("after-join"));
    }
};

QTEST_GUILESS_MAIN(DevicesE2e)

#include "test_devices_e2e.moc"
