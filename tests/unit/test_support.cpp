// The support chat's rules and its controller: message decoding, the event
// stream's lines, order and duplicates between history and live arrivals,
// photo checks, the reconnect schedule, and the controller against the
// development service (history, live arrivals, sending, photos, a dropped
// stream reopened on shortened intervals).

#include "test_support_world.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

// Exercises the support chat from its plain functions up to the whole controller: decoding, stream
// parsing, merging, photo checks and the reconnect schedule run on literal data, while the service
// and controller tests talk to one development server kept for the whole class. Forced answers are
// armed with devFail on that shared server just before the request meant to receive them. A
// controller test builds a SupportWorld, hands its registry to the controller, may shorten the
// reconnect steps and then calls componentComplete, which starts the work. After that, results
// arrive through the event loop, so arrivals are polled for, and fixed waits are kept for showing
// that nothing more comes.
SupportMessage msg(const QString &from, const QString &text, qint64 ts, const QString &fileId = {})
{
    SupportMessage m;
    m.from = from;
    m.text = text;
    m.ts = ts;
    // A null string, which is the default argument, leaves the optional fileId unset; an empty but
    // non-null string would be stored.
    if (!fileId.isNull())
        m.fileId = fileId;
    return m;
}

// Reduces each message to the sender's first letter and the text, so a user's "q" becomes "u:q".
// Times and file ids are lost here, so checks that depend on them need another comparison, such as
// the list's size.
QStringList texts(const QList<SupportMessage> &list)
{
    QStringList out;
    for (const SupportMessage &m : list)
        out << m.from.left(1) + QLatin1Char(':') + m.text;
    return out;
}

} // namespace

class TestSupport : public QObject {
    Q_OBJECT

    DevServer m_dev;

private slots:
    // If the server does not start, Qt Test runs none of the test functions, so the later slots
    // can take m_dev.base() as valid.
    void initTestCase() { QVERIFY(m_dev.start({QStringLiteral("--no-vpn-servers")})); }

    // ---- rules ------------------------------------------------------------------------------------

    void fromJson_data()
    {
        // In the rows with fails set, the columns after it are fillers: fromJson() returns before
        // reading them.
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("ts");
        QTest::addColumn<bool>("isPhoto");
        // The time needs 64 bits: 1700000000123 is far beyond the 2147483647 a 32-bit integer
        // holds.
        QTest::newRow("full") << QByteArray(R"({"from":"user","text":"hi","ts":1700000000123,"fileId":"f1"})") << false
                              << "user" << "hi" << qint64(1700000000123) << true;
        // Absent keys are no error: the sender falls back to "admin", the text to empty and the
        // time to 0.
        QTest::newRow("defaults") << QByteArray("{}") << false << "admin" << "" << qint64(0) << false;
        QTest::newRow("fraction truncated") << QByteArray(R"({"ts":12.9})") << false << "admin" << "" << qint64(12) << false;
        // An empty id counts as no photo, the same as null in the next row, so isPhoto() cannot be
        // true with nothing to fetch.
        QTest::newRow("empty file id") << QByteArray(R"({"fileId":""})") << false << "admin" << "" << qint64(0) << false;
        QTest::newRow("null file id") << QByteArray(R"({"fileId":null})") << false << "admin" << "" << qint64(0) << false;
        // A key that is present with the wrong type throws instead of taking its default; even "5"
        // is not converted to a number.
        QTest::newRow("text ts") << QByteArray(R"({"ts":"5"})") << true << "" << "" << qint64(0) << false;
        QTest::newRow("number text") << QByteArray(R"({"text":5})") << true << "" << "" << qint64(0) << false;
        QTest::newRow("object from") << QByteArray(R"({"from":{}})") << true << "" << "" << qint64(0) << false;
    }
    void fromJson()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, fails);
        // Text that does not parse would turn into an empty object here and pass as the "defaults"
        // case, so each row has to hold valid JSON.
        const QJsonObject o = QJsonDocument::fromJson(json).object();
        if (fails) {
            QVERIFY_THROWS_EXCEPTION(TypeFailure, SupportMessage::fromJson(o));
            // Without this return the call below would throw again, this time out of the test
            // function.
            return;
        }
        const SupportMessage m = SupportMessage::fromJson(o);
        QTEST(m.from, "from");
        QTEST(m.text, "text");
        QTEST(m.ts, "ts");
        QTEST(m.isPhoto(), "isPhoto");
        QCOMPARE(m.isAdmin(), m.from == QLatin1String("admin"));
    }

    // Seconds are dropped, not rounded: 09:05:59 gives 09:05. The expected text for ts 0 is
    // computed because it depends on the machine's time zone; at an offset of three hours east it
    // would be 03:00.
    void formatsTime()
    {
        const QDateTime local(QDate(2026, 6, 1), QTime(9, 5, 59));
        QCOMPARE(formatChatTime(local), QStringLiteral("09:05"));
        QCOMPARE(formatChatTime(QDateTime(QDate(2026, 6, 1), QTime(23, 59))), QStringLiteral("23:59"));
        // ts 0 is the epoch's start in local time.
        QCOMPARE(formatChatTime(msg("admin", "", 0).time()),
                 QDateTime::fromMSecsSinceEpoch(0).toLocalTime().toString(QStringLiteral("HH:mm")));
    }

    // Each element of chunks becomes one feed() call, so a row decides where the network cuts the
    // stream.
    void sseLines_data()
    {
        QTest::addColumn<QByteArrayList>("chunks");
        QTest::addColumn<QStringList>("expected");
        // Has no line end of its own; each row adds the ending it wants to test.
        const QByteArray one = R"(data: {"from":"admin","text":"one","ts":1})";
        QTest::newRow("one event") << QByteArrayList{one + "\n\n"} << QStringList{"a:one"};
        // An empty data field, other fields, a comment line, an array, broken JSON and a message
        // with a text time all yield nothing, and none of them stops the good line that follows.
        // That last line ends in a single newline, so a message comes out at its line end without
        // waiting for the blank line that closes an event.
        QTest::newRow("ignored lines")
            << QByteArrayList{"data:\n", "event: message\n", ": ping\n", "data: [1,2]\n", "data: {broken\n",
                              "id: 4\n", R"(data: {"ts":"x"})" "\n", one + "\n"}
            << QStringList{"a:one"};
        // The first chunk stops after nine bytes, at data: {"f, and the line end arrives as a
        // chunk of its own.
        QTest::newRow("split inside a line") << QByteArrayList{one.left(9), one.mid(9), "\n"} << QStringList{"a:one"};
        // The first line's CR and LF fall into different chunks, the second line ends in a lone CR
        // and the third in CRLF. The missing sender defaults to "admin", hence the "a:" prefixes.
        QTest::newRow("CR and CRLF")
            << QByteArrayList{R"(data: {"text":"a"})" "\r", "\n" R"(data: {"text":"b"})" "\r" R"(data: {"text":"c"})" "\r\n"}
            << QStringList{"a:a", "a:b", "a:c"};
        const QByteArray cyr = QStringLiteral("data: {\"from\":\"user\",\"text\":\"привет\"}\n").toUtf8();
        // The first letter is the byte pair D0 BF. indexOf finds D0 and the added 1 puts the cut
        // before BF, so decoding each chunk on its own would damage the letter; the bytes have to
        // be joined before they are turned into text.
        const int mid = cyr.indexOf("\xd0") + 1; // inside a two-byte letter
        QTest::newRow("split inside a letter") << QByteArrayList{cyr.left(mid), cyr.mid(mid)} << QStringList{"u:привет"};
        QTest::newRow("unfinished line waits") << QByteArrayList{one} << QStringList{};
    }
    void sseLines()
    {
        QFETCH(QByteArrayList, chunks);
        // One parser takes all the chunks of a row, because it holds the unfinished end of a line
        // between calls.
        SseParser parser;
        QList<SupportMessage> got;
        for (const QByteArray &c : chunks)
            got << parser.feed(c);
        QTEST(texts(got), "expected");
    }

    // Only a history fetched after a reconnect is checked against what is
    // shown; what it adds goes after it in the history's order.
    void catchUpAppendsOnlyTheMissed()
    {
        const QList<SupportMessage> shown{msg("admin", "hello", 10), msg("user", "q", 30), msg("admin", "live", 40)};
        const QList<SupportMessage> history{msg("admin", "hello", 10), msg("admin", "missed", 20), msg("user", "q", 30),
                                            msg("admin", "live", 40), msg("admin", "after", 50)};
        // Of the five history entries, those at 10, 30 and 40 are already shown, which leaves 20
        // and 50. The one at 20 still lands behind the one at 40: nothing is sorted by time, so
        // messages already on screen keep their places.
        QCOMPARE(texts(appendMissed(shown, history)), (QStringList{"a:hello", "u:q", "a:live", "a:missed", "a:after"}));
        // An empty history (a failure) keeps what is shown.
        QCOMPARE(texts(appendMissed(shown, {})), texts(shown));
        // Same words at another time, or the same time with another file: new messages.
        QCOMPARE(texts(appendMissed({msg("admin", "b", 20)}, {msg("admin", "b", 21), msg("admin", "b", 20)})),
                 (QStringList{"a:b", "a:b"}));
        // Compared by size because texts() cannot tell the photos apart: f1 is shown already, f2
        // is added, which makes two.
        QCOMPARE(appendMissed({msg("admin", "", 5, "f1")}, {msg("admin", "", 5, "f2"), msg("admin", "", 5, "f1")}).size(), 2);
        // Repeats inside the history itself are the history's own: both stay.
        QCOMPARE(texts(appendMissed({}, {msg("user", "ok", 7), msg("user", "ok", 7)})), (QStringList{"u:ok", "u:ok"}));
    }

    void photoChecks_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QByteArray>("type");
        // The bytes decide the type and the name does not: the next row is a JPEG under a .png
        // name and is reported as image/jpeg.
        QTest::newRow("png") << "a.png" << tinyPng() << "" << QByteArray("image/png");
        // The literal is split because a hex escape takes in every hex digit after it; joined, the
        // zeros would become part of \xe0. The split after \x7f below keeps the E of ELF out in
        // the same way.
        QTest::newRow("jpeg named png") << "b.png" << QByteArray("\xff\xd8\xff\xe0" "0000JFIF") << ""
                                        << QByteArray("image/jpeg");
        QTest::newRow("gif") << "c.gif" << QByteArray("GIF89a......") << "" << QByteArray("image/gif");
        // The length is given because the bytes contain zeros; without it the array would end at
        // the first one, before WEBP. Four groups of four bytes make 16.
        QTest::newRow("webp") << "d.webp" << QByteArray("RIFF\x10\0\0\0WEBPVP8 ", 16) << "" << QByteArray("image/webp");
        QTest::newRow("program named png") << "e.png" << QByteArray("\x7f" "ELF\x02\x01\x01") 
                                           << "Можно отправить только фото (PNG, JPEG, GIF или WebP)" << QByteArray();
        QTest::newRow("svg") << "f.svg" << QByteArray("<svg xmlns='http://www.w3.org/2000/svg'/>")
                             << "Можно отправить только фото (PNG, JPEG, GIF или WebP)" << QByteArray();
        QTest::newRow("empty") << "g.png" << QByteArray() << "Файл пустой" << QByteArray();
        // Starts as a valid PNG and exceeds the limit by exactly the size of tinyPng(), so the
        // size is the sole reason to refuse it.
        QTest::newRow("too large") << "h.png" << (tinyPng() + QByteArray(SupportService::kMaxPhotoBytes, 'x'))
                                   << "Фото больше 1 МБ" << QByteArray();
        // An empty name tells photoChecks() to write no file, so the path keeps pointing at
        // missing.png.
        QTest::newRow("missing") << "" << QByteArray() << "Файл не найден" << QByteArray();
    }
    void photoChecks()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QTemporaryDir dir;
        QString path = dir.filePath(QStringLiteral("missing.png"));
        if (!name.isEmpty()) {
            path = dir.filePath(name);
            // Declared inside the block so that leaving it closes the file and flushes the bytes
            // before checkPhoto() reads them.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        }
        const PhotoCheck check = checkPhoto(path, SupportService::kMaxPhotoBytes);
        QTEST(check.error, "error");
        QTEST(check.contentType, "type");
        // The content is handed back for an accepted photo only; a refused one returns no bytes
        // beside its error.
        QCOMPARE(check.bytes, check.ok() ? bytes : QByteArray());
        // A folder is no photo either.
        QVERIFY(!checkPhoto(dir.path(), SupportService::kMaxPhotoBytes).ok());
    }

    void reconnectSchedule()
    {
        // Once the steps run out the last one repeats: three steps and five calls give 10, 20, 40,
        // 40, 40.
        ReconnectSchedule s({10ms, 20ms, 40ms});
        QList<std::chrono::milliseconds> waits;
        for (int i = 0; i < 5; ++i)
            waits << s.next();
        QCOMPARE(waits, (QList<std::chrono::milliseconds>{10ms, 20ms, 40ms, 40ms, 40ms}));
        // Calls are counted, not steps, so the number goes on growing after the pause has stopped.
        QCOMPARE(s.attempts(), 5);
        // After a reset the next pause is the first step again, as a connection that came back
        // needs.
        s.reset();
        QCOMPARE(s.next(), 10ms);
        // The default steps begin at one second; the last check below is the twelfth call.
        ReconnectSchedule standard;
        QCOMPARE(standard.next(), 1000ms);
        for (int i = 0; i < 10; ++i)
            standard.next();
        QCOMPARE(standard.next(), 30000ms); // the pause stops growing
    }

    // A slash in the id is encoded as %2F, so "../../dev/reset" stays a single segment below file/
    // and does not climb to another route. Dots need no encoding and remain as they are.
    void fileAddressStaysOneSegment()
    {
        SupportWorld w(m_dev.base());
        QCOMPARE(w.service()->fileUrl(QStringLiteral("welcome-photo")), m_dev.base() + "/api/support-chat/file/welcome-photo");
        QCOMPARE(w.service()->fileUrl(QStringLiteral("../../dev/reset")), m_dev.base() + "/api/support-chat/file/..%2F..%2Fdev%2Freset");
    }

    // ---- the service against the development service ----------------------------------------------

    void sendErrors()
    {
        SupportWorld w(m_dev.base());
        // The service's own words.
        try {
            // await() rethrows the coroutine's failure here, so QFAIL is reached only if the post
            // was accepted.
            await(w.service()->send(QStringLiteral("   ")));
            QFAIL("an empty message was accepted");
        } catch (const PlainFailure &f) {
            // text() carries the "Exception: " prefix, while the checks below compare message(),
            // which has none.
            QCOMPARE(f.text(), QStringLiteral("Exception: Сообщение пустое"));
        }
        // No answer at all.
        SupportWorld gone(closedPortBase().chopped(4));
        // With no answer to read, the failure is still a PlainFailure, so a caller handles this
        // case and a refusal in the same way.
        try {
            await(gone.service()->send(QStringLiteral("hi")));
            QFAIL("a post without a service succeeded");
        } catch (const PlainFailure &f) {
            QCOMPARE(f.message(), QStringLiteral("Не удалось отправить"));
        }
        // Answers without an "error" text: the generic message.
        for (const QJsonValue &body : {QJsonValue(QJsonObject{{"detail", "bad gateway"}}),
                                       QJsonValue(QJsonObject{{"error", QJsonValue()}}), QJsonValue(QJsonArray{1})}) {
            // Armed again on each pass, since one forced answer serves one request. The bodies
            // cover a missing "error", a null one and a body that is not an object.
            devFail(m_dev.base(), QJsonObject{{"path", "/api/support-chat/message"}, {"status", 502}, {"body", body}});
            try {
                await(w.service()->send(QStringLiteral("hi")));
                QFAIL("a failed post was reported as sent");
            } catch (const PlainFailure &f) {
                QCOMPARE(f.message(), QStringLiteral("Не удалось отправить"));
            }
        }
        // An unreachable service gives the same empty list as an empty chat, which is why
        // appendMissed() has to leave the shown messages alone when it gets one.
        QCOMPARE(await(gone.service()->history()).size(), 0); // no failure leaves history()
    }

    // What a history answer gives: the messages that decode, in order; an
    // element that is not an object or does not decode costs only itself.
    void historyAnswers_data()
    {
        QTest::addColumn<QJsonValue>("body");
        QTest::addColumn<QStringList>("expected");
        // The first object names no sender and so decodes as "admin"; the second sets "user". The
        // prefixes in the expected lists come from this.
        const QJsonObject a{{"text", "a"}}, b{{"from", "user"}, {"text", "b"}};
        QTest::newRow("data not an array") << QJsonValue(QJsonObject{{"data", a}}) << QStringList{};
        QTest::newRow("not an object") << QJsonValue(QJsonArray{a}) << QStringList{};
        QTest::newRow("a number among objects") << QJsonValue(QJsonObject{{"data", QJsonArray{a, 5, b}}})
                                                << QStringList{"a:a", "u:b"};
        // The dropped elements have a text time, a numeric text and an array as file id; the two
        // good ones keep their order.
        QTest::newRow("malformed messages among good ones")
            << QJsonValue(QJsonObject{{"data", QJsonArray{QJsonObject{{"ts", "x"}}, a, QJsonObject{{"text", 5}}, b,
                                                          QJsonObject{{"fileId", QJsonArray{}}}}}})
            << QStringList{"a:a", "u:b"};
    }
    void historyAnswers()
    {
        QFETCH(QJsonValue, body);
        SupportWorld w(m_dev.base());
        // Status 200 keeps this about the body's shape rather than about a failed request, and it
        // must be armed before history() is called.
        devFail(m_dev.base(), QJsonObject{{"path", "/api/support-chat/history"}, {"status", 200}, {"body", body}});
        QTEST(texts(await(w.service()->history())), "expected");
    }

    // ---- the controller ---------------------------------------------------------------------------

    void historyThenLive()
    {
        SupportWorld w(m_dev.base());
        w.signIn();
        // Written before the controller exists, so it can reach the screen through the history
        // alone.
        w.supportSays(QStringLiteral("Здравствуйте!"), QStringLiteral("welcome-photo"));
        SupportController ctl;
        ctl.setRegistry(w.registry.get());
        // Loading is reported before componentComplete() has begun any work, so a screen bound to
        // it starts as loading and not as an empty chat.
        QVERIFY(ctl.loading());
        ctl.componentComplete();
        QTRY_VERIFY(!ctl.loading());
        QTRY_VERIFY(ctl.live());
        QCOMPARE(ctl.messages().size(), 1);
        const QVariantMap first = ctl.messages().first().toMap();
        QCOMPARE(first.value("isAdmin").toBool(), true);
        QCOMPARE(first.value("photoUrl").toString(), m_dev.base() + "/api/support-chat/file/welcome-photo");
        // Just the length of "HH:mm" is checked, because the value depends on the current time.
        QCOMPARE(first.value("time").toString().size(), 5);

        // The returned count is the number of streams that received the message; 1 shows that the
        // controller holds a single open stream.
        QCOMPARE(w.supportSays(QStringLiteral("Чем помочь?")), 1);
        QTRY_COMPARE(ctl.messages().size(), 2);
        QCOMPARE(ctl.messages().last().toMap().value("text").toString(), QStringLiteral("Чем помочь?"));
        QVERIFY(!ctl.reconnectPending()); // an open stream needs no timer
    }

    // Live arrivals go to the end in the order received, whatever their
    // time, one without a time too; the user's message goes to the end when
    // sent. A reconnect's history then adds nothing that is already shown.
    void liveArrivalsKeepTheirOrder()
    {
        SupportWorld w(m_dev.base());
        SupportController ctl;
        ctl.setRegistry(w.registry.get());
        // With one step, every pause before a reopening is 20 ms.
        ctl.setReconnectSteps({20ms});
        ctl.componentComplete();
        QTRY_VERIFY(ctl.live());
        const auto shownTexts = [&ctl] {
            QStringList out;
            for (const QVariant &m : ctl.messages())
                out << m.toMap().value("text").toString();
            return out;
        };
        QCOMPARE(w.supportSays(QStringLiteral("сейчас")), 1);
        QTRY_COMPARE(ctl.messages().size(), 1);
        // 86400000 ms is one day, so a sort by time would move this message to the front.
        QCOMPARE(w.supportSaysAt(QStringLiteral("вчера"), double(QDateTime::currentMSecsSinceEpoch() - 86400000)), 1);
        QTRY_COMPARE(ctl.messages().size(), 2);
        QCOMPARE(w.supportSaysAt(QStringLiteral("без времени"), QJsonValue()), 1);
        QTRY_COMPARE(ctl.messages().size(), 3);
        // A message sent with a null time is shown with ts 0, which a sort would also put first.
        QCOMPARE(ctl.shown().last().ts, 0);
        QCOMPARE(w.supportSays(QStringLiteral("сейчас")), 1); // the same words again are a new message
        QTRY_COMPARE(ctl.messages().size(), 4);
        ctl.send(QStringLiteral("мой ответ"));
        QTRY_COMPARE(ctl.messages().size(), 5);
        const QStringList order{"сейчас", "вчера", "без времени", "сейчас", "мой ответ"};
        QCOMPARE(shownTexts(), order);

        // The drop is seen by the signal: the stream may be open again
        // (20 ms later) before a poll of live() would look.
        bool wentDown = false;
        // The |= keeps the flag set once the stream has been down, even if a later signal reports
        // it live again.
        const auto watch = connect(&ctl, &SupportController::liveChanged, this, [&] { wentDown |= !ctl.live(); });
        QCOMPARE(w.closeStreams(), 1);
        QTRY_VERIFY(wentDown);
        // wentDown is destroyed before ctl, as locals go in reverse order, so a liveChanged
        // emitted during teardown would write to a dead variable if this were still connected.
        disconnect(watch);
        QTRY_VERIFY_WITH_TIMEOUT(ctl.live(), 5000);
        QCOMPARE(w.supportSays(QStringLiteral("после обрыва")), 1);
        QTRY_COMPARE(ctl.messages().size(), 6);
        // A duplicate would come late, and there is no condition to poll for its absence, hence a
        // fixed wait before the full order is compared.
        QTest::qWait(100); // the catch-up has come back too
        QCOMPARE(shownTexts(), order + QStringList{"после обрыва"});
    }

    // The attach button belongs to services that say they take photos.
    void photosOnlyWhereTheServiceTakesThem()
    {
        {
            SupportWorld w(m_dev.base());
            SupportController ctl;
            ctl.setRegistry(w.registry.get());
            ctl.componentComplete();
            QTRY_VERIFY(!ctl.loading());
            QVERIFY(ctl.photosAccepted());
        }
        // A history answer as the chat API gives it, without the field.
        SupportWorld w(m_dev.base());
        // A missing field counts as "no photos", so a service has to state its support before the
        // controller offers them.
        devFail(m_dev.base(), QJsonObject{{"path", "/api/support-chat/history"}, {"status", 200},
                                          {"body", QJsonObject{{"data", QJsonArray{}}}}});
        SupportController ctl;
        ctl.setRegistry(w.registry.get());
        ctl.componentComplete();
        QTRY_VERIFY(!ctl.loading());
        QVERIFY(!ctl.photosAccepted());
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("shot.png"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(tinyPng());
        // Closing flushes the bytes, so sendPhoto() finds a complete, valid PNG and nothing but
        // the service's missing support can stop it.
        f.close();
        ctl.sendPhoto(QUrl::fromLocalFile(path));
        // The controller itself ignores the photo, so hiding the button is not the one thing that
        // prevents an upload.
        QVERIFY(!ctl.sending());
        QTest::qWait(100);
        QCOMPARE(ctl.shown().size(), 0);
    }

    void sendingStates()
    {
        SupportWorld w(m_dev.base());
        SupportController ctl;
        ctl.setRegistry(w.registry.get());
        ctl.componentComplete();
        QTRY_VERIFY(ctl.live());
        QSignalSpy sent(&ctl, &SupportController::sent);
        QSignalSpy sending(&ctl, &SupportController::sendingChanged);

        // Blank text is dropped by the controller without a request and without a change of state.
        ctl.send(QStringLiteral("   \n "));
        QVERIFY(!ctl.sending());
        ctl.send(QStringLiteral("  Не подключается  "));
        // Checked without a poll: sending() has to be true as soon as send() returns, or the
        // second press below would get through.
        QVERIFY(ctl.sending());
        ctl.send(QStringLiteral("second press")); // ignored while the first is under way
        QTRY_COMPARE(sent.size(), 1);
        QVERIFY(!ctl.sending());
        // One change to true and one to false; neither the blank text nor the second press adds a
        // signal.
        QCOMPARE(sending.size(), 2);
        QCOMPARE(ctl.shown().size(), 1);
        // The text is trimmed at both ends before it is posted and shown.
        QCOMPARE(ctl.shown().first().text, QStringLiteral("Не подключается"));
        QCOMPARE(ctl.shown().first().from, QStringLiteral("user"));
        QTest::qWait(50);
        QCOMPARE(ctl.shown().size(), 1); // the second press never went out
        // The stored copy and the shown one are the same message: a new history adds nothing.
        QCOMPARE(await(w.service()->history()).size(), 1);

        // Rejected: the service's text above the composer, the text stays for another try.
        devFail(m_dev.base(), QJsonObject{{"path", "/api/support-chat/message"}, {"status", 429},
                                          {"error", "Слишком много сообщений. Подождите минуту."}});
        ctl.send(QStringLiteral("again"));
        QTRY_VERIFY(!ctl.sending());
        QCOMPARE(ctl.error(), QStringLiteral("Слишком много сообщений. Подождите минуту."));
        // sent stays at 1 after a refusal, so whatever clears the composer on that signal leaves
        // the text in place.
        QCOMPARE(sent.size(), 1);
        ctl.send(QStringLiteral("again"));
        QVERIFY(ctl.error().isEmpty()); // a new try clears it
        // The forced 429 was used up by the first try, so the same text now goes through.
        QTRY_COMPARE(sent.size(), 2);
    }

    void photos()
    {
        SupportWorld w(m_dev.base());
        w.signIn();
        SupportController ctl;
        ctl.setRegistry(w.registry.get());
        ctl.componentComplete();
        QTRY_VERIFY(ctl.live());
        QTemporaryDir dir;
        const QString bad = dir.filePath(QStringLiteral("notes.png"));
        QFile f(bad);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("just text");
        f.close();
        ctl.sendPhoto(QUrl::fromLocalFile(bad));
        // Read right after the call with no wait: the file is checked before sendPhoto() returns,
        // and a .png name does not help plain text.
        QCOMPARE(ctl.error(), QStringLiteral("Можно отправить только фото (PNG, JPEG, GIF или WebP)"));
        QVERIFY(!ctl.sending());
        // An address that is not a local file is not downloaded; it gets the same error as a
        // missing file.
        ctl.sendPhoto(QUrl(QStringLiteral("https://example.com/a.png"))); // only local files
        QCOMPARE(ctl.error(), QStringLiteral("Файл не найден"));

        const QString good = dir.filePath(QStringLiteral("shot.png"));
        QFile g(good);
        QVERIFY(g.open(QIODevice::WriteOnly));
        g.write(tinyPng());
        g.close();
        ctl.sendPhoto(QUrl::fromLocalFile(good));
        // An accepted photo clears the earlier error at once, before the upload has finished.
        QVERIFY(ctl.error().isEmpty());
        QVERIFY(ctl.sending());
        QTRY_VERIFY(!ctl.sending());
        QVERIFY2(ctl.error().isEmpty(), qPrintable(ctl.error()));
        QCOMPARE(ctl.shown().size(), 1);
        const SupportMessage sentPhoto = ctl.shown().first();
        QVERIFY(sentPhoto.isPhoto());
        QVERIFY(!sentPhoto.isAdmin());
        int status = 0;
        QNetworkAccessManager nam;
        // Fetched with a plain request that carries no session token, as an image loader would do
        // from the address alone.
        QNetworkReply *reply = nam.get(QNetworkRequest(QUrl(w.service()->fileUrl(*sentPhoto.fileId))));
        QTRY_VERIFY(reply->isFinished());
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        QCOMPARE(status, 200);
        // The stored photo comes back byte for byte, so it was not converted on the way.
        QCOMPARE(reply->readAll(), tinyPng());
        delete reply;
    }

    // The stream drops: live arrivals stop, it is reopened on the schedule,
    // and what support wrote meanwhile comes in once.
    void reconnectsAfterADrop()
    {
        SupportWorld w(m_dev.base());
        SupportController ctl;
        ctl.setRegistry(w.registry.get());
        ctl.setReconnectSteps({20ms, 40ms});
        ctl.componentComplete();
        QTRY_VERIFY(ctl.live());
        QCOMPARE(w.supportSays(QStringLiteral("до обрыва")), 1);
        QTRY_COMPARE(ctl.messages().size(), 1);

        // The service refuses the next two reopenings; the pauses grow, then it comes back.
        devFail(m_dev.base(), QJsonObject{{"path", "/api/support-chat/stream"}, {"status", 503}, {"count", 2}});
        // The refusals are armed before this line, since the first reopening comes 20 ms after the
        // drop and could otherwise succeed. Attempts follow after 20 ms, 40 ms and, with the last
        // step repeating, 40 ms more; the first two get 503 and the third opens. That leaves about
        // 100 ms in which polling can see the stream down.
        QCOMPARE(w.closeStreams(), 1);
        QTRY_VERIFY(!ctl.live());
        QVERIFY(ctl.reconnecting());
        // A count of 0 means no stream was open to receive it, so this message can arrive through
        // the catch-up history alone.
        QCOMPARE(w.supportSays(QStringLiteral("пока нет связи")), 0);
        QTRY_VERIFY_WITH_TIMEOUT(ctl.live(), 5000);
        QVERIFY(!ctl.reconnecting());
        QVERIFY(!ctl.reconnectPending());
        // Polled separately from live(), because the stream can be open before the history fetched
        // after it has returned.
        QTRY_COMPARE(ctl.messages().size(), 2);
        QCOMPARE(ctl.messages().last().toMap().value("text").toString(), QStringLiteral("пока нет связи"));
        QCOMPARE(w.supportSays(QStringLiteral("после")), 1);
        QTRY_COMPARE(ctl.messages().size(), 3);
        QTest::qWait(50);
        QCOMPARE(ctl.messages().size(), 3);
    }

    // The screen goes away: the stream closes, no timer is left, nothing arrives late.
    void stopsWithTheScreen()
    {
        SupportWorld w(m_dev.base());
        // Held by pointer so the test can destroy the controller at a chosen moment.
        auto ctl = std::make_unique<SupportController>();
        ctl->setRegistry(w.registry.get());
        ctl->setReconnectSteps({20ms});
        ctl->componentComplete();
        QTRY_VERIFY(ctl->live());
        ctl->send(QStringLiteral("уходя"));
        // The answer to the post comes back during the waits below, when its controller is gone;
        // touching it then could crash the test.
        ctl.reset(); // while the post is under way
        // The service may notice the closed stream a little later, so this is polled. Each poll
        // posts another message, until one is delivered to nobody.
        QTRY_COMPARE(w.supportSays(QStringLiteral("никому")), 0);
        QTest::qWait(50);

        // Gone before the history came back.
        auto early = std::make_unique<SupportController>();
        early->setRegistry(w.registry.get());
        early->componentComplete();
        early.reset();
        QTest::qWait(100);
        // No poll this time: after the wait, a count of 0 shows that the abandoned start did not
        // open a stream late.
        QCOMPARE(w.supportSays(QStringLiteral("тоже никому")), 0);
    }
};

// Runs with a core application and no window system, which is enough for the event loop and the
// network.
QTEST_GUILESS_MAIN(TestSupport)
#include "test_support.moc"
