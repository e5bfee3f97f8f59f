// The backend contract of corvane-devserver, endpoint by endpoint and flow by flow.
#include "devserver_process.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTest>
#include <QUrlQuery>

namespace {
// The account behind `demoToken`. Tests that obtain another session for it, by QR code or through
// the billing page, compare against this address.
const QString demoEmail = QStringLiteral("demo@corvane.example");
}

// All tests but the last talk to one server process, and Qt Test runs the slots in the order they
// are declared, so accounts, codes and settings carry over from one test to the next. A test
// therefore uses addresses of its own or puts back what it changed, as with `qrTtl`, `inviteTtl`
// and the device limit of "full". Keep to this when adding a test, or a later one will fail for
// reasons it does not show.
class DevserverApiTest : public QObject {
    Q_OBJECT

private:
    DevServer server;
    QString demoToken;

    // The status is not checked here, so a refused request shows up only in the fields a caller
    // compares.
    QJsonObject profile(const QString &token) { return server.get("/api/auth/profile", token).dataObject(); }

private slots:
    // Qt Test calls this once before the other slots and skips them if it fails. The device id
    // used for the sign-in is the one the "register" and "heartbeat" rows send later, so those
    // rows speak for a device the account already has.
    void initTestCase()
    {
        QVERIFY2(server.start({"--no-vpn-servers"}), server.output().constData());
        demoToken = server.signIn(demoEmail, "api-test-device");
        QVERIFY(!demoToken.isEmpty());
    }

    void cleanupTestCase() { server.stop(); }

    // Every endpoint with the envelope the client reads: "data" of the right
    // shape on success, an "error" text on failure.
    void endpointTable_data()
    {
        // `auth` selects the bearer token: "demo" for the real one, "bogus" for an invented one,
        // empty for none. `expect` is a small language read by endpointTable(): "list", "object:"
        // with the keys that must be present, "error=" with the exact text, or "error" for
        // whatever text is there.
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("auth");
        QTest::addColumn<QByteArray>("deviceHeader");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("expect");

        // Each value must have exactly the type of its column. Qt Test stores a plain string
        // literal as a QString, so the QByteArray columns need the explicit wrapping seen in the
        // rows, while path, auth and expect do without.
        const QByteArray none;
        QTest::newRow("send-code") << QByteArray("POST") << "/api/auth/send-code" << QByteArray(R"({"email":"table@corvane.example"})") << "" << none << 200 << "object:sent";
        QTest::newRow("send-code bad e-mail") << QByteArray("POST") << "/api/auth/send-code" << QByteArray(R"({"email":"not-an-address"})") << "" << none << 400 << "error=Некорректный email";
        QTest::newRow("verify-code wrong code") << QByteArray("POST") << "/api/auth/verify-code"
            << QByteArray(R"({"email":"demo@corvane.example","code":"000000","device":{"name":"X","platform":"windows","deviceId":"x"}})")
            << "" << none << 400 << "error=Неверный или просроченный код";
        QTest::newRow("devices-preview wrong code") << QByteArray("POST") << "/api/auth/devices-preview" << QByteArray(R"({"email":"demo@corvane.example","code":"000000"})") << "" << none << 400 << "error";
        QTest::newRow("devices-preview delete wrong code") << QByteArray("DELETE") << "/api/auth/devices-preview" << QByteArray(R"({"email":"demo@corvane.example","code":"000000","deviceId":"x"})") << "" << none << 400 << "error";
        QTest::newRow("profile") << QByteArray("GET") << "/api/auth/profile" << none << "demo" << none << 200 << "object:id,email,vlessUuid,emailVerified,subscription";
        QTest::newRow("profile without token") << QByteArray("GET") << "/api/auth/profile" << none << "" << none << 401 << "error";
        QTest::newRow("profile unknown token") << QByteArray("GET") << "/api/auth/profile" << none << "bogus" << none << 401 << "error";
        // Registering a device that signed in earlier succeeds and returns its record; the request
        // does not have to come from a new device.
        QTest::newRow("register") << QByteArray("POST") << "/api/devices/register" << QByteArray(R"({"name":"PC","deviceId":"api-test-device","platform":"windows"})") << "demo" << none << 200 << "object:id";
        QTest::newRow("register missing name") << QByteArray("POST") << "/api/devices/register" << QByteArray(R"({"deviceId":"api-test-device","platform":"windows"})") << "demo" << none << 400 << "error=Поле \"name\" обязательно";
        QTest::newRow("heartbeat") << QByteArray("POST") << "/api/devices/heartbeat" << QByteArray(R"({"deviceId":"api-test-device"})") << "demo" << none << 200 << "object:ok";
        QTest::newRow("heartbeat without token") << QByteArray("POST") << "/api/devices/heartbeat" << QByteArray(R"({"deviceId":"x"})") << "" << none << 401 << "error";
        QTest::newRow("devices") << QByteArray("GET") << "/api/devices" << none << "demo" << none << 200 << "list";
        QTest::newRow("remove unknown device") << QByteArray("DELETE") << "/api/devices/no-such-record" << none << "demo" << none << 404 << "error";
        QTest::newRow("servers") << QByteArray("GET") << "/api/servers" << none << "demo" << none << 200 << "list";
        QTest::newRow("servers without token") << QByteArray("GET") << "/api/servers" << none << "" << none << 401 << "error";
        QTest::newRow("config") << QByteArray("GET") << "/api/config" << none << "demo" << none << 200 << "object:config,serverInfo";
        QTest::newRow("config unknown server") << QByteArray("GET") << "/api/config?serverId=xx-none-1" << none << "demo" << none << 404 << "error";
        // The new device is described by headers, not by a body, and no account is involved yet.
        // The row after this one leaves the headers out and gets 400.
        QTest::newRow("qr create") << QByteArray("POST") << "/api/qr/create" << none << "" << QByteArray("table-qr-device") << 200 << "object:token,ttl";
        QTest::newRow("qr create without device id") << QByteArray("POST") << "/api/qr/create" << none << "" << none << 400 << "error";
        QTest::newRow("qr status unknown") << QByteArray("GET") << "/api/qr/status?token=abc" << none << "" << none << 404 << "error";
        QTest::newRow("qr confirm unknown") << QByteArray("POST") << "/api/qr/confirm" << QByteArray(R"({"token":"abc"})") << "demo" << none << 404 << "error=QR-код недействителен";
        QTest::newRow("join unknown") << QByteArray("POST") << "/api/auth/join" << QByteArray(R"({"token":"abc"})") << "" << QByteArray("joiner") << 404 << "error=Недействительная ссылка";
        // Works for "demo" because its plan permits sharing and a device place is free.
        // invitations() covers the accounts that are refused.
        QTest::newRow("share") << QByteArray("POST") << "/api/auth/share" << none << "demo" << none << 200 << "object:token,expiresAt";
        QTest::newRow("bind-email send-code") << QByteArray("POST") << "/api/auth/bind-email/send-code" << QByteArray(R"({"email":"bind-table@corvane.example"})") << "demo" << none << 200 << "object:sent";
        // The row before this one has just requested a code for the same address, so the guess
        // meets an address with a code outstanding. Keep the two rows in this order.
        QTest::newRow("bind-email verify wrong") << QByteArray("POST") << "/api/auth/bind-email/verify" << QByteArray(R"({"email":"bind-table@corvane.example","code":"000000"})") << "demo" << none << 400 << "error";
        QTest::newRow("telegram-bind-token") << QByteArray("POST") << "/api/auth/telegram-bind-token" << none << "demo" << none << 200 << "object:state";
        QTest::newRow("promo unknown") << QByteArray("POST") << "/api/promo/apply" << QByteArray(R"({"code":"NOPE"})") << "demo" << none << 404 << "error=Промокод не найден";
        QTest::newRow("web-session") << QByteArray("POST") << "/api/auth/web-session" << none << "demo" << none << 200 << "object:url";
        QTest::newRow("sync-bot-subscription") << QByteArray("POST") << "/api/auth/sync-bot-subscription" << none << "demo" << none << 200 << "object:synced";
        QTest::newRow("app-version") << QByteArray("GET") << "/api/app-version" << none << "" << none << 200 << "object:windows";
        // An unknown path is 404 even without a token, whereas the next row uses a known path with
        // a method it does not support and gets 405.
        QTest::newRow("unknown path") << QByteArray("GET") << "/api/nothing-here" << none << "" << none << 404 << "error";
        QTest::newRow("wrong method") << QByteArray("PUT") << "/api/auth/profile" << QByteArray("{}") << "demo" << none << 405 << "error";
    }

    void endpointTable()
    {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(QString, auth);
        QFETCH(QByteArray, deviceHeader);
        QFETCH(int, status);
        QFETCH(QString, expect);

        Headers headers;
        if (auth == QLatin1String("demo"))
            headers += bearer(demoToken);
        else if (auth == QLatin1String("bogus"))
            headers += bearer(QStringLiteral("not-a-real-token"));
        // The three device headers go together. Name and platform are fixed, so a row supplies the
        // id alone, and an empty id means that none of them is sent.
        if (!deviceHeader.isEmpty())
            headers += Headers{{"X-Device-Id", deviceHeader}, {"X-Device-Name", "Table PC"}, {"X-Device-Platform", "windows"}};
        const Reply r = server.request(method, path, body, headers);
        QVERIFY2(r.status == status, qPrintable(QStringLiteral("status %1, body %2").arg(r.status).arg(QString::fromUtf8(r.body))));
        // Holds for all rows, failures included: even the 404 for an unknown path and the 405 must
        // carry a JSON object, not a bare text page.
        QVERIFY2(r.json().isObject(), r.body.constData());
        if (expect == QLatin1String("list")) {
            QVERIFY(r.data().isArray());
        } else if (expect.startsWith(QLatin1String("object:"))) {
            QVERIFY2(r.data().isObject(), r.body.constData());
            // "object:" has 7 characters, so "object:token,ttl" is cut to "token,ttl" and checked
            // as two keys. Only their presence counts; the values belong to the flow tests below.
            for (const QString &key : expect.mid(7).split(u','))
                QVERIFY2(r.dataObject().contains(key), qPrintable(key));
        } else if (expect.startsWith(QLatin1String("error="))) {
            QCOMPARE(r.error(), expect.mid(6));
        } else {
            // Reached by the rows that say just "error": some text has to be there, but its
            // wording is left open.
            QVERIFY2(!r.error().isEmpty(), r.body.constData());
        }
    }

    void signInByCodeThroughTheOutbox()
    {
        // The capitals matter. The address is sent as typed, while the outbox is searched, and the
        // account reported, in lower case, so the server has to treat both spellings as one
        // mailbox.
        const QString email = QStringLiteral("New.User@corvane.example");
        QCOMPARE(server.post("/api/auth/send-code", {{"email", email}}).status, 200);
        // The second request gives the outbox two entries, which makes their order visible: entry
        // 0 is taken as the newest below, and its code has to be the one that signs in.
        QCOMPARE(server.post("/api/auth/send-code", {{"email", email}}).status, 200);
        const Reply outbox = server.get("/dev/outbox?email=new.user@corvane.example");
        QCOMPARE(outbox.dataArray().size(), 2);
        const QJsonObject latest = outbox.dataArray().at(0).toObject();
        QVERIFY(QRegularExpression("^\\d{6}$").match(latest.value("code").toString()).hasMatch());
        QVERIFY(QDateTime::fromString(latest.value("at").toString(), Qt::ISODate).isValid());
        // Codes are printed on the log as well.
        QTRY_VERIFY(server.output().contains("mail to new.user@corvane.example: code " + latest.value("code").toString().toUtf8()));

        const QJsonObject device{{"name", "Мой ПК"}, {"platform", "windows"}, {"deviceId", "signin-device"}};
        // One request both checks the code and registers the device; there is no separate
        // registration call before the device list is read further down.
        const Reply verify = server.post("/api/auth/verify-code", {{"email", email}, {"code", latest.value("code")}, {"device", device}});
        QCOMPARE(verify.status, 200);
        const QJsonObject data = verify.dataObject();
        QVERIFY(!data.value("token").toString().isEmpty());
        QCOMPARE(data.value("user").toObject().value("email").toString(), QStringLiteral("new.user@corvane.example"));
        QCOMPARE(data.value("user").toObject().value("emailVerified").toBool(), true);
        // A new account starts on an active three-day free trial with five devices.
        const QJsonObject sub = data.value("subscription").toObject();
        QCOMPARE(sub.value("planName").toString(), QStringLiteral("Free Trial"));
        QCOMPARE(sub.value("daysLeft").toInt(), 3);
        QCOMPARE(sub.value("isActive").toBool(), true);
        QCOMPARE(sub.value("devicesLimit").toInt(), 5);
        QVERIFY(QDateTime::fromString(sub.value("endDate").toString(), Qt::ISODate).isValid());

        const QString token = data.value("token").toString();
        QCOMPARE(profile(token).value("email").toString(), QStringLiteral("new.user@corvane.example"));
        const QJsonArray devices = server.get("/api/devices", token).dataArray();
        // Exactly one entry: signing in registered the device sent with the code and nothing else.
        QCOMPARE(devices.size(), 1);
        QCOMPARE(devices.at(0).toObject().value("name").toString(), QStringLiteral("Мой ПК"));
        QCOMPARE(devices.at(0).toObject().value("deviceId").toString(), QStringLiteral("signin-device"));

        // A code signs in once.
        const Reply again = server.post("/api/auth/verify-code", {{"email", email}, {"code", latest.value("code")}, {"device", device}});
        QCOMPARE(again.status, 400);
    }

    void wrongCodesBurnTheLiveCode()
    {
        const QString email = QStringLiteral("guesser@corvane.example");
        QCOMPARE(server.post("/api/auth/send-code", {{"email", email}}).status, 200);
        const QString code = server.latestCode(email);
        const QJsonObject device{{"name", "PC"}, {"platform", "windows"}, {"deviceId", "guess-device"}};
        // Picks a guess that cannot be the real code. Normally that is 111111; if the server
        // happened to issue 111111, the guess becomes 222222.
        const QString wrong = code == QLatin1String("111111") ? QStringLiteral("222222") : QStringLiteral("111111");
        // Five wrong guesses are each answered with 400. After them the correct code is refused
        // with 400 as well, so a caller cannot tell from the status that it had found the right
        // one.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(server.post("/api/auth/verify-code", {{"email", email}, {"code", wrong}, {"device", device}}).status, 400);
        QCOMPARE(server.post("/api/auth/verify-code", {{"email", email}, {"code", code}, {"device", device}}).status, 400);
    }

    void codeRequestsAreRateLimited()
    {
        const QString email = QStringLiteral("impatient@corvane.example");
        int status = 200, sent = 0;
        // `sent` counts the refused request too. Ten requests return 200 and bring it to 10, the
        // eleventh returns 429 and brings it to 11, and the changed status ends the loop. The
        // bound of 20 stops the loop if no limit ever applies.
        for (; sent < 20 && status == 200; ++sent)
            status = server.post("/api/auth/send-code", {{"email", email}}).status;
        QCOMPARE(status, 429);
        QCOMPARE(sent, 11);
        // One fewer than `sent`: the refused request put no mail into the outbox.
        QCOMPARE(server.get("/dev/outbox?email=" + email).dataArray().size(), 10);
    }

    void deviceLimitAndPreviewRemoval()
    {
        // The seeded account "full" allows two devices and has two.
        const QString email = QStringLiteral("full@corvane.example");
        QCOMPARE(server.post("/api/auth/send-code", {{"email", email}}).status, 200);
        const QString code = server.latestCode(email);
        const QJsonObject device{{"name", "Третий"}, {"platform", "windows"}, {"deviceId", "third-device"}};
        // The code is right, so the refusal is about the device alone: 403, not the 400 of a wrong
        // code. The number after the colon is the account's limit.
        const Reply refused = server.post("/api/auth/verify-code", {{"email", email}, {"code", code}, {"device", device}});
        QCOMPARE(refused.status, 403);
        QCOMPARE(refused.error(), QStringLiteral("DEVICE_LIMIT_REACHED:2"));

        // The refused code still lists and removes devices.
        const Reply preview = server.post("/api/auth/devices-preview", {{"email", email}, {"code", code}});
        QCOMPARE(preview.status, 200);
        const QJsonArray devices = preview.dataObject().value("devices").toArray();
        QCOMPARE(devices.size(), 2);
        for (const auto &d : devices)
            for (const char *key : {"id", "name", "platform", "lastSeen"})
                QVERIFY2(d.toObject().contains(key), key);
        // This is the id of the server's record, although the removal request carries it in a
        // field called "deviceId". The id a machine reports for itself, such as "third-device", is
        // a different value.
        const QString victim = devices.at(0).toObject().value("id").toString();
        QCOMPARE(server.del("/api/auth/devices-preview", {}, {{"email", email}, {"code", code}, {"deviceId", victim}}).status, 200);
        // Repeating the removal gives 404, which shows that the first call really deleted the
        // record.
        QCOMPARE(server.del("/api/auth/devices-preview", {}, {{"email", email}, {"code", code}, {"deviceId", victim}}).status, 404);

        // The same code is used for the fifth time here. Being refused for the limit, listing
        // devices and removing one did not spend it; only a completed sign-in does. The account is
        // back at two devices out of two, which later tests on "full" rely on.
        const Reply retried = server.post("/api/auth/verify-code", {{"email", email}, {"code", code}, {"device", device}});
        QCOMPARE(retried.status, 200);
        QVERIFY(!retried.dataObject().value("token").toString().isEmpty());
    }

    void removedDeviceIsToldSo()
    {
        // Two sign-ins with different device ids give one account two independent sessions, so one
        // of them can remove the other.
        const QString email = QStringLiteral("two-devices@corvane.example");
        const QString tokenA = server.signIn(email, "device-a");
        const QString tokenB = server.signIn(email, "device-b");
        QVERIFY(!tokenA.isEmpty() && !tokenB.isEmpty());
        QString recordA;
        // The removal path takes the record id, so the device is first found by the id it signed
        // in with. If it is not listed, `recordA` stays empty and the check below stops the test
        // before a DELETE without an id is sent.
        for (const auto &d : server.get("/api/devices", tokenB).dataArray())
            if (d.toObject().value("deviceId").toString() == QLatin1String("device-a"))
                recordA = d.toObject().value("id").toString();
        QVERIFY(!recordA.isEmpty());
        QCOMPARE(server.del("/api/devices/" + recordA, tokenB).status, 200);

        const Reply removed = server.get("/api/auth/profile", tokenA);
        QCOMPARE(removed.status, 401);
        // The status is the same 401 an unknown token gets; only this text tells a removed device
        // from a session that never existed.
        QCOMPARE(removed.error(), QStringLiteral("DEVICE_REMOVED"));
        QCOMPARE(server.get("/api/devices", tokenB).dataArray().size(), 1);
    }

    void tokenSignInRegistersTheDeviceWithinTheLimit()
    {
        // A token issued without a device (web sign-in) binds to the first device using it.
        const Reply issued = server.post("/dev/session", {{"email", "full@corvane.example"}});
        QCOMPARE(issued.status, 200);
        const QString token = issued.dataObject().value("token").toString();
        // The device appears only in request headers. Reading the profile with them is what
        // triggers the registration, so an ordinary GET can be refused for the device limit.
        const Headers device{{"X-Device-Id", "fourth-device"}, {"X-Device-Name", "Fourth"}, {"X-Device-Platform", "windows"}};
        const Reply refused = server.request("GET", "/api/auth/profile", {}, device + bearer(token));
        QCOMPARE(refused.status, 403);
        QCOMPARE(refused.error(), QStringLiteral("DEVICE_LIMIT_REACHED:2"));

        // The expected 200 stands for a changed account; a newly created one answers 201, as in
        // invitations().
        QCOMPARE(server.post("/dev/accounts", {{"email", "full@corvane.example"}, {"devicesLimit", 3}}).status, 200);
        // The identical request with the identical token now succeeds, so the earlier refusal did
        // not invalidate the token.
        QCOMPARE(server.request("GET", "/api/auth/profile", {}, device + bearer(token)).status, 200);
        bool found = false;
        for (const auto &d : server.get("/api/devices", token).dataArray())
            found |= d.toObject().value("deviceId").toString() == QLatin1String("fourth-device");
        QVERIFY(found);
        // Later tests expect "DEVICE_LIMIT_REACHED:2" from this account. It now holds three
        // devices against a limit of two, so it still counts as full.
        QCOMPARE(server.post("/dev/accounts", {{"email", "full@corvane.example"}, {"devicesLimit", 2}}).status, 200);
    }

    void qrSignIn()
    {
        // The new device sends its name when it creates the code, and the signed-in side gets the
        // same name back on confirming, so a user can see which machine is being let in.
        const Headers device{{"X-Device-Id", "qr-device"}, {"X-Device-Name", "Kitchen PC"}, {"X-Device-Platform", "windows"}};
        const Reply created = server.request("POST", "/api/qr/create", {}, device);
        QCOMPARE(created.status, 200);
        const QString qr = created.dataObject().value("token").toString();
        QCOMPARE(created.dataObject().value("ttl").toInt(), 120);

        const QString statusPath = "/api/qr/status?token=" + qr;
        const QString waiting = server.get(statusPath).dataObject().value("status").toString();
        // The name of the waiting state is left open on purpose of the check: it only has to
        // differ from the two final ones.
        QVERIFY(waiting != QLatin1String("confirmed") && waiting != QLatin1String("expired"));

        const Reply confirmed = server.post("/api/qr/confirm", {{"token", qr}}, demoToken);
        QCOMPARE(confirmed.status, 200);
        QCOMPARE(confirmed.dataObject().value("deviceName").toString(), QStringLiteral("Kitchen PC"));
        QCOMPARE(confirmed.dataObject().value("subscription").toObject().value("planName").toString(), QStringLiteral("Премиум (30 дней)"));
        QCOMPARE(confirmed.dataObject().value("subscription").toObject().value("daysLeft").toInt(), 30);
        // A second confirmation is a conflict, 409, and not the 404 of an unknown token: the
        // server still knows the code and that it was used.
        QCOMPARE(server.post("/api/qr/confirm", {{"token", qr}}, demoToken).status, 409);

        // Read the answer once and keep it. The first poll after the confirmation carries the
        // session token, and any further request to this path would find "expired" and no token.
        const QJsonObject status = server.get(statusPath).dataObject();
        QCOMPARE(status.value("status").toString(), QStringLiteral("confirmed"));
        const QString session = status.value("token").toString();
        QCOMPARE(profile(session).value("email").toString(), demoEmail);
        // The session token is handed out once.
        QCOMPARE(server.get(statusPath).dataObject().value("status").toString(), QStringLiteral("expired"));
        QVERIFY(!server.get(statusPath).dataObject().contains("token"));
    }

    void qrSessionExpires()
    {
        // The lifetime is fixed when the code is created. It is set to 1 second, one code is made,
        // and 120 is put back at once; the "ttl" of 1 below shows that the code kept the short
        // value.
        QCOMPARE(server.post("/dev/settings", {{"qrTtl", 1}}).status, 200);
        const Reply created = server.request("POST", "/api/qr/create", {}, {{"X-Device-Id", "late-device"}});
        QCOMPARE(server.post("/dev/settings", {{"qrTtl", 120}}).status, 200);
        QCOMPARE(created.dataObject().value("ttl").toInt(), 1);
        const QString qr = created.dataObject().value("token").toString();
        // The macro evaluates its first argument anew on each try, so this sends a fresh status
        // request every time until the answer is "expired" or 5 seconds have passed.
        QTRY_COMPARE_WITH_TIMEOUT(server.get("/api/qr/status?token=" + qr).dataObject().value("status").toString(),
                                  QStringLiteral("expired"), 5000);
        const Reply late = server.post("/api/qr/confirm", {{"token", qr}}, demoToken);
        // 410 sets an expired code apart from an unknown one, 404, and a used one, 409.
        QCOMPARE(late.status, 410);
        QVERIFY(!late.error().isEmpty());
    }

    void qrConfirmOnAFullAccount()
    {
        const QString fullToken = server.post("/dev/session", {{"email", "full@corvane.example"}, {"deviceId", "seed-full-windows"}})
                                      .dataObject().value("token").toString();
        const QString qr = server.request("POST", "/api/qr/create", {}, {{"X-Device-Id", "qr-extra"}}).dataObject().value("token").toString();
        // The limit that counts is that of the confirming account, since the device "qr-extra"
        // would be added there. Creating the code needed no account and could not be refused for
        // this.
        const Reply refused = server.post("/api/qr/confirm", {{"token", qr}}, fullToken);
        QCOMPARE(refused.status, 403);
        // Here the refusal is a sentence for the user, not the DEVICE_LIMIT_REACHED code of the
        // other sign-in paths, so a fragment of it is compared.
        QVERIFY(refused.error().contains(QStringLiteral("лимит устройств")));
    }

    void invitations_data()
    {
        QTest::addColumn<QString>("owner");
        // An empty `shareError` marks a row that may share and goes on to the join; the others end
        // at the refusal. The accounts refused here differ in cause: two lack a paid plan, the
        // third has no device place left.
        QTest::addColumn<QString>("shareError");
        QTest::newRow("paid plan") << QStringLiteral("paid-owner@corvane.example") << QString();
        QTest::newRow("free trial") << QStringLiteral("trial@corvane.example") << QStringLiteral("SUBSCRIPTION_REQUIRED");
        QTest::newRow("expired plan") << QStringLiteral("expired@corvane.example") << QStringLiteral("SUBSCRIPTION_REQUIRED");
        QTest::newRow("full account") << QStringLiteral("full@corvane.example") << QStringLiteral("DEVICE_LIMIT_REACHED:2");
    }

    void invitations()
    {
        QFETCH(QString, owner);
        QFETCH(QString, shareError);
        // 201 means the account was created by this call. The address must therefore not be used
        // by an earlier test, or the server would answer 200 for a change.
        if (shareError.isEmpty())
            QCOMPARE(server.post("/dev/accounts", {{"email", owner}, {"planName", "Премиум (30 дней)"}, {"daysLeft", 30}}).status, 201);
        const QString token = server.post("/dev/session", {{"email", owner}, {"deviceId", "seed-full-windows"}}).dataObject().value("token").toString();
        const Reply shared = server.postEmpty("/api/auth/share", token);
        // A refused share yields no invitation, so these rows are finished here and the rest of
        // the test is about the paid plan alone.
        if (!shareError.isEmpty()) {
            QCOMPARE(shared.status, 403);
            QCOMPARE(shared.error(), shareError);
            return;
        }
        QCOMPARE(shared.status, 200);
        const QString invite = shared.dataObject().value("token").toString();
        // The token reads as a UUID: app-store referral links carry it in that form.
        QVERIFY(QRegularExpression("^[a-f0-9\\-]{36}$").match(invite).hasMatch());
        const QDateTime expires = QDateTime::fromString(shared.dataObject().value("expiresAt").toString(), Qt::ISODate);
        // Only a lower bound is checked. It lies well below the 300 that the next test puts back
        // as `inviteTtl`, which leaves room for a slow run.
        QVERIFY(expires > QDateTime::currentDateTimeUtc().addSecs(200));

        const Headers joiner{{"X-Device-Id", "joining-device"}, {"X-Device-Name", "Laptop"}, {"X-Device-Platform", "windows"}};
        // No bearer token is sent: the invitation alone identifies the account, and the answer
        // brings a session that belongs to the inviter.
        const Reply joined = server.request("POST", "/api/auth/join", QJsonDocument(QJsonObject{{"token", invite}}).toJson(), joiner);
        QCOMPARE(joined.status, 200);
        QCOMPARE(joined.dataObject().value("user").toObject().value("email").toString(), owner);
        QVERIFY(joined.dataObject().value("subscription").isObject());
        QCOMPARE(profile(joined.dataObject().value("token").toString()).value("email").toString(), owner);

        // A different device tries the same invitation, so the refusal is about the spent link and
        // not about a device that already joined.
        const Reply reused = server.request("POST", "/api/auth/join", QJsonDocument(QJsonObject{{"token", invite}}).toJson(),
                                            {{"X-Device-Id", "another-device"}});
        QCOMPARE(reused.error(), QStringLiteral("Ссылка уже была использована"));
    }

    void invitationExpiresAndRespectsTheLimit()
    {
        const QString email = QStringLiteral("inviter@corvane.example");
        const QString token = server.signIn(email, "inviter-device");
        // A fresh sign-in is on the free trial, which may not share. The account has to be moved
        // to a paid plan before the first invitation is requested.
        QCOMPARE(server.post("/dev/accounts", {{"email", email}, {"planName", "Премиум (30 дней)"}, {"daysLeft", 30}}).status, 200);

        // As with the QR code, the short lifetime applies to an invitation made while it is set.
        // Restoring 300 right after keeps the second invitation below from expiring during the
        // test.
        QCOMPARE(server.post("/dev/settings", {{"inviteTtl", 1}}).status, 200);
        const QJsonObject shortLived = server.postEmpty("/api/auth/share", token).dataObject();
        QCOMPARE(server.post("/dev/settings", {{"inviteTtl", 300}}).status, 200);
        const QDateTime expires = QDateTime::fromString(shortLived.value("expiresAt").toString(), Qt::ISODate);
        // Waits by the clock, using the expiry the server announced plus 100 ms, and does not poll
        // the join itself. The join is thus attempted once, when the link is surely out of date.
        QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentDateTimeUtc() > expires.addMSecs(100), 5000);
        const QByteArray body = QJsonDocument(QJsonObject{{"token", shortLived.value("token")}}).toJson();
        QCOMPARE(server.request("POST", "/api/auth/join", body, {{"X-Device-Id", "late-joiner"}}).error(), QStringLiteral("Ссылка истекла"));

        const QString invite = server.postEmpty("/api/auth/share", token).dataObject().value("token").toString();
        // The inviter's own device takes the single place, because the late join above added
        // nothing. The limit is lowered after the invitation was issued, so it is the join that
        // meets it, not the share.
        QCOMPARE(server.post("/dev/accounts", {{"email", email}, {"devicesLimit", 1}}).status, 200);
        const Reply full = server.request("POST", "/api/auth/join", QJsonDocument(QJsonObject{{"token", invite}}).toJson(),
                                          {{"X-Device-Id", "one-too-many"}});
        QCOMPARE(full.status, 403);
        // The suffix follows the account's current limit: 1 here, 2 for the account "full".
        QCOMPARE(full.error(), QStringLiteral("DEVICE_LIMIT_REACHED:1"));
        // A refused join leaves the invitation usable.
        QCOMPARE(server.post("/dev/accounts", {{"email", email}, {"devicesLimit", 5}}).status, 200);
        QCOMPARE(server.request("POST", "/api/auth/join", QJsonDocument(QJsonObject{{"token", invite}}).toJson(),
                                {{"X-Device-Id", "one-too-many"}}).status, 200);
    }

    void expiredSubscriptionGetsNoConfiguration()
    {
        // An expired plan does not prevent signing in or reading the profile; the configuration is
        // what is refused, with 403 and not the 401 of a lost session.
        const QString token = server.signIn("expired@corvane.example", "expired-device");
        QVERIFY(!token.isEmpty());
        QCOMPARE(profile(token).value("subscription").toObject().value("isActive").toBool(), false);
        const Reply r = server.get("/api/config", token);
        QCOMPARE(r.status, 403);
        QVERIFY(!r.error().isEmpty());
    }

    void seededServers()
    {
        const QJsonArray servers = server.get("/api/servers", demoToken).dataArray();
        QSet<QString> countries, ports;
        // These flags gather over the whole list, so each needs just one matching server, wherever
        // it stands. "RU" is tracked here and not in the list of country codes below.
        bool video = false, reserve = false, russian = false;
        for (const auto &v : servers) {
            const QJsonObject s = v.toObject();
            for (const char *key : {"id", "name", "country", "countryCode", "city"})
                QVERIFY2(s.value(key).isString() && !s.value(key).toString().isEmpty(), key);
            QCOMPARE(s.value("ip").toString(), QStringLiteral("127.0.0.1"));
            QVERIFY(s.value("port").toInt() > 0);
            countries.insert(s.value("countryCode").toString());
            // Only VLESS ports enter the set. The Hysteria2 entry is left out, which the size
            // comparison at the end depends on.
            if (s.value("protocol").toString() == QLatin1String("vless"))
                ports.insert(QString::number(s.value("port").toInt()));
            video |= s.value("iconKey").toString() == QLatin1String("youtube");
            reserve |= s.value("protocol").toString() == QLatin1String("hysteria2");
            russian |= s.value("countryCode").toString() == QLatin1String("RU");
        }
        for (const char *code : {"DE", "NL", "FI", "US", "GB", "PL", "TR", "KZ"})
            QVERIFY2(countries.contains(code), code);
        // `reserve` must hold for the next comparison to mean anything. With N servers, at least
        // one is then Hysteria2, so N - 1 distinct ports are possible only if all the others are
        // VLESS and no two share a port. Adding a second server without VLESS means adapting that
        // 1.
        QVERIFY(video && reserve && russian);
        QCOMPARE(ports.size(), servers.size() - 1);  // every VLESS server has its own port
    }

    void configurationFollowsTheQuery()
    {
        // Kept whole, because its body is later compared byte for byte with a second answer to the
        // same query.
        const Reply plain = server.get("/api/config", demoToken);
        const QJsonObject config = plain.dataObject().value("config").toObject();
        const QJsonObject info = plain.dataObject().value("serverInfo").toObject();
        // The backend's own choice is the first working server outside Russia.
        QCOMPARE(info.value("id").toString(), QStringLiteral("de-fra-1"));
        QCOMPARE(info.value("youtubeSplit").toBool(), false);
        for (const char *key : {"id", "name", "country", "countryCode", "city", "ip", "port"})
            QVERIFY2(info.contains(key), key);
        QVERIFY(config.value("log").toObject().contains("output"));
        const QJsonArray inbounds = config.value("inbounds").toArray();
        // The order is part of the contract: SOCKS on 10808 first, HTTP on 10809 second. The
        // checks address them by index.
        QCOMPARE(inbounds.size(), 2);
        QCOMPARE(inbounds.at(0).toObject().value("protocol").toString(), QStringLiteral("socks"));
        QCOMPARE(inbounds.at(0).toObject().value("port").toInt(), 10808);
        QCOMPARE(inbounds.at(1).toObject().value("protocol").toString(), QStringLiteral("http"));
        QCOMPARE(inbounds.at(1).toObject().value("port").toInt(), 10809);
        for (const auto &in : inbounds) {
            QCOMPARE(in.toObject().value("listen").toString(), QStringLiteral("127.0.0.1"));
            // The key has to exist even though this query excludes no packages; the second query
            // below checks its contents.
            QVERIFY(in.toObject().contains("exclude_package"));
        }
        const QJsonObject proxy = config.value("outbounds").toArray().at(0).toObject();
        QCOMPARE(proxy.value("protocol").toString(), QStringLiteral("vless"));
        const QJsonObject vnext = proxy.value("settings").toObject().value("vnext").toArray().at(0).toObject();
        // The address data appears twice, in the configuration and in "serverInfo", and both must
        // describe the same server.
        QCOMPARE(vnext.value("port").toInt(), info.value("port").toInt());
        // The user id inside the configuration is the account's own `vlessUuid`, so it is compared
        // with the profile and not with a fixed value.
        QCOMPARE(vnext.value("users").toArray().at(0).toObject().value("id").toString(), profile(demoToken).value("vlessUuid").toString());
        QCOMPARE(config.value("routing").toObject().value("rules").toArray().size(), 0);
        // The same query gives the same text: key order is stable.
        QCOMPARE(server.get("/api/config", demoToken).body, plain.body);

        const Reply options = server.get("/api/config?serverId=yt-de-1&excluded=sber.ru,https://Gosuslugi.ru/login,*.vk.com,%20,bad_domain!"
                                         "&packages=ru.sberbankmobile,com.vk&killSwitch=true&auto=true", demoToken);
        QCOMPARE(options.status, 200);
        QCOMPARE(options.dataObject().value("serverInfo").toObject().value("id").toString(), QStringLiteral("yt-de-1"));
        QCOMPARE(options.dataObject().value("serverInfo").toObject().value("youtubeSplit").toBool(), true);
        const QJsonObject c = options.dataObject().value("config").toObject();
        const QJsonArray rules = c.value("routing").toObject().value("rules").toArray();
        // The plain query above produced no rules at all. Here the exclusions come first and go
        // "direct", and the "proxy" rule follows them.
        QCOMPARE(rules.size(), 2);
        QCOMPARE(rules.at(0).toObject().value("outboundTag").toString(), QStringLiteral("direct"));
        QCOMPARE(rules.at(0).toObject().value("domain").toArray(),
                 QJsonArray({"domain:sber.ru", "domain:gosuslugi.ru", "domain:vk.com"}));
        QCOMPARE(rules.at(1).toObject().value("outboundTag").toString(), QStringLiteral("proxy"));
        QCOMPARE(c.value("inbounds").toArray().at(0).toObject().value("exclude_package").toArray(),
                 QJsonArray({"ru.sberbankmobile", "com.vk"}));

        // 409 means that the server exists but cannot be given out this way, unlike the 404 for an
        // unknown id. An option with an unsupported value, such as killSwitch=yes, is 400 and not
        // silently ignored.
        QCOMPARE(server.get("/api/config?serverId=nl-ams-h2", demoToken).status, 409);
        QCOMPARE(server.get("/api/config?killSwitch=yes", demoToken).status, 400);

        // A server that went down is no longer the backend's choice.
        QCOMPARE(server.postEmpty("/dev/servers/de-fra-1/down").status, 200);
        QCOMPARE(server.get("/api/config?auto=true", demoToken).dataObject().value("serverInfo").toObject().value("id").toString(),
                 QStringLiteral("nl-ams-1"));
        // Starts as true so that the check below also fails if the server has vanished from the
        // list: a server that is down must stay listed and be marked as unreachable.
        bool reachable = true;
        for (const auto &s : server.get("/api/servers", demoToken).dataArray())
            if (s.toObject().value("id").toString() == QLatin1String("de-fra-1"))
                reachable = s.toObject().value("isReachable").toBool();
        QVERIFY(!reachable);
        // The process is shared, and the first check of this test expects de-fra-1 to be the
        // default choice, so the server is brought back up.
        QCOMPARE(server.postEmpty("/dev/servers/de-fra-1/up").status, 200);
        QCOMPARE(server.postEmpty("/dev/servers/no-such/down").status, 404);
    }

    void bindEmail()
    {
        // The account starts with a placeholder address. Its digits, 100200300, are the Telegram
        // id that the profile must still report after a real address has replaced it.
        const QString token = server.post("/dev/session", {{"email", "tg_100200300@tg.corvane.example"}, {"deviceId", "tg-device"}})
                                  .dataObject().value("token").toString();
        const QString email = QStringLiteral("bound@corvane.example");
        QCOMPARE(server.post("/api/auth/bind-email/send-code", {{"email", email}}, token).status, 200);
        const QString code = server.latestCode(email);
        // The code was sent to the new address, but the request runs under the existing session.
        // The account is changed in place, and `token` stays valid for the profile read that
        // follows.
        QCOMPARE(server.post("/api/auth/bind-email/verify", {{"email", email}, {"code", code}}, token).status, 200);
        const QJsonObject p = profile(token);
        QCOMPARE(p.value("email").toString(), email);
        QCOMPARE(p.value("emailVerified").toBool(), true);
        QCOMPARE(p.value("telegramId").toString(), QStringLiteral("100200300"));
        // The bound address now signs in to the same account.
        QCOMPARE(profile(server.signIn(email, "bound-device")).value("id").toString(), p.value("id").toString());

        // An address that belongs to another account is refused when the code is requested, not
        // first at verification.
        const Reply taken = server.post("/api/auth/bind-email/send-code", {{"email", demoEmail}}, token);
        QCOMPARE(taken.status, 409);
        QVERIFY(!taken.error().isEmpty());
    }

    void bindTelegramThroughTheStandInPage()
    {
        const QString token = server.signIn("telegram-binder@corvane.example", "tg-binder");
        const QString state = server.postEmpty("/api/auth/telegram-bind-token", token).dataObject().value("state").toString();
        QVERIFY(!state.isEmpty());
        // Asking again yields a new state without cancelling the earlier one: the flow below
        // completes with the first.
        const QString secondState = server.postEmpty("/api/auth/telegram-bind-token", token).dataObject().value("state").toString();
        QVERIFY(secondState != state);

        const Reply page = server.get("/auth?client_id=1&redirect_uri=x&response_type=code&scope=openid%20profile&lang=ru&state=" + state);
        QCOMPARE(page.status, 200);
        QVERIFY(page.header("Content-Type").startsWith("text/html"));
        QVERIFY(page.body.contains("Log in"));

        const Reply approved = server.get("/auth/approve?state=" + state + "&telegram_id=555666777");
        QCOMPARE(approved.status, 302);
        // Only path and query of the redirect are followed, against the test's own server, so the
        // host it names plays no part. FullyEncoded keeps the escapes in the query as they came.
        const QUrl callback(QString::fromUtf8(approved.header("Location")));
        QCOMPARE(callback.path(), QStringLiteral("/auth/callback"));
        const Reply done = server.get(callback.path() + "?" + callback.query(QUrl::FullyEncoded));
        QCOMPARE(done.status, 302);
        // The last redirect leaves the web for the app's own scheme. The binding is already stored
        // at that point, as the profile read on the next line shows.
        QCOMPARE(done.header("Location"), QByteArray("corvane://bind-telegram-done"));
        QCOMPARE(profile(token).value("telegramId").toString(), QStringLiteral("555666777"));
        // The state and the grant are single-use.
        QCOMPARE(server.get(callback.path() + "?" + callback.query(QUrl::FullyEncoded)).status, 400);
        // The first page refuses a used state too, so the flow cannot be started again from its
        // beginning.
        QCOMPARE(server.get("/auth?state=" + state).status, 400);

        // A Telegram account already bound elsewhere is refused.
        const QString other = server.signIn("telegram-other@corvane.example", "tg-other");
        // The approval step takes part as before and still supplies a callback address; the
        // conflict, 409, is reported by the callback, where the binding would be made.
        const QString otherState = server.postEmpty("/api/auth/telegram-bind-token", other).dataObject().value("state").toString();
        const QUrl otherCallback(QString::fromUtf8(server.get("/auth/approve?state=" + otherState + "&telegram_id=555666777").header("Location")));
        QCOMPARE(server.get(otherCallback.path() + "?" + otherCallback.query(QUrl::FullyEncoded)).status, 409);
    }

    void promoCodes_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        // The rows build on each other. This one redeems the code in lower case, and the next
        // sends it in capitals and must find it used, which also proves that both spellings are
        // one code. Run alone, the second row would meet an unused code.
        QTest::newRow("redeemed, lower case accepted") << "corvane30" << 200 << QString();
        QTest::newRow("second use") << "CORVANE30" << 409 << "Промокод уже использован";
        QTest::newRow("expired") << "OLD2020" << 410 << "Срок действия промокода истёк";
        QTest::newRow("unknown") << "NOSUCHCODE" << 404 << "Промокод не найден";
    }

    void promoCodes()
    {
        QFETCH(QString, code);
        QFETCH(int, status);
        QFETCH(QString, error);
        // Being static, this signs in once, on the first row, and all rows work with the same
        // session and account.
        static const QString token = server.signIn("promo@corvane.example", "promo-device");
        // The days are read before and after, so the test does not depend on the starting plan. A
        // trial with 3 days left has to end at 33 after the 30-day code, and a refused code must
        // leave it at 3.
        const int before = profile(token).value("subscription").toObject().value("daysLeft").toInt();
        const Reply r = server.post("/api/promo/apply", {{"code", code}}, token);
        QCOMPARE(r.status, status);
        const int after = profile(token).value("subscription").toObject().value("daysLeft").toInt();
        if (status == 200) {
            QCOMPARE(r.dataObject().value("daysAdded").toInt(), 30);
            QCOMPARE(after, before + 30);
        } else {
            QCOMPARE(r.error(), error);
            QCOMPARE(after, before);
        }
    }

    void billingPageBehindWebSession()
    {
        const QString url = server.postEmpty("/api/auth/web-session", demoToken).dataObject().value("url").toString();
        const QUrl address(url);
        QCOMPARE(address.host(), QStringLiteral("127.0.0.1"));
        // The address must lead back to this very process and its current port; a fixed host or
        // port in the server would fail here.
        QCOMPARE(address.port(), int(server.port()));
        const QString pathAndQuery = address.path() + "?" + address.query(QUrl::FullyEncoded);
        const Reply page = server.get(pathAndQuery);
        QCOMPARE(page.status, 200);
        // The request carries no bearer token, so the demo address on the page shows that the link
        // itself signed the visitor in. From there the session lives in a cookie that page scripts
        // cannot read.
        QVERIFY(page.body.contains(demoEmail.toUtf8()));
        QVERIFY(page.header("Set-Cookie").contains("HttpOnly"));
        // The address signs in once; a second visit lands on the sign-in page.
        const Reply again = server.get(pathAndQuery);
        QCOMPARE(again.status, 302);
        QCOMPARE(again.header("Location"), QByteArray("/login.html"));
    }

    void webPages_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("privacy") << "/privacy";
        QTest::newRow("terms") << "/oferta";
        // The page to which a used web-session address redirects.
        QTest::newRow("billing sign-in") << "/login.html";
    }

    void webPages()
    {
        QFETCH(QString, path);
        const Reply r = server.get(path);
        QCOMPARE(r.status, 200);
        QVERIFY(r.header("Content-Type").startsWith("text/html"));
        QVERIFY(r.body.contains("<h1>"));
    }

    void versionServiceAndInstaller()
    {
        // These are the server's starting values, so they have to be read before the POST below
        // replaces them.
        QJsonObject windows = server.get("/api/app-version").dataObject().value("windows").toObject();
        QCOMPARE(windows.value("build").toInt(), 12);
        QCOMPARE(windows.value("latest").toString(), QStringLiteral("1.2.0"));
        QCOMPARE(windows.value("mandatory").toBool(), false);

        // Nothing restores these values. That does no harm as long as no later test reads the
        // version from the shared process; the one after this starts a server of its own.
        const Reply set = server.post("/dev/version", {{"build", 13}, {"latest", "1.3.0"}, {"mandatory", true}, {"notes", 7}});
        QCOMPARE(set.status, 200);
        windows = server.get("/api/app-version").dataObject().value("windows").toObject();
        QCOMPARE(windows.value("build").toInt(), 13);
        QCOMPARE(windows.value("latest").toString(), QStringLiteral("1.3.0"));
        QCOMPARE(windows.value("mandatory").toBool(), true);
        QCOMPARE(windows.value("notes").toInt(), 7);  // passed through as given
        // The same field as a string is refused, so "build" has to be a JSON number, while "notes"
        // accepts whatever is given.
        QCOMPARE(server.post("/dev/version", {{"build", "14"}}).status, 400);

        const QUrl installer(windows.value("url").toString());
        QCOMPARE(installer.host(), QStringLiteral("127.0.0.1"));
        // HEAD must announce the length that GET delivers, without sending a body. The lengths are
        // compared with each other, not with a fixed size.
        const Reply head = server.request("HEAD", installer.path());
        QCOMPARE(head.status, 200);
        QVERIFY(head.body.isEmpty());
        const Reply body = server.get(installer.path());
        QCOMPARE(body.status, 200);
        QVERIFY(body.body.size() > 0);
        QCOMPARE(head.header("Content-Length").toLongLong(), qint64(body.body.size()));
        QCOMPARE(server.get("/downloads/.hidden").status, 404);
    }

    // --downloads DIR: a package found there is served as it is and signed in
    // the offer; other names keep their stand-ins.
    void realInstallersFromDownloadsFolder()
    {
        // Declared before the server so that it is destroyed after it: the folder stays in place
        // for as long as the process may read from it.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // 8 bytes of archive header and 70000 of filler make 70008, the figure "size" must report
        // below.
        const QByteArray bytes = QByteArray("!<arch>\n") + QByteArray(70000, 'p');
        {
            QFile f(dir.filePath("corvane_9.9.9_amd64.deb"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        }
        // A second process, because the folder is given on the command line and the shared server
        // was started without one.
        DevServer withDownloads;
        QVERIFY2(withDownloads.start({"--no-vpn-servers", "--downloads", dir.path()}), withDownloads.output().constData());

        const Reply body = withDownloads.get("/downloads/corvane_9.9.9_amd64.deb");
        QCOMPARE(body.status, 200);
        QCOMPARE(body.body, bytes);
        // The offer has to point at the server's own copy of the package. Digest and size are not
        // sent along; the server must work them out from the file.
        QCOMPARE(withDownloads.post("/dev/version", {{"build", 99}, {"url", withDownloads.url("/downloads/corvane_9.9.9_amd64.deb").toString()}}).status, 200);
        const QJsonObject windows = withDownloads.get("/api/app-version").dataObject().value("windows").toObject();
        QCOMPARE(windows.value("sha256").toString(),
                 QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
        QVERIFY(!windows.value("signature").toString().isEmpty());
        // The size bounds the client's download: it must be the real file's.
        QCOMPARE(windows.value("size").toDouble(), double(bytes.size()));

        const Reply standIn = withDownloads.get("/downloads/corvane-other.deb");
        QCOMPARE(standIn.status, 200);
        QVERIFY(standIn.body.startsWith("MZ"));
    }
};

// Runs the tests on a QCoreApplication, so no display is needed. The include after it brings in
// the generated meta-object code, which a Q_OBJECT class defined in a .cpp file requires.
QTEST_GUILESS_MAIN(DevserverApiTest)
#include "devserver_api_test.moc"
