// Every way to sign in, end to end: the real client driven through its
// automation port, the development service (state on disk, so the test can
// play the camera of a second device and read the QR session it would scan)
// and a private engine.

#include <QTimer>

#include "e2e_fixture.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

using namespace corvane::testing;

namespace {

const QString kDemo = QStringLiteral("demo@corvane.example");

// The development service with its state in a folder.
class DataDevServer {
public:
    bool start(const QString &dir)
    {
        m_dir = dir;
        m_base = m_process.start(QStringLiteral("corvane-devserver"),
                                 {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data"), dir,
                                  QStringLiteral("--no-vpn-servers")},
                                 QStringLiteral("^corvane-devserver: listening on (http://127\\.0\\.0\\.1:\\d+)"));
        return !m_base.isEmpty();
    }
    QString base() const { return m_base; }

    // The newest QR sign-in session still waiting: what a camera would read.
    QString waitingQrToken() const
    {
        const QString name = QStringLiteral("qr-reader");
        QString token;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(m_dir + QStringLiteral("/devserver.sqlite"));
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=3000"));
            if (db.open()) {
                QSqlQuery q(db);
                q.exec(QStringLiteral("SELECT token FROM qr_sessions WHERE status = 'pending' ORDER BY created_at DESC LIMIT 1"));
                if (q.next())
                    token = q.value(0).toString();
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        return token;
    }

private:
    ServiceProcess m_process;
    QString m_dir;
    QString m_base;
};

} // namespace

class SignInE2e : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    DataDevServer dev;
    Engine engine;
    int m_clients = 0;

    QProcessEnvironment envFor(const QString &name)
    {
        return e2eClientEnvironment(
            m_dir.filePath(QStringLiteral("client-") + name), dev.base(), engine.socket(),
            QStringLiteral("corvane-e2e-signin-%1-%2").arg(QCoreApplication::applicationPid()).arg(name));
    }

    // A new signed-out client on the sign-in screen; `size` as "WxH".
    bool startClient(AutomationClient &app, const QString &size = QStringLiteral("460x760"))
    {
        const QString name = QString::number(++m_clients);
        if (!app.start({QStringLiteral("-qwindowgeometry"), size}, envFor(name)))
            return false;
        // The page fades in after the location changes.
        return app.waitLocation(QStringLiteral("/login"), 20000) && app.waitText(QStringLiteral("Всегда на связи!"));
    }

    // A JSON request to the development service with optional bearer token and headers.
    QJsonObject call(const QByteArray &method, const QString &path, const QJsonObject &body = {},
                     const QString &token = {}, const Headers &headers = {})
    {
        return devRequest(dev.base(), method, path, body, nullptr, bearer(token) + headers).toObject();
    }

    QString sessionOf(const QString &email)
    {
        return call("POST", QStringLiteral("/dev/session"), {{"email", email}}).value("data").toObject().value("token").toString();
    }

    QString signedInEmail(AutomationClient &app)
    {
        const QJsonObject auth = app.state().value("auth").toObject();
        return auth.value("signedIn").toBool() ? auth.value("email").toString() : QString();
    }

    // Saves a screenshot for review when CORVANE_SCREENSHOT_DIR is set.
    void shoot(AutomationClient &app, const QString &name)
    {
        QString dir = qEnvironmentVariable("CORVANE_SCREENSHOT_DIR");
        if (dir.isEmpty())
            dir = m_dir.path();
        QVERIFY(app.screenshot(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
    }

    // Types the address, asks for a code and waits for the code step.
    bool requestCode(AutomationClient &app, const QString &email)
    {
        return app.type(QStringLiteral("emailField"), email) && app.click(QStringLiteral("Получить код"))
            && app.waitText(QStringLiteral("Код отправлен на ") + email, 15000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY2(dev.start(m_dir.filePath(QStringLiteral("devserver"))), "the development service did not start");
        QVERIFY2(startEngineIn(engine, m_dir.filePath(QStringLiteral("engine-runtime"))), "the engine did not start");
    }

    // A new address signs up with the code from the outbox; the sixth digit
    // submits by itself and the user lands on the home screen.
    void newUserSignsInByCode()
    {
        AutomationClient app;
        QVERIFY(startClient(app));
        QVERIFY(app.waitText(QStringLiteral("Всегда на связи!")));
        shoot(app, QStringLiteral("login-narrow"));
        const QString email = QStringLiteral("newcomer@corvane.example");
        QVERIFY(requestCode(app, email));
        QVERIFY(app.waitText(QStringLiteral("Повторить через 30с"), 3000) || app.waitText(QStringLiteral("Повторить через 29с"), 3000));
        shoot(app, QStringLiteral("login-narrow-code"));
        const QString code = latestCode(dev.base(), email);
        QCOMPARE(code.size(), 6);
        QVERIFY(app.type(QStringLiteral("codeField"), code));
        QVERIFY(app.waitLocation(QStringLiteral("/"), 15000));
        QCOMPARE(signedInEmail(app), email);

        // Signed in, this device admits another one that shows a QR code.
        const QJsonObject created = call("POST", QStringLiteral("/api/qr/create"), {}, {},
                                         {{"X-Device-Id", QUuid::createUuid().toByteArray(QUuid::WithoutBraces)},
                                          {"X-Device-Name", "Kitchen TV"},
                                          {"X-Device-Platform", "android"}});
        const QString qrToken = created.value("data").toObject().value("token").toString();
        QVERIFY(!qrToken.isEmpty());
        QVERIFY(app.send({{"cmd", "go"}, {"location", QStringLiteral("/qr-confirm/") + qrToken}}).value("ok").toBool());
        QVERIFY(app.waitText(QStringLiteral("Устройство добавлено!"), 15000));
        QVERIFY(app.texts().contains(QStringLiteral("Kitchen TV получило доступ к вашему аккаунту.")));
        QVERIFY(app.waitText(QStringLiteral("QR авторизация")));
        shoot(app, QStringLiteral("qr-confirm"));
        const QJsonObject status = call("GET", QStringLiteral("/api/qr/status?token=") + qrToken).value("data").toObject();
        QCOMPARE(status.value("status").toString(), QStringLiteral("confirmed"));
        QVERIFY(!status.value("token").toString().isEmpty());
        QVERIFY(app.click(QStringLiteral("Готово")));
        QVERIFY(app.waitLocation(QStringLiteral("/")));

        // The same code again: the backend's refusal, and the way home.
        QVERIFY(app.send({{"cmd", "go"}, {"location", QStringLiteral("/qr-confirm/") + qrToken}}).value("ok").toBool());
        QVERIFY(app.waitText(QStringLiteral("QR-код уже использован"), 15000));
        QVERIFY(app.clickName(QStringLiteral("backButton")));
        QVERIFY(app.waitLocation(QStringLiteral("/")));
    }

    // Back (Escape) on the sign-in screen: the first press leaves the input
    // with what was typed, the next one closes the application.
    void backLeavesTheInputThenTheApp()
    {
        AutomationClient app;
        QVERIFY(startClient(app));
        QVERIFY(app.type(QStringLiteral("emailField"), QStringLiteral("someone@corvane.example")));
        QVERIFY(app.key(QStringLiteral("Escape")));
        QTest::qWait(300);
        QCOMPARE(app.process().process()->state(), QProcess::Running);
        QCOMPARE(app.location(), QStringLiteral("/login"));
        QVERIFY(app.texts().contains(QStringLiteral("someone@corvane.example")));
        app.send({{"cmd", "key"}, {"key", "Escape"}}, 2000); // the answer may not come: the client is leaving
        QVERIFY(app.process().process()->waitForFinished(10000));
        QCOMPARE(app.process().process()->exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.process().process()->exitCode(), 0);
    }

    // A wrong code shows the backend's own text; the full account then opens
    // the device-limit dialog, and removing a device signs in without retyping.
    void wrongCodeThenFullAccount()
    {
        AutomationClient app;
        QVERIFY(startClient(app));
        const QString email = QStringLiteral("full@corvane.example");
        QVERIFY(requestCode(app, email));
        QVERIFY(app.type(QStringLiteral("codeField"), QStringLiteral("000000")));
        QVERIFY(app.waitText(QStringLiteral("Неверный или просроченный код"), 15000));
        QCOMPARE(app.location(), QStringLiteral("/login"));
        shoot(app, QStringLiteral("login-narrow-error"));

        QVERIFY(app.clickName(QStringLiteral("changeEmailButton")));
        QVERIFY(app.waitText(QStringLiteral("Получить код")));
        QVERIFY(app.click(QStringLiteral("Получить код")));
        QVERIFY(app.waitText(QStringLiteral("Код отправлен на ") + email, 15000));
        QVERIFY(app.type(QStringLiteral("codeField"), latestCode(dev.base(), email)));
        QVERIFY(app.waitText(QStringLiteral("Достигнут лимит устройств"), 15000));
        QVERIFY(app.waitText(QStringLiteral("Удалите одно из устройств чтобы продолжить")));
        QTest::qWait(500); // the list loads; the dialog fades in
        shoot(app, QStringLiteral("device-limit"));
        // The list loads with the code of the refused attempt.
        QVERIFY(QTest::qWaitFor([&] { return app.clickName(QStringLiteral("removeDeviceButton")); }, 10000));
        QVERIFY(app.waitLocation(QStringLiteral("/"), 15000));
        QCOMPARE(signedInEmail(app), email);
    }

    // The wide layout shows QR sign-in beside the e-mail form; another
    // signed-in device confirms the code and this one signs in.
    void qrSignIn()
    {
        AutomationClient app;
        QVERIFY(startClient(app, QStringLiteral("1280x800")));
        QVERIFY(app.waitText(QStringLiteral("Войти по Email")));
        QVERIFY(app.waitText(QStringLiteral("Показать мой QR")));
        shoot(app, QStringLiteral("login-wide"));

        QVERIFY(app.click(QStringLiteral("Показать мой QR")));
        QVERIFY(app.waitText(QStringLiteral("Отсканируйте QR код на авторизованном устройстве")));
        QVERIFY(app.waitText(QStringLiteral("Код действует 120 сек"), 10000)
                || app.waitText(QStringLiteral("Код действует 119 сек"), 3000));
        shoot(app, QStringLiteral("login-wide-qr"));
        QString first;
        QVERIFY(QTest::qWaitFor([&] { return !(first = dev.waitingQrToken()).isEmpty(); }, 10000));

        // Back to choosing and in again: a new session.
        QVERIFY(app.clickName(QStringLiteral("backButton")));
        QVERIFY(app.waitText(QStringLiteral("Показать мой QR")));
        QVERIFY(app.click(QStringLiteral("Показать мой QR")));
        QString token;
        QVERIFY(QTest::qWaitFor([&] { token = dev.waitingQrToken(); return !token.isEmpty() && token != first; }, 10000));

        const QJsonObject confirmed = call("POST", QStringLiteral("/api/qr/confirm"), {{"token", token}}, sessionOf(kDemo));
        QVERIFY2(confirmed.value("data").isObject(), QJsonDocument(confirmed).toJson().constData());
        QVERIFY(app.waitLocation(QStringLiteral("/"), 20000));
        QCOMPARE(signedInEmail(app), kDemo);
    }

    // Narrow layout: the QR tile opens the bottom sheet.
    void qrSheetInTheNarrowLayout()
    {
        AutomationClient app;
        QVERIFY(startClient(app));
        QVERIFY(app.click(QStringLiteral("Войти по QR-коду")));
        QVERIFY(app.waitText(QStringLiteral("Выберите способ")));
        QTest::qWait(300); // the sheet's slide
        shoot(app, QStringLiteral("qr-sheet-choose"));
        QVERIFY(app.click(QStringLiteral("Показать мой QR")));
        QVERIFY(app.waitText(QStringLiteral("Код действует 120 сек"), 10000)
                || app.waitText(QStringLiteral("Код действует 119 сек"), 3000));
        shoot(app, QStringLiteral("qr-sheet-code"));
        QVERIFY(app.key(QStringLiteral("Escape")));
        QVERIFY(app.waitText(QStringLiteral("Получить код")));
        QTest::qWait(300);
        QVERIFY(!app.texts().contains(QStringLiteral("Выберите способ")));
        QCOMPARE(app.location(), QStringLiteral("/login"));
    }

    // An invitation from demo@ adds a device; the same link again is used up.
    void joinByInvitation()
    {
        const QString share =
            call("POST", QStringLiteral("/api/auth/share"), {}, sessionOf(kDemo)).value("data").toObject().value("token").toString();
        QVERIFY(!share.isEmpty());

        AutomationClient first;
        QVERIFY(startClient(first));
        QVERIFY(first.send({{"cmd", "go"}, {"location", QStringLiteral("/join/") + share}}).value("ok").toBool());
        QVERIFY(first.waitText(QStringLiteral("Подключиться к аккаунту")));
        shoot(first, QStringLiteral("join"));
        QVERIFY(first.clickName(QStringLiteral("joinButton")));
        QVERIFY(first.waitLocation(QStringLiteral("/"), 15000));
        QCOMPARE(signedInEmail(first), kDemo);

        AutomationClient second;
        QVERIFY(startClient(second));
        QVERIFY(second.send({{"cmd", "go"}, {"location", QStringLiteral("/join/") + share}}).value("ok").toBool());
        QVERIFY(second.waitText(QStringLiteral("Подключиться к аккаунту")));
        QVERIFY(second.clickName(QStringLiteral("joinButton")));
        QVERIFY(second.waitText(QStringLiteral("Эта ссылка уже была использована"), 15000));
        QCOMPARE(second.location(), QStringLiteral("/join/") + share);
        shoot(second, QStringLiteral("join-used"));
        QVERIFY(second.clickName(QStringLiteral("backButton")));
        QVERIFY(second.waitLocation(QStringLiteral("/login")));
    }
};

QTEST_GUILESS_MAIN(SignInE2e)
#include "test_sign_in.moc"
