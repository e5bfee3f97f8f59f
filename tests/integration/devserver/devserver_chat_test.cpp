// The support chat API: history, link, messages, the live event stream and photos.
#include "devserver_process.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QTest>

namespace {

// One open event stream, read the way the client reads it: "data:" lines only.
class StreamReader {
public:
    // Bytes pile up in raw as they arrive, because one event may be split over several reads. The
    // reply is the connection's context object, so the lambda stops being called once the reply is
    // gone.
    StreamReader(QNetworkAccessManager &nam, const QUrl &url)
    {
        QNetworkRequest request(url);
        request.setRawHeader("Accept", "text/event-stream");
        reply = nam.get(request);
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [this] { raw += reply->readAll(); });
    }
    // An event stream has no natural end, so the reader closes it itself. deleteLater leaves the
    // deletion to the event loop, which is the way Qt asks for replies to be disposed of.
    ~StreamReader()
    {
        reply->abort();
        reply->deleteLater();
    }
    // Lines starting with a colon are comments in an event stream, so this greeting never shows up
    // in messages(). Tests wait for it before posting, since a message sent earlier could miss the
    // stream.
    bool connected() const { return raw.contains(": connected"); }
    // Parses the whole buffer again on each call, so the result is everything received so far, in
    // order of arrival. mid(5) cuts off "data:" and trimmed() drops the optional space and any
    // carriage return.
    QList<QJsonObject> messages() const
    {
        QList<QJsonObject> out;
        for (const QByteArray &line : raw.split('\n'))
            if (line.startsWith("data:"))
                out.append(QJsonDocument::fromJson(line.mid(5).trimmed()).object());
        return out;
    }
    // Public so that tests can check its headers or abort it to play a client that leaves.
    QNetworkReply *reply;
    QByteArray raw;
};

}  // namespace

class DevserverChatTest : public QObject {
    Q_OBJECT

private:
    DevServer server;
    QNetworkAccessManager nam;

    // Posts as the support side. An empty fileId leaves the key out altogether, which lets
    // photos() send a message with neither text nor file.
    Reply supportSays(const QString &chatId, const QString &text, const QString &fileId = {})
    {
        QJsonObject body{{"chatId", chatId}, {"text", text}};
        if (!fileId.isEmpty())
            body.insert("fileId", fileId);
        return server.post("/dev/support/message", body);
    }

private slots:
    // One server process serves all the tests here, so each test uses chat ids of its own to stay
    // clear of the others' messages. The proxy is switched off because the streams go straight to
    // the local server.
    void initTestCase()
    {
        QVERIFY2(server.start({"--no-vpn-servers"}), server.output().constData());
        nam.setProxy(QNetworkProxy::NoProxy);
    }

    void cleanupTestCase() { server.stop(); }

    void conversationHistory()
    {
        // A chat nobody has written to is an empty list with status 200, not an error.
        const QString chat = QStringLiteral("device-history");
        const Reply empty = server.get("/api/support-chat/history?chatId=" + chat);
        QCOMPARE(empty.status, 200);
        QCOMPARE(empty.dataArray().size(), 0);

        // The blanks around the text are deliberate: the history must return it trimmed.
        QCOMPARE(server.post("/api/support-chat/message", {{"chatId", chat}, {"text", "  Не подключается  "}}).status, 200);
        QCOMPARE(supportSays(chat, "Здравствуйте! Какой сервер?").status, 200);
        const QJsonArray history = server.get("/api/support-chat/history?chatId=" + chat).dataArray();
        QCOMPARE(history.size(), 2);
        const QJsonObject first = history.at(0).toObject();
        QCOMPARE(first.value("from").toString(), QStringLiteral("user"));
        QCOMPARE(first.value("text").toString(), QStringLiteral("Не подключается"));
        QVERIFY(first.value("ts").isDouble());
        // ts is in milliseconds since the epoch. A difference below 60000 allows one minute,
        // enough to tell milliseconds from seconds without depending on exact timing.
        QVERIFY(qAbs(qint64(first.value("ts").toDouble()) - QDateTime::currentMSecsSinceEpoch()) < 60000);
        QCOMPARE(history.at(1).toObject().value("from").toString(), QStringLiteral("admin"));
        // Conversations are kept apart.
        QCOMPARE(server.get("/api/support-chat/history?chatId=someone-else").dataArray().size(), 0);
    }

    void linkAndSignedInMessages()
    {
        const QString token = server.signIn("chat-user@corvane.example", "chat-device");
        QCOMPARE(server.post("/api/support-chat/link", {{"chatId", "chat-device"}, {"token", token}}).status, 200);
        // Linking insists on a valid token and answers 401, unlike sending a message, where an
        // unknown token is let through.
        QCOMPARE(server.post("/api/support-chat/link", {{"chatId", "chat-device"}, {"token", "forged"}}).status, 401);
        QCOMPARE(server.post("/api/support-chat/message", {{"chatId", "chat-device"}, {"text", "Привет"}, {"token", token}}).status, 200);
        // A stale token does not keep anyone from writing to support.
        QCOMPARE(server.post("/api/support-chat/message", {{"chatId", "chat-device"}, {"text", "Ещё"}, {"token", "stale"}}).status, 200);
    }

    void rejectedMessages_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        QTest::newRow("blank text") << QByteArray(R"({"chatId":"c1","text":"   "})") << "Сообщение пустое";
        // 1001 letters is one more than the limit of 1000 named in the error, so this row checks
        // the boundary itself.
        QTest::newRow("too long") << ("{\"chatId\":\"c1\",\"text\":\"" + QByteArray(1001, 'a') + "\"}")
                                  << "Сообщение слишком длинное (не больше 1000 символов)";
        QTest::newRow("no chat id") << QByteArray(R"({"text":"hi"})") << "Поле \"chatId\" обязательно";
        QTest::newRow("odd chat id") << QByteArray(R"({"chatId":"../../etc","text":"hi"})") << "Некорректный chatId";
        // Only the type is wrong here. A string token that is merely stale is accepted, as
        // linkAndSignedInMessages() shows.
        QTest::newRow("token as number") << QByteArray(R"({"chatId":"c1","text":"hi","token":5})") << "Поле \"token\" должно быть строкой";
    }

    // The body goes out as raw bytes, and the error is compared word for word, so changing a
    // message on the server means changing its row too.
    void rejectedMessages()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        const Reply r = server.request("POST", "/api/support-chat/message", body);
        QCOMPARE(r.status, 400);
        QCOMPARE(r.error(), error);
    }

    void floodIsRefused()
    {
        // The loop stops at the first answer other than 200. If all 40 messages are accepted,
        // status is still 200 and the comparison fails; any refusal other than 429 fails as well.
        int status = 200;
        for (int i = 0; i < 40 && status == 200; ++i)
            status = server.post("/api/support-chat/message", {{"chatId", "flood"}, {"text", QString::number(i)}}).status;
        QCOMPARE(status, 429);
    }

    void streamDeliversSupportMessagesLive()
    {
        StreamReader first(nam, server.url("/api/support-chat/stream?chatId=live-chat"));
        StreamReader second(nam, server.url("/api/support-chat/stream?chatId=live-chat"));
        StreamReader other(nam, server.url("/api/support-chat/stream?chatId=other-chat"));
        // All three streams must be open before anything is posted, or the deliveredTo count below
        // would depend on timing.
        QTRY_VERIFY(first.connected() && second.connected() && other.connected());
        QVERIFY(first.reply->header(QNetworkRequest::ContentTypeHeader).toString().startsWith("text/event-stream"));

        const Reply posted = supportSays("live-chat", "Ответ поддержки");
        // Two of the three streams belong to live-chat, hence 2. The third listens to another chat
        // and must not be counted.
        QCOMPARE(posted.dataObject().value("deliveredTo").toInt(), 2);
        QTRY_COMPARE(first.messages().size(), 1);
        QTRY_COMPARE(second.messages().size(), 1);
        const QJsonObject message = first.messages().first();
        QCOMPARE(message.value("from").toString(), QStringLiteral("admin"));
        QCOMPARE(message.value("text").toString(), QStringLiteral("Ответ поддержки"));
        QVERIFY(message.value("ts").toDouble() > 0);

        // The user's own messages are not echoed: the client shows them itself.
        QCOMPARE(server.post("/api/support-chat/message", {{"chatId", "live-chat"}, {"text", "Спасибо"}}).status, 200);
        // This second reply also acts as a marker. It is posted after the user's message, so an
        // echo would make the count 3 or put the wrong text at index 1.
        QCOMPARE(supportSays("live-chat", "Пожалуйста").status, 200);
        QTRY_COMPARE(first.messages().size(), 2);
        QCOMPARE(first.messages().at(1).value("text").toString(), QStringLiteral("Пожалуйста"));
        QCOMPARE(other.messages().size(), 0);

        // A stream the client closed is forgotten.
        second.reply->abort();
        // The server may notice the closed connection a little later, so the check is repeated.
        // Each attempt posts another message, and the count settles at 1 because first is still
        // open.
        QTRY_COMPARE(supportSays("live-chat", "Кто здесь?").dataObject().value("deliveredTo").toInt(), 1);
    }

    void photos()
    {
        StreamReader stream(nam, server.url("/api/support-chat/stream?chatId=photo-chat"));
        QTRY_VERIFY(stream.connected());
        // Empty text is fine as long as a file comes with it. The same call without a file is
        // refused with 400 further down, and with an unknown file id it gets 404.
        QCOMPARE(supportSays("photo-chat", "", "welcome-photo").status, 200);
        QTRY_COMPARE(stream.messages().size(), 1);
        QCOMPARE(stream.messages().first().value("fileId").toString(), QStringLiteral("welcome-photo"));
        QCOMPARE(server.get("/api/support-chat/history?chatId=photo-chat").dataArray().at(0).toObject().value("fileId").toString(),
                 QStringLiteral("welcome-photo"));

        const Reply photo = server.get("/api/support-chat/file/welcome-photo");
        QCOMPARE(photo.status, 200);
        QCOMPARE(photo.header("Content-Type"), QByteArray("image/png"));
        // These eight bytes are the standard PNG signature, so the body is checked as well as the
        // header.
        QVERIFY(photo.body.startsWith("\x89PNG\r\n\x1a\n"));
        QCOMPARE(server.get("/api/support-chat/file/nope").status, 404);
        QCOMPARE(supportSays("photo-chat", "", "nope").status, 404);
        QCOMPARE(supportSays("photo-chat", "").status, 400);

        // The upload is not a real image. The test only needs the same bytes back under the id the
        // server hands out.
        const Reply uploaded = server.request("POST", "/dev/support/file", QByteArray("\x89PNG fake"), {{"Content-Type", "image/png"}});
        const QString id = uploaded.dataObject().value("fileId").toString();
        QVERIFY(!id.isEmpty());
        QCOMPARE(server.get("/api/support-chat/file/" + id).body, QByteArray("\x89PNG fake"));
    }

    void streamNeedsAChatId()
    {
        // An ordinary get is enough here: a refused stream request is answered with 400 and ends,
        // rather than staying open.
        QCOMPARE(server.get("/api/support-chat/stream").status, 400);
        QCOMPARE(server.get("/api/support-chat/history").status, 400);
    }
};

QTEST_GUILESS_MAIN(DevserverChatTest)
#include "devserver_chat_test.moc"
