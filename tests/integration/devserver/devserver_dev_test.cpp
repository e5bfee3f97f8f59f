// Dev controls (injected failures, accounts, reset), robustness against
// malformed requests, the HTTP layer itself, and persistence with --data.
#include "devserver_process.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Sends raw bytes and collects what comes back until the server closes or the time is up.
QByteArray rawExchange(quint16 port, const QByteArray &bytes, int timeoutMs = 3000)
{
    // A plain socket is used because QNetworkAccessManager builds its own well-formed requests and
    // could not send the broken ones these tests need.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    if (!socket.waitForConnected(3000))
        return "no connection";
    socket.write(bytes);
    socket.flush();
    QByteArray out;
    QDeadlineTimer deadline(timeoutMs);
    // Waits in slices of 50 ms so that both the deadline and a closed connection are noticed soon.
    // If the server keeps the connection open, the call takes the full timeoutMs.
    while (!deadline.hasExpired() && socket.state() == QAbstractSocket::ConnectedState) {
        if (socket.waitForReadyRead(50))
            out += socket.readAll();
    }
    // Data that arrived together with the close is still buffered after the state has changed and
    // the loop has ended, so it is collected here.
    out += socket.readAll();
    return out;
}

// "HTTP/1.1 " is nine characters long, so the three digits start at index 9: "HTTP/1.1 413 ..."
// gives 413. Anything else, including the "no connection" text, gives 0.
int statusOf(const QByteArray &response)
{
    return response.startsWith("HTTP/1.1 ") ? response.mid(9, 3).toInt() : 0;
}

// The body starts four bytes after the start of the blank-line separator. Bodies that are not a
// JSON object come out as an empty object, so looking up "error" yields an empty string.
QJsonObject bodyOf(const QByteArray &response)
{
    return QJsonDocument::fromJson(response.mid(response.indexOf("\r\n\r\n") + 4)).object();
}

}  // namespace

class DevserverDevTest : public QObject {
    Q_OBJECT

private:
    DevServer server;
    // Shared by the tests that need a signed-in user. Qt Test runs the slots in the order they are
    // declared, and resetRestoresTheSeed() has to replace the token after wiping the sessions.
    QString demoToken;

private slots:
    void initTestCase()
    {
        QVERIFY2(server.start({"--no-vpn-servers"}), server.output().constData());
        demoToken = server.signIn("demo@corvane.example", "dev-test-device");
        QVERIFY(!demoToken.isEmpty());
    }

    void cleanupTestCase() { server.stop(); }

    void injectedStatusCountsDown()
    {
        // With count 2 the first two requests get 503 and the third gets the real answer, which
        // shows that the rule removes itself once used up.
        QCOMPARE(server.post("/dev/fail", {{"path", "/api/servers"}, {"status", 503}, {"count", 2}}).status, 200);
        for (int i = 0; i < 2; ++i) {
            const Reply r = server.get("/api/servers", demoToken);
            QCOMPARE(r.status, 503);
            QVERIFY(!r.error().isEmpty());
        }
        QCOMPARE(server.get("/api/servers", demoToken).status, 200);

        // The error text can be chosen, e.g. to stand for a removed device.
        QCOMPARE(server.post("/dev/fail", {{"path", "/api/auth/profile"}, {"status", 403}, {"error", "DEVICE_REMOVED"}}).status, 200);
        // The rule above gives no count and so applies to a single request: this one gets 403 and
        // the next one 200.
        const Reply chosen = server.get("/api/auth/profile", demoToken);
        QCOMPARE(chosen.status, 403);
        QCOMPARE(chosen.error(), QStringLiteral("DEVICE_REMOVED"));
        QCOMPARE(server.get("/api/auth/profile", demoToken).status, 200);
    }

    void hangDropAndDelay()
    {
        QCOMPARE(server.post("/dev/fail", {{"path", "/api/config"}, {"hang", true}}).status, 200);
        // The client gives up after 700 ms, since the server is not going to answer. The normal
        // request that follows shows that one hung request used up the rule and did not block the
        // server.
        const Reply hung = server.request("GET", "/api/config", {}, bearer(demoToken), 700);
        QVERIFY(hung.timedOut);
        QCOMPARE(server.get("/api/config", demoToken).status, 200);

        // Qt re-sends a request once when the connection closes before any answer,
        // so one failed client request takes two drops.
        QCOMPARE(server.post("/dev/fail", {{"path", "/api/config"}, {"drop", true}, {"count", 2}}).status, 200);
        const Reply dropped = server.get("/api/config", demoToken);
        // Status 0 means no HTTP answer came at all. Checking timedOut as well tells a dropped
        // connection from a hanging one.
        QCOMPARE(dropped.status, 0);
        QVERIFY(!dropped.timedOut);
        QCOMPARE(dropped.networkError, QNetworkReply::RemoteHostClosedError);
        QCOMPARE(server.get("/api/config", demoToken).status, 200);
        QCOMPARE(server.post("/dev/fail", {{"path", "/api/promo/apply"}, {"drop", true}, {"count", 2}}).status, 200);
        QCOMPARE(server.post("/api/promo/apply", {{"code", "NOPE"}}, demoToken).networkError, QNetworkReply::RemoteHostClosedError);
        // 404 is the real answer for an unknown code, so reaching it proves that both drops were
        // consumed by the single POST before it.
        QCOMPARE(server.post("/api/promo/apply", {{"code", "NOPE"}}, demoToken).status, 404);

        QCOMPARE(server.post("/dev/fail", {{"path", "/api/servers"}, {"delayMs", 400}}).status, 200);
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(server.get("/api/servers", demoToken).status, 200);
        // The delay is 400 ms, but 350 is accepted so that coarse timers do not make the test
        // flaky. The delayed request must still succeed.
        QVERIFY(timer.elapsed() >= 350);
    }

    void failRulesAreValidated_data()
    {
        QTest::addColumn<QByteArray>("body");
        // Each row breaks one rule: a body needs an absolute path outside /dev and exactly one
        // kind of failure, and a status must be a number within range.
        QTest::newRow("no kind") << QByteArray(R"({"path":"/api/config"})");
        QTest::newRow("two kinds") << QByteArray(R"({"path":"/api/config","status":500,"drop":true})");
        QTest::newRow("no path") << QByteArray(R"({"status":500})");
        QTest::newRow("relative path") << QByteArray(R"({"path":"api/config","status":500})");
        QTest::newRow("dev path") << QByteArray(R"({"path":"/dev/reset","status":500})");
        QTest::newRow("status as text") << QByteArray(R"({"path":"/api/config","status":"500"})");
        QTest::newRow("status out of range") << QByteArray(R"({"path":"/api/config","status":1000})");
    }

    void failRulesAreValidated()
    {
        QFETCH(QByteArray, body);
        const Reply r = server.request("POST", "/dev/fail", body);
        QCOMPARE(r.status, 400);
        QVERIFY(!r.error().isEmpty());
        // A refused rule must leave nothing behind. Had the server stored it in spite of the 400,
        // this request to the path most rows name could fail.
        QCOMPARE(server.get("/api/config", demoToken).status, 200);
    }

    void accountsControl()
    {
        const QString email = QStringLiteral("control@corvane.example");
        // The first post for an address creates the account and answers 201; later posts for the
        // same address update it and answer 200.
        const Reply created = server.post("/dev/accounts", {{"email", email}});
        QCOMPARE(created.status, 201);
        QJsonObject sub = created.dataObject().value("subscription").toObject();
        QCOMPARE(sub.value("planName").toString(), QStringLiteral("Free Trial"));
        QCOMPARE(sub.value("daysLeft").toInt(), 3);
        QCOMPARE(sub.value("isActive").toBool(), true);
        QCOMPARE(sub.value("devicesLimit").toInt(), 5);

        // Missing keys keep their value.
        QCOMPARE(server.post("/dev/accounts", {{"email", email}, {"planName", "Pro 12"}, {"daysLeft", 9}, {"telegramId", "424242"}}).status, 200);
        // planName, daysLeft and telegramId are left out on purpose. The checks below expect the
        // values from the previous call: "Pro 12", 9 and "424242".
        const Reply updated = server.post("/dev/accounts", {{"email", email}, {"isActive", false}, {"emailVerified", true}});
        const QJsonObject p = updated.dataObject();
        sub = p.value("subscription").toObject();
        QCOMPARE(sub.value("planName").toString(), QStringLiteral("Pro 12"));
        QCOMPARE(sub.value("daysLeft").toInt(), 9);
        QCOMPARE(sub.value("isActive").toBool(), false);
        QCOMPARE(p.value("telegramId").toString(), QStringLiteral("424242"));
        QCOMPARE(p.value("emailVerified").toBool(), true);

        // A default QJsonValue is JSON null, which is not the same as a missing key: null clears
        // the value. Clearing planName removes the whole subscription, not just its name.
        const Reply cleared = server.post("/dev/accounts", {{"email", email}, {"planName", QJsonValue()}, {"telegramId", QJsonValue()}});
        QVERIFY(cleared.dataObject().value("subscription").isNull());
        QVERIFY(cleared.dataObject().value("telegramId").isNull());

        // A number sent as text is refused rather than converted, and an account cannot be
        // addressed without its e-mail.
        QCOMPARE(server.post("/dev/accounts", {{"email", email}, {"daysLeft", "9"}}).status, 400);
        QCOMPARE(server.post("/dev/accounts", {{"planName", "x"}}).status, 400);
    }

    void malformedBodies_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        // Marks the endpoints that need a session. Without a token they could answer 401, which
        // would pass the 4xx check without the body ever being looked at.
        QTest::addColumn<bool>("signedIn");
        QTest::newRow("broken JSON") << "/api/auth/send-code" << QByteArray("{\"email\":") << false;
        QTest::newRow("JSON array") << "/api/auth/send-code" << QByteArray("[\"a@b.cd\"]") << false;
        QTest::newRow("JSON text") << "/api/auth/send-code" << QByteArray("\"a@b.cd\"") << false;
        // The body is a single space, so there are bytes to read but no JSON in them.
        QTest::newRow("empty body") << "/api/auth/send-code" << QByteArray(" ") << false;
        QTest::newRow("e-mail as number") << "/api/auth/send-code" << QByteArray(R"({"email":42})") << false;
        QTest::newRow("e-mail null") << "/api/auth/send-code" << QByteArray(R"({"email":null})") << false;
        QTest::newRow("huge e-mail") << "/api/auth/send-code" << ("{\"email\":\"" + QByteArray(5000, 'a') + "@b.cd\"}") << false;
        QTest::newRow("device not an object") << "/api/auth/verify-code" << QByteArray(R"({"email":"a@b.cd","code":"123456","device":"pc"})") << false;
        QTest::newRow("device id missing") << "/api/auth/verify-code" << QByteArray(R"({"email":"a@b.cd","code":"123456","device":{"name":"x","platform":"windows"}})") << false;
        QTest::newRow("code as number") << "/api/auth/verify-code" << QByteArray(R"({"email":"a@b.cd","code":123456,"device":{}})") << false;
        QTest::newRow("join token as list") << "/api/auth/join" << QByteArray(R"({"token":["x"]})") << false;
        QTest::newRow("promo code missing") << "/api/promo/apply" << QByteArray(R"({})") << true;
        QTest::newRow("promo code as object") << "/api/promo/apply" << QByteArray(R"({"code":{}})") << true;
        QTest::newRow("qr token as bool") << "/api/qr/confirm" << QByteArray(R"({"token":true})") << true;
        QTest::newRow("register with broken JSON") << "/api/devices/register" << QByteArray("{{{") << true;
        QTest::newRow("chat text as number") << "/api/support-chat/message" << QByteArray(R"({"chatId":"c1","text":5})") << false;
        QTest::newRow("dev accounts broken") << "/dev/accounts" << QByteArray("nope") << false;
    }

    void malformedBodies()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(bool, signedIn);
        const Reply r = server.request("POST", path, body, signedIn ? bearer(demoToken) : Headers{});
        // Any 4xx will do, because the rows cover different kinds of refusal. A 5xx or a status of
        // 0, meaning no answer, fails and prints what came back.
        QVERIFY2(r.status >= 400 && r.status < 500, qPrintable(QString::number(r.status) + " " + QString::fromUtf8(r.body)));
        QVERIFY2(!r.error().isEmpty(), r.body.constData());
    }

    void malformedRequests_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<int>("status");
        // 2 MiB, or 2097152 bytes. The row below declares this exact length, so only the size is
        // wrong with that request.
        const QByteArray big = QByteArray(2 * 1024 * 1024, 'x');
        QTest::newRow("oversized body") << ("POST /api/auth/send-code HTTP/1.1\r\nHost: x\r\nContent-Length: " + QByteArray::number(big.size()) + "\r\n\r\n" + big) << 413;
        // Only the headers are sent. The server has to refuse on the declared length alone, since
        // waiting for the body would run into the timeout. The number also does not fit into 32
        // bits.
        QTest::newRow("declared oversized body") << QByteArray("POST /api/auth/send-code HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n") << 413;
        // 411 is "Length Required": the server takes bodies only with a Content-Length.
        QTest::newRow("chunked body") << QByteArray("POST /api/auth/send-code HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n") << 411;
        QTest::newRow("bad content length") << QByteArray("POST /api/auth/send-code HTTP/1.1\r\nContent-Length: ten\r\n\r\n") << 400;
        QTest::newRow("garbage request line") << QByteArray("HELLO\r\n\r\n") << 400;
        QTest::newRow("not HTTP/1.x") << QByteArray("GET / HTTP/2.0\r\n\r\n") << 400;
        QTest::newRow("header without colon") << QByteArray("GET / HTTP/1.1\r\nbroken header\r\n\r\n") << 400;
        // The header value alone is 70 * 1024 = 71680 bytes, and 431 is the status for header
        // fields that are too large.
        QTest::newRow("huge headers") << ("GET / HTTP/1.1\r\nX-Big: " + QByteArray(70 * 1024, 'y') + "\r\n\r\n") << 431;
        QTest::newRow("target without slash") << QByteArray("GET api HTTP/1.1\r\n\r\n") << 400;
    }

    void malformedRequests()
    {
        QFETCH(QByteArray, raw);
        QFETCH(int, status);
        const QByteArray response = rawExchange(server.port(), raw);
        QCOMPARE(statusOf(response), status);
        QVERIFY(!bodyOf(response).value("error").toString().isEmpty());
        // A proper error is not enough: the process must have survived the input and must still
        // answer an ordinary request.
        QVERIFY(server.isRunning());
        QCOMPARE(server.get("/api/app-version").status, 200);
    }

    void keepAliveAndHead()
    {
        // Two requests on one connection; the second is answered after the first.
        const QByteArray two = "GET /privacy HTTP/1.1\r\nHost: x\r\n\r\nHEAD /privacy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        const QByteArray response = rawExchange(server.port(), two);
        QCOMPARE(response.count("HTTP/1.1 200 OK"), 2);
        // The last status line marks where the second answer begins, so the checks below do not
        // pick up headers of the first.
        const int second = response.lastIndexOf("HTTP/1.1 200 OK");
        QVERIFY(response.mid(second).contains("Connection: close"));
        QVERIFY(response.mid(second).endsWith("\r\n\r\n"));  // HEAD carries no body
        // "Content-Length: " is 16 characters long, and the value runs up to the carriage return.
        // HEAD must announce the same length as GET although it sends no body.
        const QByteArray firstLength = response.mid(response.indexOf("Content-Length: ") + 16).split('\r').first();
        const QByteArray secondLength = response.mid(response.lastIndexOf("Content-Length: ") + 16).split('\r').first();
        QCOMPARE(secondLength, firstLength);
    }

    void outboxNeedsAnAddress()
    {
        QCOMPARE(server.get("/dev/outbox").status, 400);
        // An address that never received mail gives an empty list; only leaving the address out is
        // an error.
        QCOMPARE(server.get("/dev/outbox?email=nobody@corvane.example").dataArray().size(), 0);
    }

    void resetRestoresTheSeed()
    {
        const QString email = QStringLiteral("temporary@corvane.example");
        const QString token = server.signIn(email, "temp-device");
        QVERIFY(!token.isEmpty());
        // Together with the new account, these calls change four separate things: accounts, server
        // state, the version and the failure rules. Each has its own check after the reset.
        QCOMPARE(server.postEmpty("/dev/servers/fi-hel-1/down").status, 200);
        QCOMPARE(server.post("/dev/version", {{"build", 99}}).status, 200);
        QCOMPARE(server.post("/dev/fail", {{"path", "/api/servers"}, {"status", 500}, {"count", 5}}).status, 200);

        QCOMPARE(server.postEmpty("/dev/reset").status, 200);
        // The token was valid until the reset, so 401 shows that its session is gone.
        QCOMPARE(server.get("/api/auth/profile", token).status, 401);
        QCOMPARE(server.get("/dev/outbox?email=" + email).dataArray().size(), 0);
        QCOMPARE(server.get("/api/app-version").dataObject().value("windows").toObject().value("build").toInt(), 12);
        const QString demo = server.signIn("demo@corvane.example", "after-reset");
        const Reply servers = server.get("/api/servers", demo);
        // Also proves that the failure rule was dropped: its five uses of status 500 were all
        // still pending when the reset came.
        QCOMPARE(servers.status, 200);
        for (const auto &s : servers.dataArray())
            QVERIFY(s.toObject().value("isReachable").toBool());
        QCOMPARE(server.get("/api/devices", demo).dataArray().size(), 3);  // two seeded plus this one
        // Tests that run after this one get a token issued after the reset.
        demoToken = demo;
    }

    void stateSurvivesARestartWithData()
    {
        // The directory is declared before the server, so it is destroyed after it and the data
        // folder outlasts the DevServer object.
        QTemporaryDir dir;
        DevServer persistent;
        QVERIFY(persistent.start({"--data", dir.path(), "--no-vpn-servers"}));
        const QString token = persistent.signIn("kept@corvane.example", "kept-device");
        const QJsonObject before = persistent.get("/api/auth/profile", token).dataObject();
        QCOMPARE(persistent.post("/api/promo/apply", {{"code", "WELCOME7"}}, token).status, 200);
        persistent.stop();

        // The same directory is passed again; that is the only link between the two runs.
        QVERIFY(persistent.start({"--data", dir.path(), "--no-vpn-servers"}));
        // The token from before the restart is used without signing in again, so sessions have to
        // be stored along with accounts.
        const QJsonObject after = persistent.get("/api/auth/profile", token).dataObject();
        QCOMPARE(after.value("id"), before.value("id"));
        QCOMPARE(after.value("vlessUuid"), before.value("vlessUuid"));
        // Ten days are the three trial days of a new account, as seen in accountsControl(), plus
        // seven from the promo code.
        QCOMPARE(after.value("subscription").toObject().value("daysLeft").toInt(), 10);
        // 409 means the code has already been used by this account, so its redemption was stored
        // too.
        QCOMPARE(persistent.post("/api/promo/apply", {{"code", "WELCOME7"}}, token).status, 409);
    }

    void separateWebPort()
    {
        DevServer split;
        // Port 0 lets the system pick a free port. The real number is therefore known only from
        // the server's output, which the expression below reads.
        QVERIFY(split.start({"--web-port", "0", "--no-vpn-servers"}));
        const auto m = QRegularExpression("web pages on http://127\\.0\\.0\\.1:(\\d+)").match(QString::fromUtf8(split.output()));
        QVERIFY(m.hasMatch());
        const int webPort = m.captured(1).toInt();
        QVERIFY(webPort != split.port());
        // The billing address and the version service's installer point where the client can open them.
        const QString token = split.signIn("demo@corvane.example", "web-port-device");
        // The link is returned by the API port but must lead to the web port, or the client would
        // open the billing page in the wrong place.
        QCOMPARE(QUrl(split.postEmpty("/api/auth/web-session", token).dataObject().value("url").toString()).port(), webPort);
        QNetworkAccessManager nam;
        nam.setProxy(QNetworkProxy::NoProxy);
        // The server helper is not used here because the request has to go to the web port. If a
        // check fails before the delete below, nam still frees the reply as its parent.
        QNetworkReply *page = nam.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/privacy").arg(webPort))));
        QTRY_VERIFY(page->isFinished());
        QCOMPARE(page->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        delete page;
    }

    void badCommandLinesAreRefused_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("port not a number") << QStringList{"--port", "abc"};
        QTest::newRow("memory and data") << QStringList{"--memory", "--data", "/tmp/x"};
        QTest::newRow("zero socks port") << QStringList{"--socks-port", "0"};
        QTest::newRow("negative ttl") << QStringList{"--qr-ttl", "-1"};
    }

    void badCommandLinesAreRefused()
    {
        QFETCH(QStringList, args);
        QProcess p;
        // Started directly as a process, because here a failed start is the expected result and
        // the exit code is what counts.
        p.start(DevServer::devserverProgram(), args);
        // The program must end by itself within ten seconds. One that ignored the bad option and
        // kept serving would fail here.
        QVERIFY(p.waitForFinished(10000));
        QVERIFY(p.exitCode() != 0);
        // The refusal has to come before the server announces that it is listening.
        QVERIFY(!p.readAllStandardOutput().contains("listening"));
    }
};

QTEST_GUILESS_MAIN(DevserverDevTest)
#include "devserver_dev_test.moc"
