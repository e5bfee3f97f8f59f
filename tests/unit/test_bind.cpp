// Account bindings against the development service: the e-mail binding's
// checks and code answers (its countdown is the code step's own), the Telegram
// authorisation address, and the Telegram binding's states and errors on the
// screen and from settings.

#include "test_login_fixture.h"

#include "features/auth/bind_email_controller.h"
#include "features/auth/bind_telegram_controller.h"
#include "core/services/telegram_binding.h"
#include "features/settings/settings_controller.h"

#include "core/platform/settings.h"

#include <QUrlQuery>
#include <QtTest>

using namespace corvane;
using namespace corvane::testing;

namespace {
// Checks the binding controllers and the settings controller without a window, comparing the text
// and flags they expose with the requests the client recorded. Nearly all tests start from
// signedIn(), which trades a session token for a signed-in client, then hand that client's
// registry to a controller and press its actions. A failing answer is scripted with devFail() just
// before the step that should meet it. All tests share one development service, so initTestCase()
// has to start it before any address is asked for. The authorisation address is a function of the
// settings, the state and a flag, and is compared with no client at all.
const QString kTgOnly = QStringLiteral("tg_100200300@tg.corvane.example");

// A launcher whose answer the test chooses.
class AnsweringLauncher final : public BrowserLauncher {
public:
    // Read at each open() call, so a test may switch it between two attempts on the same launcher.
    bool answer = true;
    QStringList opened;
    bool open(const QString &url) override
    {
        // The address is recorded before the answer is given, so a refused opening counts too;
        // screenErrors() and settingsVariant() rely on that in their sizes.
        opened << url;
        return answer;
    }
};

QString queryValue(const QString &url, const QString &key)
{
    return QUrlQuery(QUrl(url)).queryItemValue(key, QUrl::FullyDecoded);
}
} // namespace

class BindTest : public QObject {
    Q_OBJECT

    DevServer dev;
    // Qt Test runs all functions and rows on one object, so the count carries on between them and
    // no address is handed out twice in a run: bound1, bound2 and so on.
    int m_addresses = 0;

    QString newEmail() { return QStringLiteral("bound%1@corvane.example").arg(++m_addresses); }

    // A client signed in as `email` through a session the service hands out.
    std::unique_ptr<SignInClient> signedIn(const QString &email = kTgOnly)
    {
        auto client = std::make_unique<SignInClient>(dev.apiBase());
        // An answer without a token does not stop here: the chained JSON lookups end in an empty
        // string, and the failure shows up at the sign-in below.
        const QString token = devRequest(dev.base(), "POST", QStringLiteral("/dev/session"), {{"email", email}})
                                  .toObject().value("data").toObject().value("token").toString();
        client->setToken(token);
        // QVERIFY cannot be used in a function that returns a value, so failure is reported as
        // null. Each caller has to check the pointer before using it.
        if (!await(client->auth()->tryAutoLogin()))
            return nullptr;
        return client;
    }

    // The controller gets a plain pointer to a registry the client owns. Tests declare the client
    // first, so the controller is destroyed before it.
    std::unique_ptr<BindEmailController> emailController(SignInClient &client)
    {
        auto ctl = std::make_unique<BindEmailController>();
        ctl->setRegistry(client.registry.get());
        return ctl;
    }

    AnsweringLauncher *answering(SignInClient &client)
    {
        auto l = std::make_unique<AnsweringLauncher>();
        // Taken before the move, which leaves l empty. The registry owns the launcher from then
        // on, and the returned pointer must not be deleted.
        AnsweringLauncher *raw = l.get();
        client.registry->setBrowserLauncher(std::move(l));
        return raw;
    }

private slots:
    void initTestCase() { QVERIFY2(dev.start(), "the development service did not start"); }
    // Qt Test calls this before every test function and also before every data row.
    void init() { devRequest(dev.base(), "POST", QStringLiteral("/dev/reset")); }

    // Only emptiness is checked here; anything else goes to the backend, which
    // may refuse it. Each message leaves the main button usable.
    void sendCodeChecks_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("requests");
        QTest::addColumn<bool>("codeSent");
        QTest::newRow("empty") << "" << "Введите email" << 0 << false;
        QTest::newRow("blank") << "  \t " << "Введите email" << 0 << false;
        // The text is not empty, so it passes the local check and costs one request; the refusal
        // then appears under the general sending error.
        QTest::newRow("no at sign: sent, refused by the backend") << "not-an-address" << "Ошибка отправки кода" << 1 << false;
        QTest::newRow("spaces around") << "  fresh@corvane.example " << "" << 1 << true;
    }
    void sendCodeChecks()
    {
        QFETCH(QString, typed);
        QFETCH(QString, error);
        QFETCH(int, requests);
        QFETCH(bool, codeSent);
        auto client = signedIn();
        QVERIFY(client);
        auto ctl = emailController(*client);
        ctl->setEmail(typed);
        ctl->mainAction();
        // mainAction() returns nothing to await, so the end of the busy state marks the end of the
        // send.
        QVERIFY(waitUntil([&] { return !ctl->loading(); }));
        QCOMPARE(ctl->error(), error);
        QCOMPARE(ctl->codeSent(), codeSent);
        const QList<HttpRequest> sent = client->requestsTo(QStringLiteral("/auth/bind-email/send-code"));
        QCOMPARE(sent.size(), requests);
        // The comparison above leaves the test when the sizes differ, so first() is not reached
        // with an empty list.
        if (requests)
            QCOMPARE(sent.first().body->value("email").toString(), typed.trimmed());
        if (codeSent) {
            QCOMPARE(ctl->sentToText(), QStringLiteral("Код отправлен на fresh@corvane.example"));
            QCOMPARE(ctl->resendSeconds(), 30);
            QCOMPARE(ctl->resendLabel(), QStringLiteral("Повторить через 30с"));
        }
    }

    void sendFailureAndChangeEmail()
    {
        auto client = signedIn();
        QVERIFY(client);
        auto ctl = emailController(*client);
        // The scripted 503 answers one request only: the second press below, with the address left
        // as it was, has to succeed.
        devFail(dev.base(), {{"path", "/api/auth/bind-email/send-code"}, {"status", 503}});
        ctl->setEmail(newEmail());
        ctl->mainAction();
        QVERIFY(waitUntil([&] { return !ctl->loading(); }));
        QCOMPARE(ctl->error(), QStringLiteral("Ошибка отправки кода"));
        QVERIFY(!ctl->codeSent());

        ctl->mainAction();
        QVERIFY(waitUntil([&] { return !ctl->loading(); }));
        QVERIFY(ctl->codeSent());
        QVERIFY(ctl->error().isEmpty());
        // A partly typed code gives changeEmail() something to clear; the check for an empty code
        // would otherwise prove nothing.
        ctl->setCode(QStringLiteral("12"));
        ctl->changeEmail();
        QVERIFY(!ctl->codeSent());
        QVERIFY(ctl->code().isEmpty());
        QCOMPARE(ctl->resendSeconds(), 0);
        QVERIFY(!ctl->resendTimerActive());
    }

    void verifyAnswers_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("requests");
        QTest::newRow("five characters") << "12345" << "Введите 6-значный код" << 0;
        QTest::newRow("seven characters") << "1234567" << "Введите 6-значный код" << 0;
        // A marker, not the code that is sent. It has six characters, and verifyAnswers() replaces
        // it once the real code is known.
        QTest::newRow("wrong code") << "wrong!" << "Неверный код" << 1;
    }
    void verifyAnswers()
    {
        QFETCH(QString, code);
        QFETCH(QString, error);
        QFETCH(int, requests);
        auto client = signedIn();
        QVERIFY(client);
        auto ctl = emailController(*client);
        QSignalSpy navigated(ctl.get(), &BindEmailController::navigate);
        ctl->setEmail(newEmail());
        await(ctl->_sendCode());
        QVERIFY(ctl->codeSent());
        // The issued code could by chance equal a fixed wrong one. If it is "000000" the test
        // sends "000001", otherwise "000000", so the code is well formed but never right.
        if (code == QLatin1String("wrong!")) {
            const QString real = latestCode(dev.base(), ctl->email());
            code = real == QLatin1String("000000") ? QStringLiteral("000001") : QStringLiteral("000000");
        }
        ctl->setCode(code);
        ctl->mainAction();
        QVERIFY(waitUntil([&] { return !ctl->loading(); }));
        QCOMPARE(ctl->error(), error);
        QCOMPARE(client->sentTo(QStringLiteral("/auth/bind-email/verify")), requests);
        QVERIFY(navigated.isEmpty());
    }

    // Success leads home only once the refresh has finished; when the
    // refresh finds no session the address is still bound, so the screen goes
    // on home (the router takes a signed-out user to sign-in) without
    // calling the code wrong.
    void verifyBindsAndRefreshes_data()
    {
        QTest::addColumn<bool>("refreshFails");
        QTest::newRow("refreshed") << false;
        QTest::newRow("refresh finds no session") << true;
    }
    void verifyBindsAndRefreshes()
    {
        QFETCH(bool, refreshFails);
        auto client = signedIn();
        QVERIFY(client);
        QCOMPARE(client->auth()->state().user()->email, kTgOnly);
        auto ctl = emailController(*client);
        const QString email = newEmail();
        QStringList navigations;
        // Three outcomes are kept apart: no value means no navigation, an empty string means
        // navigation with no user, and an address names the user at that moment.
        std::optional<QString> emailAtNavigation;
        // The user is read inside the signal, not after the wait. Navigation sent before the
        // refresh had finished would record the old address here, even if the state caught up a
        // moment later.
        connect(ctl.get(), &BindEmailController::navigate, this, [&](const QString &location) {
            navigations << location;
            const auto user = client->auth()->state().user();
            emailAtNavigation = user ? user->email : QString();
        });
        ctl->setEmail(email);
        await(ctl->_sendCode());
        // The added spaces show that a pasted code is trimmed; untrimmed, its eight characters
        // would fail the length check.
        ctl->setCode(QStringLiteral(" ") + latestCode(dev.base(), email) + QStringLiteral(" "));
        if (refreshFails) {
            // Both steps are needed to leave the refresh without a user: the cached profile is
            // removed and the profile request is made to fail.
            await(client->storage()->deleteProfileCache());
            devFail(dev.base(), {{"path", "/api/auth/profile"}, {"status", 503}});
        }
        ctl->submitCode();
        QVERIFY(waitUntil([&] { return !navigations.isEmpty(); }));
        QCOMPARE(navigations, QStringList{"/"});
        QCOMPARE(*emailAtNavigation, refreshFails ? QString() : email);
        QCOMPARE(client->auth()->isSignedIn(), !refreshFails);
        QVERIFY(ctl->error().isEmpty());
        QVERIFY(!ctl->resendTimerActive());
        // Holds for both rows: a failed refresh must not lead to a second verification of a code
        // already used.
        QCOMPARE(client->sentTo(QStringLiteral("/auth/bind-email/verify")), 1);
    }

    // ---- Telegram ---------------------------------------------------------------------------

    void authorizationUrl_data()
    {
        QTest::addColumn<bool>("withLang");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("expected");
        // The whole address is compared as text, so the order of the parameters and the encoding
        // of redirect_uri are fixed along with the values.
        const QString head = QStringLiteral(
            "https://oauth.telegram.example/auth?client_id=7000000000"
            "&redirect_uri=https%3A%2F%2Fapi.corvane.example%2Fauth%2Fcallback&response_type=code&scope=openid%20profile");
        QTest::newRow("screen") << false << "abc123" << head + "&state=abc123";
        QTest::newRow("settings") << true << "abc123" << head + "&lang=ru&state=abc123";
        // Space, "/", ":", "+", "&" and "=" become %20, %2F, %3A, %2B, %26 and %3D, while
        // !*'()~._- stay as they are. A bare "&" would end the state early and turn the rest into
        // another parameter.
        QTest::newRow("state encoded as a component")
            << false << "a b/c:d+e&f=g!*'()~._-" << head + "&state=a%20b%2Fc%3Ad%2Be%26f%3Dg!*'()~._-";
    }
    void authorizationUrl()
    {
        QFETCH(bool, withLang);
        QFETCH(QString, state);
        QFETCH(QString, expected);
        QCOMPARE(telegramAuthorizationUrl(AppSettings{}, state, withLang), expected);
    }

    // The development service's callback sits beside its API, on its own port.
    void callbackFollowsTheApiHost()
    {
        AppSettings s;
        // The callback keeps scheme, host and port 8123, but "/api" gives way to "/auth/callback"
        // instead of staying in front of it.
        s.apiBase = QStringLiteral("http://127.0.0.1:8123/api");
        QCOMPARE(queryValue(telegramAuthorizationUrl(s, QStringLiteral("x"), false), QStringLiteral("redirect_uri")),
                 QStringLiteral("http://127.0.0.1:8123/auth/callback"));
    }

    // Every start asks for a fresh state; the page opened carries it.
    void screenStartsAndRestarts()
    {
        auto client = signedIn();
        QVERIFY(client);
        BindTelegramController ctl;
        ctl.setRegistry(client->registry.get());
        // The controller is busy even before shown(), so the first thing displayed is the waiting
        // state.
        QVERIFY(ctl.loading());
        ctl.shown();
        QVERIFY(waitUntil([&] { return !ctl.loading(); }));
        QVERIFY(ctl.error().isEmpty());
        ctl.shown(); // once only
        ctl.retry();
        // Two openings and two tokens come from the first shown() and the retry; had the repeated
        // shown() started anything, the token count would be three.
        QVERIFY(waitUntil([&] { return client->launcher->opened.size() == 2 && !ctl.loading(); }));
        QCOMPARE(client->sentTo(QStringLiteral("/auth/telegram-bind-token")), 2);
        const QString first = queryValue(client->launcher->opened.at(0), QStringLiteral("state"));
        const QString second = queryValue(client->launcher->opened.at(1), QStringLiteral("state"));
        // An absent state would read as empty and could still differ from the other one, so
        // presence is checked first.
        QVERIFY(!first.isEmpty());
        QVERIFY(first != second);
        QVERIFY(!client->launcher->opened.at(0).contains(QLatin1String("lang")));
    }

    void screenErrors()
    {
        auto client = signedIn();
        QVERIFY(client);
        AnsweringLauncher *launcher = answering(*client);
        BindTelegramController ctl;
        ctl.setRegistry(client->registry.get());
        QSignalSpy navigated(&ctl, &BindTelegramController::navigate);

        devFail(dev.base(), {{"path", "/api/auth/telegram-bind-token"}, {"status", 500}, {"error", "boom"}});
        ctl.shown();
        QVERIFY(waitUntil([&] { return !ctl.loading(); }));
        QVERIFY2(ctl.error().startsWith(QStringLiteral("Ошибка: ")), qPrintable(ctl.error()));
        // The prefix "Ошибка: " is 8 characters long, so some detail has to follow it.
        QVERIFY(ctl.error().size() > 8);
        QVERIFY(launcher->opened.isEmpty());

        launcher->answer = false;
        ctl.retry();
        // The refused address is in the list as well, which makes it a sign that this attempt got
        // as far as the browser.
        QVERIFY(waitUntil([&] { return !launcher->opened.isEmpty() && !ctl.loading(); }));
        QCOMPARE(ctl.error(), QStringLiteral("Не удалось открыть браузер"));

        launcher->answer = true;
        ctl.retry();
        // Two addresses: the refused one and this one. The failed token request added none.
        QVERIFY(waitUntil([&] { return launcher->opened.size() == 2 && !ctl.loading(); }));
        QVERIFY(ctl.error().isEmpty());
        QVERIFY(navigated.isEmpty()); // it waits for the app link
        ctl.close();
        QCOMPARE(navigated.value(0).value(0).toString(), QStringLiteral("/settings"));
    }

    // Settings binds in one step with "&lang=ru" and tells of failures on red for 4 seconds.
    void settingsVariant()
    {
        auto client = signedIn();
        QVERIFY(client);
        AnsweringLauncher *launcher = answering(*client);
        SettingsController ctl;
        ctl.setRegistry(client->registry.get());
        QSignalSpy notices(&ctl, &SettingsController::noticeRequested);
        QSignalSpy navigated(&ctl, &SettingsController::navigateRequested);

        // Awaiting the step itself means its notices have been sent by the time they are counted.
        await(ctl._bindTelegram());
        QCOMPARE(launcher->opened.size(), 1);
        QVERIFY(launcher->opened.first().contains(QLatin1String("&scope=openid%20profile&lang=ru&state=")));
        QVERIFY(notices.isEmpty());

        launcher->answer = false;
        await(ctl._bindTelegram());
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices.at(0).at(0).toString(), QStringLiteral("Не удалось открыть браузер"));
        // The arguments after the text are the red flag and the duration in milliseconds.
        QCOMPARE(notices.at(0).at(1).toBool(), true);
        QCOMPARE(notices.at(0).at(2).toInt(), 4000);

        devFail(dev.base(), {{"path", "/api/auth/telegram-bind-token"}, {"status", 500}});
        await(ctl._bindTelegram());
        QCOMPARE(notices.size(), 2);
        QVERIFY(notices.at(1).at(0).toString().startsWith(QStringLiteral("Ошибка: ")));
        // Still two, as no page is opened without a token, while the token requests reach three:
        // one opened, one refused by the browser, one answered with 500.
        QCOMPARE(launcher->opened.size(), 2);
        QCOMPARE(client->sentTo(QStringLiteral("/auth/telegram-bind-token")), 3);
        QVERIFY(navigated.isEmpty());
    }
};

QTEST_GUILESS_MAIN(BindTest)
#include "test_bind.moc"
