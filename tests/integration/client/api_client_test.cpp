// The backend client against the development service and, where a fault must
// be exact, against a purpose-built loopback peer.

#include "core/platform/bounded_network.h"
#include "client_fixture.h"
#include "coro_test.h"
#include "http_peer.h"
#include "service_process.h"

#include "core/models/models.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QNetworkReply>
#include <QtTest>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

// Every send of the client, with its retry number and the time it left.
struct SendLog {
    QList<QString> paths;
    QList<int> retryCounts;
    QList<qint64> at;
    QElapsedTimer clock;

    explicit SendLog(HttpClient *http)
    {
        clock.start();
        QObject::connect(http, &HttpClient::sending, http, [this](const HttpRequest &r) {
            paths << r.path;
            retryCounts << r.extra.value(QStringLiteral("retryCount"), 0).toInt();
            at << clock.elapsed();
        });
    }
    int count(const QString &path) const { return int(paths.count(path)); }
};

template<typename T>
std::optional<HttpFailure> failureOf(QCoro::Task<T> task)
{
    try {
        await(std::move(task));
    } catch (const HttpFailure &f) {
        return f;
    }
    return std::nullopt;
}

} // namespace

class ApiClientTest : public QObject {
    Q_OBJECT

    DevServer dev;

    void resetDev() { devRequest(dev.base(), "POST", QStringLiteral("/dev/reset")); }

private slots:
    void initTestCase() { QVERIFY2(dev.start(), "the development service did not start"); }
    void init() { resetDev(); }

    // Method, path, query order, body and headers of every operation, as the
    // peer receives them.
    void operationsOnTheWire()
    {
        HttpPeer peer;
        QVERIFY(peer.listen());
        ClientFixture fx(peer.apiBase(), nullptr, QStringLiteral("Ноут — Анны’s “box”"));
        fx.setToken(QStringLiteral("tok-123"));
        fx.prefs->setString(prefs::deviceId, QStringLiteral("dev-1"));
        ApiClient *api = fx.api();

        const QByteArray object = R"({"data":{"state":"st","url":"http://u","token":"t"}})";
        const QByteArray list = R"({"data":[]})";
        const QByteArray foldedName = "???? - ????'s \"box\"";

        struct Case {
            const char *name;
            std::function<QCoro::Task<>()> run;
            QByteArray reply;
            QByteArray method;
            QByteArray target;
            QJsonObject body; // empty: no body
            QList<QPair<QByteArray, QByteArray>> headers = {};
        };
        auto drop = [](auto task) -> QCoro::Task<> { co_await std::move(task); };
        const QList<Case> cases{
            {"sendEmailCode", [&] { return drop(api->sendEmailCode("a@b.c")); }, object, "POST", "/api/auth/send-code",
             QJsonObject{{"email", "a@b.c"}}},
            {"verifyEmailCode", [&] { return drop(api->verifyEmailCode("a@b.c", "123456", "dev-1", "Ноут — Анны")); },
             object, "POST", "/api/auth/verify-code",
             QJsonObject{{"email", "a@b.c"},
                         {"code", "123456"},
                         {"device", QJsonObject{{"name", "Ноут — Анны"}, {"platform", "windows"}, {"deviceId", "dev-1"}}}}},
            {"getDevicesPreview", [&] { return drop(api->getDevicesPreview("a@b.c", "1")); }, object, "POST",
             "/api/auth/devices-preview", QJsonObject{{"email", "a@b.c"}, {"code", "1"}}},
            {"deleteDevicePreview", [&] { return drop(api->deleteDevicePreview("a@b.c", "1", "rec-9")); }, object,
             "DELETE", "/api/auth/devices-preview", QJsonObject{{"email", "a@b.c"}, {"code", "1"}, {"deviceId", "rec-9"}}},
            {"getProfile", [&] { return drop(api->getProfile()); }, object, "GET", "/api/auth/profile", {}},
            {"registerDevice", [&] { return drop(api->registerDevice("dev-1", "box")); }, object, "POST",
             "/api/devices/register", QJsonObject{{"name", "box"}, {"deviceId", "dev-1"}, {"platform", "windows"}}},
            {"heartbeat", [&] { return drop(api->heartbeat("dev-1")); }, object, "POST", "/api/devices/heartbeat",
             QJsonObject{{"deviceId", "dev-1"}}},
            {"getDevices", [&] { return drop(api->getDevices()); }, list, "GET", "/api/devices", {}},
            {"removeDevice", [&] { return drop(api->removeDevice("rec-9")); }, object, "DELETE", "/api/devices/rec-9", {}},
            {"getServers", [&] { return drop(api->getServers()); }, list, "GET", "/api/servers", {}},
            {"getConfig all options",
             [&] {
                 return drop(api->getConfig(true, {"a.com", "b.org"}, {"org.app", "com.x"}, true, "srv-1"));
             },
             object, "GET", "/api/config?serverId=srv-1&excluded=a.com,b.org&packages=org.app,com.x&killSwitch=true&auto=true",
             {}},
            {"getConfig no options", [&] { return drop(api->getConfig(false, {}, {}, false, {})); }, object, "GET",
             "/api/config", {}},
            {"createQrSession", [&] { return drop(api->createQrSession()); }, object, "POST", "/api/qr/create", {},
             {{"x-device-name", foldedName}, {"x-device-platform", "windows"}}},
            {"getQrStatus", [&] { return drop(api->getQrStatus("q t")); }, object, "GET", "/api/qr/status?token=q%20t", {}},
            {"confirmQr", [&] { return drop(api->confirmQr("qt")); }, object, "POST", "/api/qr/confirm",
             QJsonObject{{"token", "qt"}}},
            {"joinWithShareToken", [&] { return drop(api->joinWithShareToken("sh", "other-id", "Ноут — Анны’s “box”")); },
             object, "POST", "/api/auth/join", QJsonObject{{"token", "sh"}},
             {{"x-device-name", foldedName}, {"x-device-platform", "windows"}}},
            {"generateShareToken", [&] { return drop(api->generateShareToken()); }, object, "POST", "/api/auth/share", {}},
            {"bindEmailSendCode", [&] { return drop(api->bindEmailSendCode("a@b.c")); }, object, "POST",
             "/api/auth/bind-email/send-code", QJsonObject{{"email", "a@b.c"}}},
            {"bindEmailVerify", [&] { return drop(api->bindEmailVerify("a@b.c", "42")); }, object, "POST",
             "/api/auth/bind-email/verify", QJsonObject{{"email", "a@b.c"}, {"code", "42"}}},
            {"getTelegramBindToken", [&] { return drop(api->getTelegramBindToken()); }, object, "POST",
             "/api/auth/telegram-bind-token", {}},
            {"applyPromoCode", [&] { return drop(api->applyPromoCode("P1")); }, object, "POST", "/api/promo/apply",
             QJsonObject{{"code", "P1"}}},
            {"getWebSessionUrl", [&] { return drop(api->getWebSessionUrl()); }, object, "POST", "/api/auth/web-session", {}},
            {"syncBotSubscription", [&] { return drop(api->syncBotSubscription()); }, object, "POST",
             "/api/auth/sync-bot-subscription", {}},
        };

        for (const Case &c : cases) {
            peer.seen.clear();
            peer.enqueue(HttpPeer::Reply::answer(200, c.reply));
            try {
                await(c.run());
            } catch (const std::exception &e) {
                QFAIL(qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(c.name), failureText(e))));
            }
            QVERIFY2(peer.seen.size() == 1, c.name);
            const auto &got = peer.seen.first();
            QCOMPARE_EQ(got.method, c.method);
            QVERIFY2(got.target == c.target, qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(c.name), got.target)));
            if (c.body.isEmpty())
                QVERIFY2(got.body.isEmpty(), c.name);
            else
                QVERIFY2(got.json() == c.body, qPrintable(QLatin1String(c.name) + QLatin1Char(' ') + got.body));
            QCOMPARE_EQ(got.header("authorization"), QByteArray("Bearer tok-123"));
            // The hook's id replaces what an operation set itself.
            QCOMPARE_EQ(got.header("x-device-id"), QByteArray("dev-1"));
            QCOMPARE_EQ(got.header("content-type"), QByteArray("application/json"));
            for (const auto &[name, value] : c.headers)
                QVERIFY2(got.header(name) == value, qPrintable(QLatin1String(c.name) + QLatin1Char(' ') + got.header(name)));
        }
    }

    // No token: the request goes without it; an unreadable device id is sent as
    // "unknown". A token that cannot be read (failing or hanging keyring) fails
    // the request here, unsent, so it can never earn a 401 that counts.
    void unreadableCredentials_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<QByteArray>("authorization");
        QTest::addColumn<QByteArray>("deviceId");
        QTest::newRow("no token") << "none" << true << QByteArray() << QByteArray("dev-1");
        QTest::newRow("token read fails") << "fail" << false << QByteArray() << QByteArray();
        QTest::newRow("token read hangs") << "hang" << false << QByteArray() << QByteArray();
        QTest::newRow("preferences fail") << "prefs" << true << QByteArray("Bearer tok") << QByteArray("unknown");
    }
    void unreadableCredentials()
    {
        QFETCH(QString, setup);
        QFETCH(bool, sent);
        QFETCH(QByteArray, authorization);
        QFETCH(QByteArray, deviceId);
        HttpPeer peer;
        QVERIFY(peer.listen());
        ClientFixture fx(peer.apiBase());
        int signOuts = 0;
        fx.api()->setOnUnauthorized([&signOuts] { ++signOuts; });
        fx.prefs->setString(prefs::deviceId, QStringLiteral("dev-1"));
        if (setup != QLatin1String("none"))
            fx.setToken(QStringLiteral("tok"));
        if (setup == QLatin1String("fail"))
            fx.secure->failNext(MemorySecureStore::Op::Read, 3);
        if (setup == QLatin1String("hang"))
            fx.secure->setDelay(MemorySecureStore::Op::Read, 600);
        if (setup == QLatin1String("prefs"))
            fx.prefs->failing = true;

        QElapsedTimer t;
        t.start();
        if (sent) {
            await(fx.api()->getProfile());
            QCOMPARE(peer.seen.size(), 1);
            QCOMPARE_EQ(peer.seen[0].hasHeader("authorization"), !authorization.isEmpty());
            QCOMPARE_EQ(peer.seen[0].header("authorization"), authorization);
            QCOMPARE_EQ(peer.seen[0].header("x-device-id"), deviceId);
        } else {
            for (int i = 0; i < 3; ++i) {
                try {
                    await(fx.api()->getProfile());
                    QFAIL("a request without its readable token went through");
                } catch (const HttpFailure &f) {
                    QVERIFY2(f.text().contains(QLatin1String("keyring")), qPrintable(f.text()));
                    QVERIFY(!f.isRetriable());
                }
            }
            QCOMPARE(peer.seen.size(), 0);
            QCOMPARE(fx.api()->unauthorizedCount(), 0);
            QCOMPARE(signOuts, 0);
            QVERIFY(fx.hasToken());
        }
        QVERIFY(t.elapsed() < 2000); // the 300 ms read limit, not the store's hang
    }

    // Every attempt hangs: three sends, 800 ms and 1600 ms apart after their
    // receive limits, then the time-out reaches the caller.
    void timeoutsAreRetriedWithBackoff()
    {
        HttpPeer peer;
        QVERIFY(peer.listen());
        peer.setFallback(HttpPeer::Reply::hang());
        ClientFixture fx(peer.apiBase());
        fx.api()->setRetryBaseDelay(800ms);
        fx.api()->setReceiveTimeout(150ms);
        SendLog log(fx.api()->http());

        QElapsedTimer t;
        t.start();
        const auto failure = failureOf(fx.api()->getServers());
        const qint64 elapsed = t.elapsed();

        QVERIFY(failure);
        QCOMPARE(failure->kind(), HttpFailureKind::ReceiveTimeout);
        QVERIFY2(failure->text().contains(QLatin1String("receive timeout")), qPrintable(failure->text()));
        QCOMPARE(peer.seen.size(), 3);
        QCOMPARE(log.retryCounts, (QList<int>{0, 1, 2}));
        // Qt's coarse timers may fire up to 5 % early.
        auto about = [](qint64 got, qint64 want) { return got >= want * 93 / 100 && got < want + 600; };
        QVERIFY2(about(log.at[1] - log.at[0], 150 + 800), qPrintable(QString::number(log.at[1] - log.at[0])));
        QVERIFY2(about(log.at[2] - log.at[1], 150 + 1600), qPrintable(QString::number(log.at[2] - log.at[1])));
        QVERIFY2(elapsed >= (2400 + 3 * 150) * 93 / 100 && elapsed < 2400 + 3 * 150 + 1500,
                 qPrintable(QString::number(elapsed)));
    }

    // An answer too large (announced or not) is cut off at 4 MiB and not
    // retried; one that trickles for ever ends at the total limit, with the
    // connection closed rather than left running, and is retried like any
    // receive time-out.
    void answerLimits_data()
    {
        QTest::addColumn<int>("reply"); // 0 announced, 1 streamed, 2 trickle
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("sends");
        QTest::newRow("announced over 4 MiB") << 0 << int(HttpFailureKind::BadResponse) << 1;
        QTest::newRow("endless fast body") << 1 << int(HttpFailureKind::BadResponse) << 1;
        QTest::newRow("endless trickle") << 2 << int(HttpFailureKind::ReceiveTimeout) << 3;
    }
    void answerLimits()
    {
        QFETCH(int, reply);
        QFETCH(int, kind);
        QFETCH(int, sends);
        HttpPeer peer;
        QVERIFY(peer.listen());
        if (reply == 0)
            peer.setFallback(HttpPeer::Reply::answer(200, QByteArray(HttpClient::kDefaultMaxBodyBytes + 1, 'x')));
        else if (reply == 1)
            peer.setFallback(HttpPeer::Reply::stream(QByteArray(64 * 1024, ' '), 2));
        else
            peer.setFallback(HttpPeer::Reply::stream(" ", 50));
        ClientFixture fx(peer.apiBase());
        fx.api()->setTotalTimeout(std::chrono::milliseconds(reply == 2 ? 400 : 10000));

        const auto failure = failureOf(fx.api()->getServers());
        QVERIFY(failure);
        QCOMPARE(int(failure->kind()), kind);
        if (kind == int(HttpFailureKind::BadResponse))
            QVERIFY2(failure->text().contains(QLatin1String("larger than 4194304 bytes")), qPrintable(failure->text()));
        QCOMPARE(peer.seen.size(), sends);
        if (reply != 0)
            QTRY_COMPARE(peer.streamsClosedByClient, sends);
    }

    // The QML engine's own requests (pictures) are bounded the same way.
    void qmlRequestsAreBounded_data()
    {
        QTest::addColumn<bool>("trickle");
        QTest::newRow("endless fast body") << false;
        QTest::newRow("endless trickle") << true;
    }
    void qmlRequestsAreBounded()
    {
        QFETCH(bool, trickle);
        HttpPeer peer;
        QVERIFY(peer.listen());
        peer.setFallback(trickle ? HttpPeer::Reply::stream(" ", 50) : HttpPeer::Reply::stream(QByteArray(64 * 1024, ' '), 2));
        BoundedNetworkAccessManager nam;
        nam.maxBytes = 256 * 1024;
        nam.totalLimit = std::chrono::milliseconds(300);
        std::unique_ptr<QNetworkReply> reply(nam.get(QNetworkRequest(QUrl(peer.apiBase() + QStringLiteral("/p.png")))));
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 3000);
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
        QTRY_COMPARE(peer.streamsClosedByClient, 1);
    }

    // A dropped connection or a hang is cured by the retry; the retry's answer
    // is the caller's answer.
    void networkFailuresRecoverOnRetry_data()
    {
        QTest::addColumn<QJsonObject>("rule");
        QTest::newRow("drop") << QJsonObject{{"path", "/api/servers"}, {"drop", true}, {"count", 1}};
        QTest::newRow("hang") << QJsonObject{{"path", "/api/servers"}, {"hang", true}, {"count", 1}};
    }
    void networkFailuresRecoverOnRetry()
    {
        QFETCH(QJsonObject, rule);
        ClientFixture fx(dev.apiBase());
        fx.setToken(signInByCode(dev.base(), QStringLiteral("retry@corvane.example")).value("token").toString());
        fx.api()->setReceiveTimeout(300ms);
        devFail(dev.base(), rule);
        SendLog log(fx.api()->http());

        const QJsonArray servers = await(fx.api()->getServers());
        QVERIFY(!servers.isEmpty());
        for (const QJsonValue &s : servers)
            Server::fromJson(s.toObject());
        QCOMPARE(log.retryCounts, (QList<int>{0, 1}));
    }

    // A 500 is no network failure: one send, and it ends a run of 401s.
    void serverErrorIsNotRetriedAndResetsCounter()
    {
        ClientFixture fx(dev.apiBase());
        SendLog log(fx.api()->http());
        failureOf(fx.api()->getProfile());
        failureOf(fx.api()->getProfile());
        QCOMPARE(fx.api()->unauthorizedCount(), 2);

        devFail(dev.base(), QJsonObject{{"path", "/api/servers"}, {"status", 500}, {"error", "boom"}});
        const auto failure = failureOf(fx.api()->getServers());
        QVERIFY(failure);
        QCOMPARE(failure->kind(), HttpFailureKind::BadResponse);
        QCOMPARE(failure->status(), 500);
        QCOMPARE(failure->errorCode(), QStringLiteral("boom"));
        QCOMPARE(log.count(QStringLiteral("/servers")), 1);
        QCOMPARE(fx.api()->unauthorizedCount(), 0);
    }

    // Runs of answers against the 401 counter. u: a 401 (no token), o: an
    // accepted answer, e: a 500, s/S: raise/lower suppress401.
    void unauthorizedCounter_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("signOuts");
        QTest::addColumn<int>("count");
        QTest::newRow("three in a row") << "uuu" << 1 << 0;
        QTest::newRow("broken by an accepted answer") << "uuouu" << 0 << 2;
        QTest::newRow("broken by a 500") << "uueuu" << 0 << 2;
        QTest::newRow("six in a row") << "uuuuuu" << 2 << 0;
        QTest::newRow("suppressed") << "usuuuS" << 0 << 1;
        QTest::newRow("suppression lowered") << "usuuuSuu" << 1 << 0;
    }
    void unauthorizedCounter()
    {
        QFETCH(QString, script);
        QFETCH(int, signOuts);
        QFETCH(int, count);
        ClientFixture fx(dev.apiBase());
        ApiClient *api = fx.api();
        int called = 0;
        api->setOnUnauthorized([&] { ++called; });
        for (const QChar step : script) {
            switch (step.toLatin1()) {
            case 'u': QCOMPARE(failureOf(api->getProfile())->status(), 401); break;
            case 'o': await(api->createQrSession()); break;
            case 'e':
                devFail(dev.base(), QJsonObject{{"path", "/api/auth/profile"}, {"status", 500}});
                QCOMPARE(failureOf(api->getProfile())->status(), 500);
                break;
            case 's': api->setSuppress401(true); break;
            case 'S': api->setSuppress401(false); break;
            }
        }
        QCOMPARE(called, signOuts);
        QCOMPARE(api->unauthorizedCount(), count);
    }

    // Three requests in flight at once, all answered 401: one sign-out.
    void concurrentUnauthorizedAnswers()
    {
        ClientFixture fx(dev.apiBase());
        int called = 0;
        fx.api()->setOnUnauthorized([&] { ++called; });
        auto all = [](ApiClient *api) -> QCoro::Task<int> {
            auto a = api->getProfile();
            auto b = api->getDevices();
            auto c = api->getServers();
            int failed = 0;
            try { co_await std::move(a); } catch (const HttpFailure &) { ++failed; }
            try { co_await std::move(b); } catch (const HttpFailure &) { ++failed; }
            try { co_await std::move(c); } catch (const HttpFailure &) { ++failed; }
            co_return failed;
        };
        QCOMPARE(await(all(fx.api())), 3);
        QCOMPARE(called, 1);
        QCOMPARE(fx.api()->unauthorizedCount(), 0);
    }

    // The operations read the development service's real answers.
    void operationsAgainstDevelopmentService()
    {
        ClientFixture fx(dev.apiBase());
        ApiClient *api = fx.api();
        const QString email = QStringLiteral("ops@corvane.example");
        const QString deviceId = await(fx.storage()->getDeviceId());

        await(api->sendEmailCode(email));
        const QString code = latestCode(dev.base(), email);
        QCOMPARE(code.size(), 6);
        const QJsonObject verified = await(api->verifyEmailCode(email, code, deviceId, QStringLiteral("Ноутбук")));
        const QJsonObject data = verified.value("data").toObject();
        const QString token = data.value("token").toString();
        QVERIFY(!token.isEmpty());
        User::fromJson(data.value("user").toObject());
        fx.setToken(token);

        const QJsonObject profile = await(api->getProfile()).value("data").toObject();
        QCOMPARE(User::fromJson(profile).email, email);
        Subscription::fromJson(profile.value("subscription").toObject());

        await(api->registerDevice(deviceId, QStringLiteral("test-box")));
        await(api->heartbeat(deviceId));
        const QJsonArray devices = await(api->getDevices());
        QCOMPARE(devices.size(), 1);
        QCOMPARE(Device::fromJson(devices[0].toObject()).deviceId, deviceId);

        const QJsonArray servers = await(api->getServers());
        QVERIFY(servers.size() >= 2);
        const Server first = Server::fromJson(servers[0].toObject());
        const QJsonObject config = await(api->getConfig(false, {QStringLiteral("example.org")}, {}, true, first.id));
        QVERIFY(config.value("config").isObject());
        QVERIFY(await(api->getConfig(true, {}, {}, false, {})).contains("serverInfo"));

        // A second device asks for a QR session; this one confirms it.
        ClientFixture other(dev.apiBase(), nullptr, QStringLiteral("Другой — ПК"));
        const QJsonObject qr = await(other.api()->createQrSession());
        const QString qrToken = qr.value("token").toString();
        QVERIFY(!qrToken.isEmpty());
        QVERIFY(await(other.api()->getQrStatus(qrToken)).value("status").isString());
        await(api->confirmQr(qrToken));
        const QJsonObject status = await(other.api()->getQrStatus(qrToken));
        QCOMPARE(status.value("status").toString(), QStringLiteral("confirmed"));
        QVERIFY(!status.value("token").toString().isEmpty());

        QVERIFY(!await(api->getTelegramBindToken()).isEmpty());
        QVERIFY(await(api->getWebSessionUrl()).startsWith(QLatin1String("http")));
        QCOMPARE(await(api->applyPromoCode(QStringLiteral("CORVANE30"))).value("daysAdded").toInt(), 30);
        await(api->syncBotSubscription());
        const auto unpaid = failureOf(api->generateShareToken());
        QVERIFY(unpaid);
        QCOMPARE(unpaid->errorCode(), errorcodes::subscriptionRequired);
        devRequest(dev.base(), "POST", QStringLiteral("/dev/accounts"),
                   QJsonObject{{"email", email}, {"planName", "Премиум"}, {"isActive", true}, {"daysLeft", 30}});
        const QJsonObject share = await(api->generateShareToken());
        QVERIFY(!share.value("token").toString().isEmpty());

        // The second device shows up and can be removed by its record id.
        const QJsonArray two = await(api->getDevices());
        QCOMPARE(two.size(), 2);
        for (const QJsonValue &d : two) {
            const Device device = Device::fromJson(d.toObject());
            if (device.deviceId != deviceId)
                await(api->removeDevice(device.id));
        }
        QCOMPARE(await(api->getDevices()).size(), 1);

        // A refused code comes back as the backend's own text.
        const auto refused = failureOf(api->applyPromoCode(QStringLiteral("NO-SUCH-CODE")));
        QVERIFY(refused);
        QCOMPARE(refused->kind(), HttpFailureKind::BadResponse);
        QVERIFY(refused->errorCode() && !refused->errorCode()->isEmpty());
    }

    // A connection the peer closes unanswered is one failed attempt, retried
    // with the back-off like any network failure; a followed redirect is not
    // taken for Qt's quiet resend.
    void droppedAndRedirectedSends()
    {
        HttpPeer peer;
        QVERIFY(peer.listen());
        ClientFixture fx(peer.apiBase());
        SendLog log(fx.api()->http());

        peer.setFallback(HttpPeer::Reply::drop());
        const auto failure = failureOf(fx.api()->registerDevice(QStringLiteral("d"), QStringLiteral("n")));
        QVERIFY(failure);
        QCOMPARE(failure->kind(), HttpFailureKind::ConnectionError);
        QCOMPARE(log.retryCounts, (QList<int>{0, 1, 2}));
        // Qt's own resend runs in its network thread and may get one copy out
        // before it is stopped.
        QVERIFY2(peer.seen.size() >= 3 && peer.seen.size() <= 6, qPrintable(QString::number(peer.seen.size())));

        peer.seen.clear();
        peer.enqueue(HttpPeer::Reply::redirect(peer.apiBase() + QStringLiteral("/servers-moved")));
        peer.setFallback(HttpPeer::Reply::answer(200, R"({"data":[]})"));
        await(fx.api()->getServers());
        QCOMPARE(peer.seen.size(), 2);
        QCOMPARE(peer.seen[1].target, QByteArray("/api/servers-moved"));
    }

    // A closed port is a connection error, retried twice.
    void connectionRefused()
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 port = probe.serverPort();
        probe.close();
        ClientFixture fx(QStringLiteral("http://127.0.0.1:%1/api").arg(port));
        SendLog log(fx.api()->http());
        const auto failure = failureOf(fx.api()->getProfile());
        QVERIFY(failure);
        QCOMPARE(failure->kind(), HttpFailureKind::ConnectionError);
        QVERIFY(failure->text().contains(QLatin1String("connection error")));
        QVERIFY(!failure->hasResponse());
        QCOMPARE(log.retryCounts, (QList<int>{0, 1, 2}));
    }
};

QTEST_GUILESS_MAIN(ApiClientTest)
#include "api_client_test.moc"
