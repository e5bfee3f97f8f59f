// The e-mail sign-in controller against the development service: address
// checks, the send step and its messages, verification with its guard and
// messages, and the device-limit detour through the dialog's controller. The
// code step itself (countdown, "Изменить email") has its own test.

#include "test_login_fixture.h"

#include "features/auth/login_controller.h"
#include "features/auth/widgets/device_limit_dialog_controller.h"

#include "core/platform/async.h"

#include <memory>
#include <QJsonArray>
#include <QtTest>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

// One development service runs for the whole class and is reset before each test and data row.
// Each test builds its own SignInClient, so request counts and stored entries belong to that test
// alone.
class LoginTest : public QObject {
    Q_OBJECT

    DevServer dev;
    // Qt Test runs all functions on one object, so the counter keeps rising and no two calls give
    // the same address: login1, then login2 and so on.
    int m_accounts = 0;

    QString newEmail() { return QStringLiteral("login%1@corvane.example").arg(++m_accounts); }

    // The controller receives a plain pointer to the client's registry, so the client has to
    // outlive it. Tests declare the client first, and locals are destroyed in reverse order.
    std::unique_ptr<LoginController> controllerFor(SignInClient &client, LoginTimings timings = {})
    {
        auto ctl = std::make_unique<LoginController>();
        ctl->setRegistry(client.registry.get());
        ctl->setTimings(timings);
        return ctl;
    }

    // Sends a code to `email` and types the one that arrived.
    void reachCodeStep(LoginController &ctl, const QString &email)
    {
        ctl.setEmail(email);
        await(ctl._sendCode());
        QVERIFY(ctl.codeSent());
        // The service knows the trimmed address, so the lookup must trim too when a test types
        // spaces around it.
        ctl.setCode(latestCode(dev.base(), email.trimmed()));
        QCOMPARE(ctl.code().size(), 6);
    }

private slots:
    void initTestCase() { QVERIFY2(dev.start(), "the development service did not start"); }
    void init() { devRequest(dev.base(), "POST", QStringLiteral("/dev/reset")); }

    // A fresh screen starts without an error: only the start-up reason of a
    // keyring that could not be read shows; the text of an earlier token
    // sign-in (a device limit, no connection) stays behind.
    void startsWithoutAnEarlierError_data()
    {
        QTest::addColumn<QString>("earlier");
        QTest::addColumn<bool>("shown");
        QTest::newRow("keyring unreadable at start") << "keyring" << true;
        QTest::newRow("device limit of a token sign-in") << "limit" << false;
        QTest::newRow("no connection on a token sign-in") << "network" << false;
    }
    void startsWithoutAnEarlierError()
    {
        QFETCH(QString, earlier);
        QFETCH(bool, shown);
        // Only the connection row points at a port where nothing listens; the other two need the
        // service to answer.
        SignInClient client(earlier == QLatin1String("network") ? closedPortBase() : dev.apiBase());
        AuthNotifier *auth = client.auth();
        if (earlier == QLatin1String("keyring")) {
            // A token is stored before the read is made to fail, so the failure concerns a session
            // that really exists.
            client.setToken(QStringLiteral("kept"));
            client.secure->failNext(MemorySecureStore::Op::Read);
            QVERIFY(!await(auth->restoreSession()));
            QCOMPARE(auth->error(), AuthNotifier::keyringUnavailableText);
        } else {
            // The number after the colon is the limit: "DEVICE_LIMIT_REACHED:5" must come out as
            // "(5)" in the message checked below.
            if (earlier == QLatin1String("limit"))
                devFail(dev.base(), {{"path", "/api/auth/profile"}, {"status", 403}, {"body", QJsonObject{{"error", "DEVICE_LIMIT_REACHED:5"}}}});
            QVERIFY(!await(auth->loginWithToken(QStringLiteral("refused"))));
            QVERIFY(auth->error().startsWith(earlier == QLatin1String("limit") ? QStringLiteral("Достигнут лимит устройств (5)")
                                                                                : QStringLiteral("Нет соединения с сервером")));
        }
        auto ctl = controllerFor(client);
        // No QML engine creates this controller, so the completion step that picks up the start-up
        // error is called by hand.
        ctl->componentComplete();
        // The notifier still holds its text in all three rows; what is tested is which of them the
        // controller takes over.
        QCOMPARE(ctl->error(), shown ? AuthNotifier::keyringUnavailableText : QString());
    }

    void emailRegex_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << "user@example.com" << true;
        QTest::newRow("dots and plus, several labels") << "first.last+vpn@mail.corp.example.co" << true;
        QTest::newRow("percent and dash") << "a%b-c@my-host.org" << true;
        QTest::newRow("one-letter last label") << "user@example.c" << false;
        QTest::newRow("digits in last label") << "user@example.c0m" << false;
        QTest::newRow("no at sign") << "user.example.com" << false;
        QTest::newRow("no dot after at") << "user@localhost" << false;
        QTest::newRow("cyrillic local part") << "почта@example.com" << false;
        QTest::newRow("cyrillic domain") << "user@пример.рф" << false;
        QTest::newRow("inner space") << "us er@example.com" << false;
        QTest::newRow("two at signs") << "a@b@example.com" << false;
        // In many regular expressions "$" also matches just before a final newline, so this row
        // demands a match that covers the whole text.
        QTest::newRow("trailing newline") << "user@example.com\n" << false;
    }
    void emailRegex()
    {
        QFETCH(QString, address);
        QFETCH(bool, valid);
        QCOMPARE(LoginController::isValidEmail(address), valid);
    }

    // Local checks stop before the backend; a good address is trimmed for the
    // request and for the "sent to" line.
    void sendCodeChecksAndTrims_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("error");
        QTest::newRow("empty") << "" << "Введите email";
        QTest::newRow("blank") << "   \t" << "Введите email";
        QTest::newRow("bad") << "user@example.c" << "Введите корректный email";
        QTest::newRow("spaces around") << "  spaced@corvane.example  " << "";
    }
    void sendCodeChecksAndTrims()
    {
        QFETCH(QString, typed);
        QFETCH(QString, error);
        SignInClient client(dev.apiBase());
        auto ctl = controllerFor(client);
        ctl->setEmail(typed);
        // Loading is already set when this returns, so the wait below cannot end before the send
        // has begun.
        ctl->requestCode(); // raises loading, then sends
        QVERIFY(waitUntil([&] { return !ctl->loading(); }));
        QCOMPARE(ctl->error(), error);
        if (!error.isEmpty()) {
            // A rejected address must cost no request at all, so the count is checked as well as
            // the message.
            QCOMPARE(client.sentTo(QStringLiteral("/auth/send-code")), 0);
            QVERIFY(!ctl->codeSent());
            return;
        }
        QVERIFY(ctl->codeSent());
        QCOMPARE(ctl->sentToText(), QStringLiteral("Код отправлен на spaced@corvane.example"));
        QCOMPARE(client.requestsTo(QStringLiteral("/auth/send-code")).value(0).body->value("email").toString(),
                 QStringLiteral("spaced@corvane.example"));
        // Looks at the service's side: the code was really issued for the trimmed address.
        QVERIFY(!latestCode(dev.base(), QStringLiteral("spaced@corvane.example")).isEmpty());
    }

    void sendCodeFailureMessages()
    {
        // A refusal by the backend.
        {
            SignInClient client(dev.apiBase());
            auto ctl = controllerFor(client);
            // The backend's own text "boom" must not reach the user; a fixed message replaces it.
            devFail(dev.base(), {{"path", "/api/auth/send-code"}, {"status", 500}, {"error", "boom"}});
            ctl->setEmail(newEmail());
            await(ctl->_sendCode());
            QCOMPARE(ctl->error(), QStringLiteral("Ошибка отправки кода. Попробуйте снова"));
            QVERIFY(!ctl->codeSent());
            QVERIFY(!ctl->loading());
        }
        // Nothing listens: a connection error.
        {
            // No answer at all gets a message of its own, different from the one for a refusal.
            // Both paths must clear loading, or the user could not try again.
            SignInClient client(closedPortBase());
            auto ctl = controllerFor(client);
            ctl->setEmail(newEmail());
            await(ctl->_sendCode());
            QCOMPARE(ctl->error(), QStringLiteral("Проверьте подключение к интернету и повторите"));
            QVERIFY(!ctl->codeSent());
            QVERIFY(!ctl->loading());
        }
    }

    // A send that outlasts its bound opens the code step anyway, with a note.
    void slowSendOpensCodeStep()
    {
        SignInClient client(dev.apiBase());
        // The request's own timeout of 2000 ms lies far above the send limit of 100 ms, so the
        // limit is what ends the wait. With a shorter timeout the send would fail as a connection
        // error instead.
        client.api()->setReceiveTimeout(2000ms);
        LoginTimings t;
        t.sendLimit = 100ms;
        auto ctl = controllerFor(client, t);
        // Three hanging answers cover the first attempt and the client's two retries, so none of
        // them can succeed unexpectedly.
        devFail(dev.base(), {{"path", "/api/auth/send-code"}, {"hang", true}, {"count", 3}});
        ctl->setEmail(newEmail());
        await(ctl->_sendCode());
        QVERIFY(ctl->codeSent());
        QVERIFY(!ctl->loading());
        QCOMPARE(ctl->error(), QStringLiteral("Письмо идёт дольше обычного — проверьте почту"));
        // The countdown starts as after a normal send, because the letter may still be on its way
        // and a second request at once would be too early.
        QCOMPARE(ctl->resendSeconds(), 30);
    }

    void verifyMessages_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("error");
        // The last column counts requests: 0 when the local length check stops the code, 1 when
        // the backend decides and 3 when each attempt finds no listener.
        QTest::addColumn<int>("requests");
        QTest::newRow("five characters") << "12345" << QJsonObject() << "Введите 6-значный код" << 0;
        QTest::newRow("seven characters") << "1234567" << QJsonObject() << "Введите 6-значный код" << 0;
        // The local check looks at the length alone, so six letters pass it and the backend turns
        // them down.
        QTest::newRow("letters go to the backend")
            << "abcdef" << QJsonObject() << "Неверный или просроченный код" << 1;
        QTest::newRow("backend text verbatim")
            << "000000" << QJsonObject{{"status", 409}, {"error", "Аккаунт заблокирован"}} << "Аккаунт заблокирован" << 1;
        QTest::newRow("no answer at all")
            << "000000" << QJsonObject{{"closed", true}} << "Неверный код" << 3; // with the client's two retries
    }
    void verifyMessages()
    {
        QFETCH(QString, code);
        QFETCH(QJsonObject, fault);
        QFETCH(QString, error);
        QFETCH(int, requests);
        // "closed" is no fault the service could play. It picks the client's address here and is
        // therefore kept out of the devFail() call below.
        SignInClient client(fault.value("closed").toBool() ? closedPortBase() : dev.apiBase());
        auto ctl = controllerFor(client);
        if (!fault.isEmpty() && !fault.contains("closed")) {
            fault.insert("path", "/api/auth/verify-code");
            devFail(dev.base(), fault);
        }
        ctl->setEmail(QStringLiteral("demo@corvane.example"));
        ctl->setCode(code);
        // Like requestCode(), this raises loading before it returns, so the following wait covers
        // the whole attempt.
        ctl->submitCode();
        QVERIFY(waitUntil([&] { return !ctl->loading(); }));
        QCOMPARE(ctl->error(), error);
        QCOMPARE(client.sentTo(QStringLiteral("/auth/verify-code")), requests);
        // Whatever the reason for the failure, the guard must be released and 401 counting
        // switched on again. A flag left set would block the next attempt or hide real sign-outs.
        QVERIFY(!ctl->verifying());
        QVERIFY(!client.auth()->isSignedIn());
        QVERIFY(!client.api()->suppress401());
    }

    // A 401 to the code check does not count toward the automatic sign-out.
    void verify401IsNotCounted()
    {
        SignInClient client(dev.apiBase());
        auto ctl = controllerFor(client);
        // The fault is armed three times, once for each pass of the loop. A fourth request would
        // reach the real code check.
        devFail(dev.base(), {{"path", "/api/auth/verify-code"}, {"status", 401}, {"error", "Код устарел"}, {"count", 3}});
        ctl->setEmail(QStringLiteral("demo@corvane.example"));
        for (int i = 0; i < 3; ++i) {
            ctl->setCode(QStringLiteral("111111"));
            await(ctl->_verifyCode());
            QCOMPARE(ctl->error(), QStringLiteral("Код устарел"));
        }
        // Three refusals in a row leave the counter at zero, so mistyped codes cannot add up to a
        // sign-out.
        QCOMPARE(client.api()->unauthorizedCount(), 0);
        QVERIFY(!client.api()->suppress401());
    }

    // A new address signs up: token and profile cache stored, the session
    // signed in, busy until the router replaces the screen.
    void verifySignsIn()
    {
        SignInClient client(dev.apiBase());
        auto ctl = controllerFor(client);
        const QString email = newEmail();
        // The address is typed with spaces around it; the session and the cached profile must
        // still hold the bare one.
        reachCodeStep(*ctl, QStringLiteral(" ") + email + QStringLiteral(" "));
        ctl->submitCode();
        QVERIFY(waitUntil([&] { return client.auth()->isSignedIn(); }));
        QCOMPARE(client.auth()->email(), email);
        QVERIFY(ctl->loading());
        QVERIFY(ctl->error().isEmpty());
        QVERIFY(!client.secure->entries.value(securekeys::authToken).isEmpty());
        // The cache is stored as JSON text, so it is parsed before its fields are compared.
        const QJsonObject cache =
            QJsonDocument::fromJson(client.secure->entries.value(securekeys::profileCache).toUtf8()).object();
        QCOMPARE(cache.value("email").toString(), email);
        QVERIFY(cache.value("subscription").isObject());
        QVERIFY(!client.api()->suppress401());
        const HttpRequest verify = client.requestsTo(QStringLiteral("/auth/verify-code")).value(0);
        const QJsonObject device = verify.body->value("device").toObject();
        QCOMPARE(device.value("name").toString(), QStringLiteral("Test Box"));
        QCOMPARE(device.value("platform").toString(), QStringLiteral("windows"));
        // Within the time limit the stored id is sent; slowDeviceIdUsesRandomId() covers the other
        // case.
        QCOMPARE(device.value("deviceId").toString(), await(client.storage()->getDeviceId()));
    }

    // However the triggers pile up, one verification goes out.
    void doubleTriggersSendOneRequest()
    {
        SignInClient client(dev.apiBase());
        auto ctl = controllerFor(client);
        // Holding the answer back for 300 ms keeps the first verification running while the other
        // triggers fire.
        devFail(dev.base(), {{"path", "/api/auth/verify-code"}, {"delayMs", 300}});
        ctl->setEmail(QStringLiteral("demo@corvane.example"));
        // Five digits start nothing and the sixth does. The same six typed again return false
        // because a verification is already under way.
        QVERIFY(ctl->codeTyped(QStringLiteral("12345")) == false);
        QVERIFY(ctl->codeTyped(QStringLiteral("123456")));
        QVERIFY(!ctl->codeTyped(QStringLiteral("123456")));
        ctl->submitCode();
        ctl->mainAction();
        ctl->_verifyCode(); // the retry path, guarded by the verifying flag
        QVERIFY(waitUntil([&] { return !ctl->loading(); }));
        // Four further triggers followed the first complete code, and still one request was sent.
        QCOMPARE(client.sentTo(QStringLiteral("/auth/verify-code")), 1);
        QCOMPARE(ctl->error(), QStringLiteral("Неверный или просроченный код"));
    }

    // The main button of the wide layout sends in the first step and verifies
    // in the second.
    void mainActionFollowsTheStep()
    {
        SignInClient client(dev.apiBase());
        auto ctl = controllerFor(client);
        const QString email = newEmail();
        ctl->setEmail(email);
        ctl->mainAction();
        // Both conditions matter: the code step must be open and the send finished, since a press
        // while loading would not start the verification.
        QVERIFY(waitUntil([&] { return ctl->codeSent() && !ctl->loading(); }));
        ctl->setCode(latestCode(dev.base(), email));
        ctl->mainAction();
        QVERIFY(waitUntil([&] { return client.auth()->isSignedIn(); }));
        // Still one send after two presses, so the second press verified the code instead of
        // asking for another.
        QCOMPARE(client.sentTo(QStringLiteral("/auth/send-code")), 1);
    }

    // A store that does not answer in time does not hold the sign-in up: the
    // request carries a fresh random id instead.
    void slowDeviceIdUsesRandomId()
    {
        SignInClient client(dev.apiBase());
        LoginTimings t;
        // The limit is 50 ms and the replaced source below takes 400 ms, so the read is certain to
        // lose.
        t.deviceIdLimit = 50ms;
        auto ctl = controllerFor(client, t);
        // Read before the source is replaced, so there is a real id to compare with the one sent.
        const QString stored = await(client.storage()->getDeviceId());
        // The id travels as the coroutine's own argument: the abandoned read
        // finishes after this row, when a lambda's captures are gone.
        auto readEnded = std::make_shared<bool>(false);
        ctl->setDeviceIdSource([stored, readEnded] {
            return [](QString id, std::shared_ptr<bool> ended) -> QCoro::Task<QString> {
                // `id` and `ended` are parameters and so live in the coroutine's frame. The inner
                // lambda captures nothing and may be gone before this delay ends.
                co_await delay(400ms);
                *ended = true;
                co_return id;
            }(stored, readEnded);
        });
        const QString email = newEmail();
        reachCodeStep(*ctl, email);
        await(ctl->_verifyCode());
        QVERIFY(client.auth()->isSignedIn());
        const QString sentId = client.requestsTo(QStringLiteral("/auth/verify-code"))
                                   .value(0)
                                   .body->value("device")
                                   .toObject()
                                   .value("deviceId")
                                   .toString();
        // Two checks are needed: the id must be a well-formed UUID, and it must differ from the
        // stored one, which could be well-formed too.
        QVERIFY(!QUuid::fromString(sentId).isNull());
        QVERIFY(sentId != stored);
        // The abandoned read still ends on its own, and nothing waits on it.
        QTRY_VERIFY_WITH_TIMEOUT(*readEnded, 3000);
    }

    // A sign-in that cannot be stored says so, with the failure's text.
    void unsavedSignInSaysWhy()
    {
        SignInClient client(dev.apiBase());
        auto ctl = controllerFor(client);
        reachCodeStep(*ctl, newEmail());
        // Armed after the code step, so the failures hit the storing of the sign-in and not the
        // preparation. Ten of them make repeated writes fail as well.
        client.secure->failNext(MemorySecureStore::Op::Write, 10);
        ctl->submitCode();
        QVERIFY(waitUntil([&] { return !ctl->loading(); }));
        QVERIFY2(ctl->error().startsWith(QStringLiteral("Вход не сохранился: ")), qPrintable(ctl->error()));
        // The prefix alone is not enough; the reason for the failure has to follow it.
        QVERIFY(ctl->error().size() > QStringLiteral("Вход не сохранился: ").size());
        // The backend accepted the code, but a session that could not be stored does not count as
        // signed in.
        QVERIFY(!client.auth()->isSignedIn());
        QVERIFY(!ctl->verifying());
    }

    // A full account opens the dialog instead of a message; cancelling leaves
    // the code step; removing a device retries with the same address and code.
    void deviceLimitDetour()
    {
        SignInClient client(dev.apiBase());
        auto ctl = controllerFor(client);
        const QString email = QStringLiteral("full@corvane.example");
        reachCodeStep(*ctl, email);
        // Kept for later, because the retry after a removal must carry exactly this code.
        const QString code = ctl->code();

        await(ctl->_verifyCode());
        QVERIFY(ctl->deviceLimitOpen());
        // The controller sets address and code aside for the dialog, which needs them to act for a
        // user who is not signed in yet.
        QCOMPARE(ctl->pendingEmail(), email);
        QCOMPARE(ctl->pendingCode(), code);
        QVERIFY(ctl->error().isEmpty());
        QVERIFY(!ctl->loading());

        // Cancelling clears what was set aside for the dialog but not the typed code, which is why
        // submitCode() below works without a new setCode().
        ctl->cancelDeviceLimit();
        QVERIFY(!ctl->deviceLimitOpen());
        QVERIFY(ctl->pendingEmail().isEmpty() && ctl->pendingCode().isEmpty());
        QVERIFY(ctl->codeSent());
        QVERIFY(ctl->error().isEmpty());
        QVERIFY(!ctl->loading());

        ctl->submitCode();
        QVERIFY(waitUntil([&] { return ctl->deviceLimitOpen(); }));

        // The dialog, as the screen opens it.
        DeviceLimitController dialog;
        dialog.setRegistry(client.registry.get());
        dialog.setEmail(ctl->pendingEmail());
        dialog.setCode(ctl->pendingCode());
        // This connection closes the circle: deleting a device makes the dialog emit
        // deviceRemoved, and the login controller answers with a new verification.
        QObject::connect(&dialog, &DeviceLimitController::deviceRemoved, ctl.get(), &LoginController::deviceRemoved);
        await(dialog._loadDevices());
        QCOMPARE(dialog.rows().size(), 2);
        const QString victim = dialog.rows().first().toMap().value("id").toString();
        // Two verifications have been sent by now, so the retry is measured as a difference rather
        // than as a total.
        const int verifiesBefore = client.sentTo(QStringLiteral("/auth/verify-code"));
        dialog.deleteDevice(victim);
        QVERIFY(waitUntil([&] { return client.auth()->isSignedIn(); }));
        QVERIFY(!ctl->deviceLimitOpen());
        QCOMPARE(client.sentTo(QStringLiteral("/auth/verify-code")), verifiesBefore + 1);
        // The last request is the retry; the earlier ones carried the same values and would prove
        // nothing about it.
        const QJsonObject retry =
            *client.requestsTo(QStringLiteral("/auth/verify-code")).constLast().body;
        QCOMPARE(retry.value("email").toString(), email);
        QCOMPARE(retry.value("code").toString(), code);
        QCOMPARE(client.auth()->email(), email);
    }

    void legalLinksOpenTheWebSite()
    {
        SignInClient client(dev.apiBase());
        auto ctl = controllerFor(client);
        QVERIFY(ctl->openLegal(QStringLiteral("/oferta")));
        QVERIFY(ctl->openLegal(QStringLiteral("/privacy")));
        // Paths of the site are accepted, while a full address is refused with false.
        QVERIFY(!ctl->openLegal(QStringLiteral("https://elsewhere.example/")));
        const QString web = client.registry->settings().webBase;
        // Comparing the whole list also shows that the refused address was not handed to the
        // launcher.
        QCOMPARE(client.launcher->opened, (QStringList{web + "/oferta", web + "/privacy"}));
    }

    // A screen that goes away while a request runs drops the late answer: the
    // backend accepts the code, yet the client stores nothing and stays signed out.
    void lateAnswersAfterTheScreenWentAreDropped()
    {
        SignInClient client(dev.apiBase());
        const QString email = newEmail();
        // The code is requested from the service directly and before the delays are armed, so it
        // is available at once and the delayed send below is left for the controller.
        devRequest(dev.base(), "POST", QStringLiteral("/api/auth/send-code"), QJsonObject{{"email", email}});
        const QString code = latestCode(dev.base(), email);
        QCOMPARE(code.size(), 6);
        // Each answer is held back for 200 ms, which leaves time to destroy both controllers while
        // their requests are running.
        devFail(dev.base(), {{"path", "/api/auth/send-code"}, {"delayMs", 200}});
        devFail(dev.base(), {{"path", "/api/auth/verify-code"}, {"delayMs", 200}});
        auto sender = controllerFor(client);
        sender->setEmail(newEmail());
        sender->requestCode();
        auto verifier = controllerFor(client);
        verifier->setEmail(email);
        verifier->setCode(code);
        verifier->submitCode();
        // The flag goes up while a code check is running, so it serves as the sign that the
        // request has started. Destroying the verifier earlier might cancel it before anything was
        // sent.
        QVERIFY(waitUntil([&] { return client.api()->suppress401(); }));
        sender.reset();
        verifier.reset();
        // The flag must fall although its controller is gone; if it stayed up, the client would go
        // on ignoring 401 answers.
        QVERIFY(waitUntil([&] { return !client.api()->suppress401(); }));
        // Longer than the 200 ms delay, so a late answer that was wrongly acted upon would show in
        // the checks below.
        QTest::qWait(300);
        QVERIFY(!client.auth()->isSignedIn());
        // The store is checked as well as the notifier, because a token written late would sign
        // the user in at the next start.
        QVERIFY(!await(client.registry->storage()->getToken()).has_value());
        // The answer that was dropped was a sign-in: the backend admitted this device.
        const QString session = devRequest(dev.base(), "POST", QStringLiteral("/dev/session"), QJsonObject{{"email", email}})
                                    .toObject().value("data").toObject().value("token").toString();
        // A separate session asks for the devices, as the client under test has no token. "Test
        // Box" in the list proves that the backend had accepted the code, so the client really had
        // a success to drop.
        const QJsonArray devices = devRequest(dev.base(), "GET", QStringLiteral("/api/devices"), {}, nullptr, bearer(session))
                                       .toObject().value("data").toArray();
        QStringList names;
        for (const QJsonValue &d : devices)
            names << d.toObject().value("name").toString();
        QVERIFY2(names.contains(QStringLiteral("Test Box")), qPrintable(names.join(',')));
    }
};

// The tests need an event loop for requests and timers but no window, so an application without
// GUI is enough.
QTEST_GUILESS_MAIN(LoginTest)
#include "test_login.moc"
