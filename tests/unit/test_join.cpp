// Joining by invitation: the message table, and the whole exchange against
// the development service with a token that demo@ shares.

#include "test_login_fixture.h"

#include "features/devices/join_controller.h"

#include <QtTest>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

// Builds the exception an answered request would raise: BadResponse with a status and a JSON body.
// The message table leaves the status at 410, so there the text depends on the body alone.
std::exception_ptr refusal(const QJsonValue &body, int status = 410)
{
    return std::make_exception_ptr(HttpFailure(HttpFailureKind::BadResponse, QStringLiteral("refused"), status, body));
}

} // namespace

// The development service is started once and shared by the tests, while each test makes its own
// client. The controller is driven in two ways: join() returns at once like a button press and
// needs waitUntil(), while an awaited _join() has settled error and loading by the time they are
// checked.
class JoinTest : public QObject {
    Q_OBJECT

    DevServer dev;

    // Gets a real invitation in two steps: a session for demo@, then a share token requested with
    // that session. A field missing from an answer reads as an empty string, so callers that need
    // a token should check for one.
    QString shareToken()
    {
        const QString session = devRequest(dev.base(), "POST", QStringLiteral("/dev/session"),
                                           QJsonObject{{"email", "demo@corvane.example"}})
                                    .toObject()
                                    .value("data")
                                    .toObject()
                                    .value("token")
                                    .toString();
        // The inviting account has its own client, so its session is not mixed with the one that
        // joins.
        SignInClient owner(dev.apiBase());
        owner.setToken(session);
        return await(owner.api()->generateShareToken()).value("token").toString();
    }

    // The controller gets a plain pointer to the client's registry, so the client must outlive it.
    // Callers declare the client first, which destroys the controller first.
    std::unique_ptr<JoinController> joinFor(SignInClient &client, const QString &token)
    {
        auto ctl = std::make_unique<JoinController>();
        ctl->setRegistry(client.registry.get());
        ctl->setToken(token);
        return ctl;
    }

private slots:
    // A failure here makes QtTest skip the test functions instead of running them without a
    // service.
    void initTestCase() { QVERIFY2(dev.start(), "the development service did not start"); }
    // QtTest calls this before each test function and again before each data row.
    void init() { devRequest(dev.base(), "POST", QStringLiteral("/dev/reset")); }

    void messages_data()
    {
        QTest::addColumn<int>("kind"); // 0 refusal with body, 1 connection error, 2 other failure
        QTest::addColumn<QJsonValue>("body");
        QTest::addColumn<QString>("message");
        QTest::newRow("used") << 0 << QJsonValue(QJsonObject{{"error", "Ссылка уже была использована"}})
                              << "Эта ссылка уже была использована";
        QTest::newRow("expired") << 0 << QJsonValue(QJsonObject{{"error", "Ссылка истекла"}})
                                 << "QR-код истёк. Попросите новый";
        QTest::newRow("invalid") << 0 << QJsonValue(QJsonObject{{"error", "Недействительная ссылка"}})
                                 << "Недействительная ссылка";
        // The code carries the limit after a colon, 3 here. The message drops the number, so the
        // match has to accept a suffix.
        QTest::newRow("device limit") << 0 << QJsonValue(QJsonObject{{"error", "DEVICE_LIMIT_REACHED:3"}})
                                      << "На этом аккаунте достигнут лимит устройств";
        // Text outside the known refusals is shown as the backend sent it.
        QTest::newRow("other text") << 0 << QJsonValue(QJsonObject{{"error", "Аккаунт заморожен"}})
                                    << "Аккаунт заморожен";
        // An empty text counts as no text, otherwise the user would see a blank error.
        QTest::newRow("empty text") << 0 << QJsonValue(QJsonObject{{"error", ""}}) << "Ошибка";
        QTest::newRow("no error") << 0 << QJsonValue(QJsonObject{}) << "Ошибка";
        // The body is a JSON string, not an object, so there is no "error" field to read.
        QTest::newRow("text body") << 0 << QJsonValue("Bad Gateway") << "Ошибка";
        QTest::newRow("connection error") << 1 << QJsonValue() << "Ошибка";
        QTest::newRow("not an HTTP failure") << 2 << QJsonValue() << "Ошибка";
    }
    void messages()
    {
        QFETCH(int, kind);
        QFETCH(QJsonValue, body);
        QFETCH(QString, message);
        // The failure is handed over as a pointer and not thrown, so the table needs neither a
        // network nor a controller.
        std::exception_ptr failure = kind == 0 ? refusal(body)
            : kind == 1 ? std::make_exception_ptr(HttpFailure(HttpFailureKind::ConnectionError, QStringLiteral("refused")))
                        : std::make_exception_ptr(TypeFailure(QStringLiteral("data: expected object")));
        QCOMPARE(JoinController::_messageFor(failure), message);
    }

    // A shared token adds this device: token and profile cache stored, the
    // session signed in to the inviting account.
    void joinSignsIn()
    {
        const QString token = shareToken();
        QVERIFY(!token.isEmpty());
        SignInClient client(dev.apiBase());
        auto ctl = joinFor(client, token);
        QVERIFY(!ctl->loading());
        // Both presses happen before the event loop runs, so the second finds the first still in
        // flight and must return without sending.
        ctl->join();
        ctl->join(); // pressed twice: one request
        QVERIFY(ctl->loading());
        QVERIFY(waitUntil([&] { return client.auth()->isSignedIn(); }));
        QCOMPARE(client.sentTo(QStringLiteral("/auth/join")), 1);
        QCOMPARE(client.auth()->email(), QStringLiteral("demo@corvane.example"));
        QVERIFY(!client.secure->entries.value(securekeys::authToken).isEmpty());
        const QJsonObject cache =
            QJsonDocument::fromJson(client.secure->entries.value(securekeys::profileCache).toUtf8()).object();
        QCOMPARE(cache.value("email").toString(), QStringLiteral("demo@corvane.example"));
        QVERIFY(cache.contains("subscription"));
        // The count checked above guarantees that this request exists, so its body can be read.
        const HttpRequest join = client.requestsTo(QStringLiteral("/auth/join")).value(0);
        QCOMPARE(join.body->value("token").toString(), token);
        QCOMPARE(join.header("X-Device-Name"), QByteArray("Test Box"));
        QCOMPARE(join.header("X-Device-Platform"), QByteArray("windows"));

        // The same link on another device: already used; a retry asks again.
        SignInClient second(dev.apiBase());
        auto again = joinFor(second, token);
        await(again->_join());
        QCOMPARE(again->error(), QStringLiteral("Эта ссылка уже была использована"));
        QVERIFY(!again->loading());
        // The failed attempt has cleared loading, so this call sends a second request, unlike the
        // double press above.
        await(again->_join());
        QCOMPARE(second.sentTo(QStringLiteral("/auth/join")), 2);
        QVERIFY(!second.auth()->isSignedIn());
    }

    void refusalsFromTheBackend_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown token") << "00000000-0000-4000-8000-000000000000" << QJsonObject() << "Недействительная ссылка";
        // The token "x" is never judged: the injected fault answers in its place.
        QTest::newRow("expired") << "x" << QJsonObject{{"status", 410}, {"error", "Ссылка истекла"}}
                                 << "QR-код истёк. Попросите новый";
        QTest::newRow("account full") << "x" << QJsonObject{{"status", 403}, {"error", "DEVICE_LIMIT_REACHED:2"}}
                                      << "На этом аккаунте достигнут лимит устройств";
        QTest::newRow("empty token, nothing sent") << "  " << QJsonObject() << "Недействительная ссылка";
        // The join itself succeeds ("shared": a real invitation); the session then refuses the token.
        QTest::newRow("joined, session refused")
            << "shared" << QJsonObject{{"path", "/api/auth/profile"}, {"status", 403}, {"error", "Аккаунт заморожен"}}
            << "Аккаунт заморожен";
    }
    void refusalsFromTheBackend()
    {
        QFETCH(QString, token);
        QFETCH(QJsonObject, fault);
        QFETCH(QString, message);
        // The invitation is made here and not in the table, because init() resets the service
        // after the table is built. It also comes before the fault is set, which therefore cannot
        // disturb it.
        if (token == QLatin1String("shared"))
            token = shareToken();
        if (!fault.isEmpty()) {
            // A fault without a path of its own hits the join request.
            if (!fault.contains("path"))
                fault.insert("path", "/api/auth/join");
            devFail(dev.base(), fault);
        }
        SignInClient client(dev.apiBase());
        auto ctl = joinFor(client, token);
        await(ctl->_join());
        QCOMPARE(ctl->error(), message);
        QVERIFY(!ctl->loading());
        QVERIFY(!client.auth()->isSignedIn());
        // In the "joined, session refused" row the join itself succeeded, yet its token must not
        // stay stored.
        QVERIFY(!client.secure->entries.contains(securekeys::authToken));
        // A token of two spaces trims to nothing and is refused locally, hence 0 requests. The
        // other rows send one, including the row that fails later on the profile.
        QCOMPARE(client.sentTo(QStringLiteral("/auth/join")), token.trimmed().isEmpty() ? 0 : 1);
    }

    // The connection error comes from a real request here, not from a constructed exception as in
    // messages().
    void noConnection()
    {
        SignInClient client(closedPortBase());
        auto ctl = joinFor(client, QStringLiteral("abc"));
        await(ctl->_join());
        QCOMPARE(ctl->error(), QStringLiteral("Ошибка"));
        QVERIFY(!ctl->loading());
    }

    void cancelGoesToSignIn()
    {
        SignInClient client(dev.apiBase());
        auto ctl = joinFor(client, QStringLiteral("abc"));
        // With no signal, value(0).value(0) gives an empty variant, so the comparison fails
        // instead of reading out of range.
        QSignalSpy navigate(ctl.get(), &JoinController::navigate);
        ctl->cancel();
        QCOMPARE(navigate.value(0).value(0).toString(), QStringLiteral("/login"));
        QCOMPARE(client.sent.size(), 0);
    }
};

QTEST_GUILESS_MAIN(JoinTest)
#include "test_join.moc"
