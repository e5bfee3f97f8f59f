// QR sign-in: the shared renderer (level L, read back by zbar), the signed-out side's session,
// countdown on a hand-set clock, polling with its in-flight mark and the
// sign-in on confirmation, and the signed-in side's confirmation screen.

#include "test_login_fixture.h"
#include "http_peer.h"
#include "qr_reader.h"

#include "core/utils/qr_code.h"
#include "features/auth/qr_confirm_controller.h"
#include "features/auth/widgets/qr_login_sheet_controller.h"

#include <QImage>
#include <QtTest>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

// Asks the development service for a ready session and returns its token, which spares a test the
// whole sign-in. A missing level in the answer gives empty text rather than an error.
QString devSession(const QString &base, const QString &email)
{
    return devRequest(base, "POST", QStringLiteral("/dev/session"), QJsonObject{{"email", email}})
        .toObject()
        .value("data")
        .toObject()
        .value("token")
        .toString();
}

// A dark module at each corner's finder pattern, light just inside its ring.
bool hasFinders(const QrCode &code)
{
    // A finder pattern is 7 modules wide, so the other two start at n - 7; for 29 modules that is
    // 22. The fourth corner has none. Each is probed at two opposite corners and the centre, which
    // are dark, and at one module of the light ring.
    const int n = code.size();
    for (auto [x, y] : {std::pair{0, 0}, std::pair{n - 7, 0}, std::pair{0, n - 7}}) {
        if (!code.module(x, y) || !code.module(x + 6, y + 6) || code.module(x + 1, y + 1) || !code.module(x + 3, y + 3))
            return false;
    }
    return true;
}

} // namespace

// One development service runs for the whole class and is reset before each test. Polling and
// countdown steps are mostly called by hand, so a test decides when each happens instead of
// waiting for timers.
class QrTest : public QObject {
    Q_OBJECT

    DevServer dev;

    // The controller gets a plain pointer to the client's registry and takes no ownership. Declare
    // the client before the controller in a test, so that it is destroyed after it.
    std::unique_ptr<QrLoginController> qrFor(SignInClient &client, QrLoginTimings t = {})
    {
        auto ctl = std::make_unique<QrLoginController>();
        ctl->setRegistry(client.registry.get());
        ctl->setTimings(t);
        return ctl;
    }

    std::unique_ptr<QrConfirmController> confirmFor(SignInClient &client, const QString &token)
    {
        auto ctl = std::make_unique<QrConfirmController>();
        ctl->setRegistry(client.registry.get());
        ctl->setToken(token);
        return ctl;
    }

private slots:
    // QtTest runs this once before the other slots and skips them all if it fails. The lifetime of
    // 60 passed here is the number the countdown checks start from.
    void initTestCase() { QVERIFY2(dev.start({QStringLiteral("--qr-ttl"), QStringLiteral("60")}), "no development service"); }
    // Runs before each test and each data row, so sessions made by one do not reach the next.
    void init() { devRequest(dev.base(), "POST", QStringLiteral("/dev/reset")); }

    // 50 bytes fit version 3 (29 modules) at level L; level M would need
    // version 4 (33 modules). A reader gets the text back from the picture.
    void rendererUsesLevelL()
    {
        const QString payload = QStringLiteral("corvane://qr-login?token=0123456789abcdef012345678");
        QCOMPARE(payload.size(), 50);
        const QrCode code = QrCode::encode(payload);
        QCOMPARE(code.size(), 29);
        QVERIFY(hasFinders(code));
        // Empty text and text too long for the largest code both give a null code. At level L the
        // limit is 2953 bytes, so 4000 cannot fit.
        QVERIFY(QrCode::encode(QString()).isNull());
        QVERIFY(QrCode::encode(QString(4000, QLatin1Char('x'))).isNull());

        // 200 px with a 10 px margin: 6 px modules, centred, white around.
        const QImage image = code.toImage(200, 10);
        QCOMPARE(image.size(), QSize(200, 200));
        // 180 px remain between the margins and 180 / 29 rounds down to 6 px a module. The code is
        // then 174 px wide and starts at (200 - 174) / 2 = 13, a little further in than the margin
        // asked for.
        const int offset = (200 - 6 * 29) / 2;
        QCOMPARE(image.pixelColor(0, 0), QColor(Qt::white));
        QCOMPARE(image.pixelColor(offset - 1, offset - 1), QColor(Qt::white));
        QCOMPARE(image.pixelColor(offset, offset), QColor(Qt::black));
        // 13 + 6 + 2 = 21 falls inside module (1, 1), which covers pixels 19 to 24. Probing away
        // from its edge keeps the check clear of the module borders.
        QCOMPARE(image.pixelColor(offset + 6 + 2, offset + 6 + 2), QColor(Qt::white)); // inside the finder ring
        // Two margins of 10 use up all 20 px, which leaves no room for a module.
        QVERIFY(code.toImage(20, 10).isNull());
        QCOMPARE(readQrCodes(image), QStringList{payload});

        QrCodeImage item;
        QVERIFY(item.source().isEmpty());
        item.setText(payload);
        QVERIFY(item.source().toString().startsWith(QStringLiteral("data:image/png;base64,")));
        // Everything after the first comma is the picture; base64 itself has no commas, so the
        // split is exact.
        const QByteArray png = QByteArray::fromBase64(item.source().toString().section(',', 1).toLatin1());
        QCOMPARE(QImage::fromData(png, "PNG").size(), QSize(200, 200));
        QCOMPARE(readQrCodes(QImage::fromData(png, "PNG")), QStringList{payload});
        // A long link (a larger code in the same 200 px) comes back whole too.
        const QString longLink = QStringLiteral("corvane://join?token=") + QString(280, QLatin1Char('z'));
        item.setText(longLink);
        const QByteArray longPng = QByteArray::fromBase64(item.source().toString().section(',', 1).toLatin1());
        QCOMPARE(readQrCodes(QImage::fromData(longPng, "PNG")), QStringList{longLink});
        // Clearing the text must also clear the picture, or an old code would stay on display.
        item.setText(QString());
        QVERIFY(item.source().isEmpty());
    }

    void showMyCodeCreatesASession()
    {
        SignInClient client(dev.apiBase());
        auto qr = qrFor(client);
        QCOMPARE(qr->mode(), QStringLiteral("choose"));
        qr->showMyCode();
        // The mode switches at once, while the status becomes "ready" only after the backend has
        // answered, hence the wait below.
        QCOMPARE(qr->mode(), QStringLiteral("show"));
        QVERIFY(waitUntil([&] { return qr->status() == QStringLiteral("ready"); }));
        QVERIFY(!qr->token().isEmpty());
        QCOMPARE(qr->payload(), QrLoginController::payloadPrefix + qr->token());
        // The countdown reads the hand-set clock, which has not moved, so this is exactly 60
        // however long the request took.
        QCOMPARE(qr->secondsLeft(), 60);
        QVERIFY(qr->pollTimerActive() && qr->expireTimerActive());
        const HttpRequest create = client.requestsTo(QStringLiteral("/qr/create")).value(0);
        QCOMPARE(create.header("X-Device-Name"), QByteArray("Test Box"));
        QCOMPARE(create.header("X-Device-Platform"), QByteArray("windows"));
        // The header must carry the identifier kept in storage, so that the backend and the stored
        // data agree on which device this is.
        QCOMPARE(QString::fromLatin1(*create.header("X-Device-Id")), await(client.storage()->getDeviceId()));

        // Leaving the code view has to stop both timers, or polling would go on for a code nobody
        // sees.
        qr->backToChoose();
        QCOMPARE(qr->mode(), QStringLiteral("choose"));
        QVERIFY(!qr->pollTimerActive() && !qr->expireTimerActive());
    }

    // The count follows the clock; it turns red below 30 and expires at 0.
    void countdownOnTheClock()
    {
        SignInClient client(dev.apiBase());
        auto qr = qrFor(client);
        // From here to the end nothing runs the event loop, so the real timers cannot add a tick
        // between the ones made by hand.
        await(qr->_createSession());
        QCOMPARE(qr->validityText(), QStringLiteral("Код действует 60 сек"));
        client.clock->advance(1000);
        qr->_expireTick();
        QCOMPARE(qr->secondsLeft(), 59);
        // One tick after 29 seconds takes the count from 59 to 30. It is worked out from the
        // clock, not lowered by one per tick, so late or lost ticks do not distort it.
        client.clock->advance(29000);
        qr->_expireTick();
        QCOMPARE(qr->secondsLeft(), 30);
        QVERIFY(!qr->validityLow());
        client.clock->advance(1000);
        qr->_expireTick();
        QCOMPARE(qr->secondsLeft(), 29);
        QVERIFY(qr->validityLow());
        // The full 60 seconds are over now. The tick that reaches 0 only shows it; the next one,
        // finding 0, expires the session and stops the timers.
        client.clock->advance(29000);
        qr->_expireTick();
        QCOMPARE(qr->secondsLeft(), 0);
        QCOMPARE(qr->status(), QStringLiteral("ready")); // the backend still waits
        qr->_expireTick();
        QCOMPARE(qr->status(), QStringLiteral("expired"));
        QVERIFY(!qr->pollTimerActive() && !qr->expireTimerActive());
    }

    // Without "ttl" the count starts at 120; a backend "expired" ends it.
    void answersOfAScriptedBackend()
    {
        HttpPeer peer;
        QVERIFY(peer.listen());
        SignInClient client(peer.apiBase());
        // Replies are served in the order queued: the first answers the creation, the other four
        // answer one poll each. Adding a request to the test means adding a reply at the same
        // position.
        peer.enqueue(HttpPeer::Reply::answer(200, R"({"data":{"token":"t1"}})"));
        peer.enqueue(HttpPeer::Reply::answer(200, R"({"data":{"status":"pending"}})"));
        peer.enqueue(HttpPeer::Reply::answer(500, R"({"error":"Сбой сервера"})"));
        peer.enqueue(HttpPeer::Reply::answer(200, R"({"data":{"status":"confirmed"}})")); // no session token
        peer.enqueue(HttpPeer::Reply::answer(200, R"({"data":{"status":"expired"}})"));
        auto qr = qrFor(client);
        await(qr->_createSession());
        QCOMPARE(qr->secondsLeft(), 120);
        // What the sheet draws (its picture of the payload) carries the backend's token.
        QrCodeImage picture;
        picture.setText(qr->payload());
        const QByteArray png = QByteArray::fromBase64(picture.source().toString().section(',', 1).toLatin1());
        QCOMPARE(readQrCodes(QImage::fromData(png, "PNG")), QStringList{QStringLiteral("corvane://qr-login?token=t1")});
        await(qr->_pollTick());
        QCOMPARE(qr->status(), QStringLiteral("ready"));
        // A failing poll, and a confirmation that cannot sign in, show nothing: polling goes on.
        for (int i = 0; i < 2; ++i) {
            // The first round meets the 500, the second the "confirmed" without a session token.
            // Neither may stop the timers, since a later poll can still succeed.
            await(qr->_pollTick());
            QCOMPARE(qr->status(), QStringLiteral("ready"));
            QVERIFY(qr->pollTimerActive() && qr->expireTimerActive());
            QVERIFY(!client.auth()->isSignedIn());
        }
        await(qr->_pollTick());
        QCOMPARE(qr->status(), QStringLiteral("expired"));
        QVERIFY(!qr->pollTimerActive() && !qr->expireTimerActive());
        // Index 0 is the creation request, so index 1 is the first poll.
        QCOMPARE(peer.seen.value(1).target, QByteArray("/api/qr/status?token=t1"));
    }

    // A status request slower than the poll period is never doubled.
    void oneStatusRequestInFlight()
    {
        HttpPeer peer;
        QVERIFY(peer.listen());
        SignInClient client(peer.apiBase());
        // The hanging request must stay open for the whole test. With a short limit it would fail,
        // free the in-flight mark and let a second poll start.
        client.api()->setReceiveTimeout(30000ms);
        peer.enqueue(HttpPeer::Reply::answer(200, R"({"data":{"token":"t1","ttl":60}})"));
        // Takes over once the single queued reply is used, so the creation succeeds and each
        // status request gets no answer.
        peer.setFallback(HttpPeer::Reply::hang());
        QrLoginTimings t;
        t.pollInterval = 10ms;
        auto qr = qrFor(client, t);
        await(qr->_createSession());
        QVERIFY(waitUntil([&] { return peer.seen.size() == 2; }));
        QTest::qWait(150); // many poll periods
        // One creation and one poll: about 15 periods of 10 ms have passed without a second status
        // request.
        QCOMPARE(peer.seen.size(), 2);
        QVERIFY(qr->pollInFlight());
    }

    void failureAndRefresh()
    {
        SignInClient client(dev.apiBase());
        auto qr = qrFor(client);
        // The scripted failure covers one request only; the refresh further down succeeds without
        // anything being cleared.
        devFail(dev.base(), {{"path", "/api/qr/create"}, {"status", 503}, {"error", "Нет мест"}});
        qr->showMyCode();
        QVERIFY(waitUntil([&] { return qr->status() == QStringLiteral("error"); }));
        QVERIFY2(qr->errorDetail().contains(QStringLiteral("bad response")), qPrintable(qr->errorDetail()));
        QVERIFY(!qr->pollTimerActive());

        qr->refresh();
        QVERIFY(waitUntil([&] { return qr->status() == QStringLiteral("ready"); }));
        const QString first = qr->token();
        QVERIFY(qr->errorDetail().isEmpty());
        client.clock->advance(10000);
        qr->_expireTick();
        QCOMPARE(qr->secondsLeft(), 50);

        // "Обновить": a new session, timers from scratch.
        qr->refresh();
        // The status leaves "ready" inside the call itself. Otherwise the wait below would be
        // satisfied by the old session and the token would be compared too early.
        QCOMPARE(qr->status(), QStringLiteral("loading"));
        QVERIFY(waitUntil([&] { return qr->status() == QStringLiteral("ready"); }));
        QVERIFY(qr->token() != first);
        // The clock stands 10 seconds past the first session's start. A count of 60 rather than 50
        // shows that the start was taken anew.
        QCOMPARE(qr->secondsLeft(), 60);
        client.clock->advance(1000);
        qr->_expireTick();
        QCOMPARE(qr->secondsLeft(), 59);
        QVERIFY(qr->pollTimerActive() && qr->expireTimerActive());
    }

    // Another signed-in device confirms; the next poll signs this one in.
    // The confirming side reports the device it admitted.
    void confirmationSignsIn()
    {
        SignInClient waiting(dev.apiBase());
        auto qr = qrFor(waiting);
        // The spy has to be attached before the polls, because it records only signals emitted
        // after its creation.
        QSignalSpy finished(qr.get(), &QrLoginController::finished);
        await(qr->_createSession());
        // A poll before the confirmation must leave the client signed out, which ties the later
        // sign-in to the confirmation.
        await(qr->_pollTick());
        QVERIFY(!waiting.auth()->isSignedIn());

        SignInClient phone(dev.apiBase());
        phone.setToken(devSession(dev.base(), QStringLiteral("demo@corvane.example")));
        auto confirm = confirmFor(phone, qr->token());
        await(confirm->_confirm());
        QVERIFY(confirm->confirmed());
        // "Test Box" is the name the waiting client sent when it created the session; it travels
        // through the backend to the confirming side.
        QCOMPARE(confirm->admittedText(), QStringLiteral("Test Box получило доступ к вашему аккаунту."));
        QCOMPARE(confirm->subscriptionText(), QStringLiteral("Подписка: Премиум (30 дней) · 30 дн."));

        await(qr->_pollTick());
        QVERIFY(waiting.auth()->isSignedIn());
        QCOMPARE(waiting.auth()->email(), QStringLiteral("demo@corvane.example"));
        QCOMPARE(finished.size(), 1);
        QVERIFY(!qr->pollTimerActive() && !qr->expireTimerActive());

        // The same code a second time is refused with the backend's text.
        auto again = confirmFor(phone, qr->token());
        await(again->_confirm());
        QVERIFY(!again->confirmed());
        QCOMPARE(again->error(), QStringLiteral("QR-код уже использован"));
        QSignalSpy navigate(again.get(), &QrConfirmController::navigate);
        // Closing after a refusal leads to the start page; a confirmation is not needed to leave.
        again->close();
        QCOMPARE(navigate.value(0).value(0).toString(), QStringLiteral("/"));
    }

    // An empty error column marks a row that must succeed. In the other rows the admitted and
    // subscription columns are not looked at.
    void confirmAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("admitted");
        QTest::addColumn<QString>("subscription");
        QTest::addColumn<QString>("error");
        // Both parts of the answer are optional: without a device name a general word takes its
        // place, and without a subscription the line stays empty.
        QTest::newRow("bare answer") << 200 << QByteArray(R"({"data":{}})")
                                     << "Устройство получило доступ к вашему аккаунту." << "" << "";
        QTest::newRow("full answer")
            << 200 << QByteArray(R"({"data":{"deviceName":"Ноутбук","subscription":{"planName":"Базовый","daysLeft":7}}})")
            << "Ноутбук получило доступ к вашему аккаунту." << "Подписка: Базовый · 7 дн." << "";
        // The backend's own text is preferred whatever the status code; the fixed text appears
        // only when the answer has none.
        QTest::newRow("refusal without text") << 500 << QByteArray(R"({})") << "" << "" << "Ошибка подтверждения";
        QTest::newRow("backend text") << 410 << QByteArray(R"({"error":"QR-код истёк"})") << "" << "" << "QR-код истёк";
        // The status is a success but "data" is a list, so reading it fails. That failure must
        // reach the screen as an error and not count as a confirmation.
        QTest::newRow("unexpected shape")
            << 200 << QByteArray(R"({"data":[1]})") << "" << "" << "TypeError: confirmQr:";
    }
    void confirmAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, admitted);
        QFETCH(QString, subscription);
        QFETCH(QString, error);
        HttpPeer peer;
        QVERIFY(peer.listen());
        peer.setFallback(HttpPeer::Reply::answer(status, body));
        SignInClient client(peer.apiBase());
        client.setToken(QStringLiteral("session"));
        auto confirm = confirmFor(client, QStringLiteral("abc"));
        // The controller is already loading before the request is made, so the screen has no
        // moment with neither a result nor a progress state.
        QVERIFY(confirm->loading());
        await(confirm->_confirm());
        QVERIFY(!confirm->loading());
        if (error.isEmpty()) {
            QVERIFY(confirm->confirmed());
            QCOMPARE(confirm->admittedText(), admitted);
            QCOMPARE(confirm->subscriptionText(), subscription);
            QCOMPARE(peer.seen.value(0).json().value("token").toString(), QStringLiteral("abc"));
        } else {
            QVERIFY(!confirm->confirmed());
            // Compares the beginning only, because the type failure's row gives just the start of
            // its text.
            QVERIFY2(confirm->error().startsWith(error), qPrintable(confirm->error()));
        }
    }
};

// No GUI application is created; QImage works without one, so the pictures can be checked on a
// machine with no display.
QTEST_GUILESS_MAIN(QrTest)
#include "test_qr.moc"
