/*
 * Feeds JSON literals to the model readers and plain text to the date and plan name helpers, then
 * compares the results with fixed values. Good records check which fields may be absent or null
 * and what they become; bad ones must end in a TypeFailure. Table-driven tests come in pairs:
 * QtTest runs the slot with the _data suffix first, then calls the slot of the same name once for
 * each row. The tests share no state, so each can run alone or in another order.
 */
#include "core/models/models.h"
#include "core/platform/failure.h"
#include "core/utils/plan_name.h"

#include <QJsonDocument>
#include <QtTest>

using namespace corvane;

namespace {
// Text that does not parse gives an empty object, not an error. A typo in a literal therefore
// shows up as a missing field in the reader under test.
QJsonObject obj(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}
} // namespace

class ModelsTest : public QObject {
    Q_OBJECT
private slots:
    void userReading()
    {
        // The unknown key "extra" must be ignored, so the backend can add fields without breaking
        // the reader. The optional fields left out here come back as empty text and false.
        // QCOMPARE treats a null and an empty QString as equal, so either would pass.
        const User u = User::fromJson(obj(R"({"id":"u1","email":"a@b.c","vlessUuid":"x","extra":1})"));
        QCOMPARE(u.id, QStringLiteral("u1"));
        QCOMPARE(u.name, QString());
        QCOMPARE(u.telegramId, QString());
        QCOMPARE(u.emailVerified, false);
        // An explicit null for "name" has to be accepted just like a missing one. The badRecords
        // rows hold the other side: null is refused for the required "email".
        const User v = User::fromJson(obj(R"({"id":"u1","email":"a@b.c","vlessUuid":"x","name":null,"telegramId":"42","emailVerified":true})"));
        QCOMPARE(v.telegramId, QStringLiteral("42"));
        QVERIFY(v.emailVerified);
    }

    void displayEmail()
    {
        User u;
        // An address that ends in the given suffix is hidden and gives empty text; one from
        // another domain is shown unchanged.
        u.email = QStringLiteral("123@tg.example");
        QCOMPARE(u.displayEmail(QStringLiteral("@tg.example")), QString());
        u.email = QStringLiteral("me@mail.example");
        QCOMPARE(u.displayEmail(QStringLiteral("@tg.example")), QStringLiteral("me@mail.example"));
    }

    // Apart from its one fault, each record is complete and well typed, so a row can fail only for
    // the reason in its name. Keep that when a model gains a required field: add the field to
    // these rows too, or they will pass for the wrong reason.
    void badRecords_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("json");
        QTest::newRow("user missing id") << "user" << R"({"email":"a","vlessUuid":"x"})";
        QTest::newRow("user null email") << "user" << R"({"id":"1","email":null,"vlessUuid":"x"})";
        QTest::newRow("user numeric id") << "user" << R"({"id":1,"email":"a","vlessUuid":"x"})";
        // Optional does not mean lenient: "name" may be absent or null, but a number in its place
        // is refused rather than turned into text or dropped.
        QTest::newRow("user name wrong type") << "user" << R"({"id":"1","email":"a","vlessUuid":"x","name":5})";
        QTest::newRow("user emailVerified text") << "user" << R"({"id":"1","email":"a","vlessUuid":"x","emailVerified":"yes"})";
        QTest::newRow("sub missing isActive") << "sub" << R"({"endDate":"2025-01-01T00:00:00Z","planName":"P","daysLeft":1})";
        QTest::newRow("sub bad date") << "sub" << R"({"isActive":true,"endDate":"tomorrow","planName":"P","daysLeft":1})";
        // The date here is valid, since a date without a time is accepted, which leaves the
        // fraction as the only fault. 1.5 must not be rounded or cut to 1.
        QTest::newRow("sub daysLeft fraction") << "sub" << R"({"isActive":true,"endDate":"2025-01-01","planName":"P","daysLeft":1.5})";
        QTest::newRow("sub daysLeft text") << "sub" << R"({"isActive":true,"endDate":"2025-01-01","planName":"P","daysLeft":"3"})";
        QTest::newRow("server missing city") << "server" << R"({"id":"s","name":"n","country":"c","countryCode":"DE"})";
        QTest::newRow("server port text") << "server" << R"({"id":"s","name":"n","country":"c","countryCode":"DE","city":"x","port":"443"})";
        QTest::newRow("server pingMs text") << "server" << R"({"id":"s","name":"n","country":"c","countryCode":"DE","city":"x","pingMs":"5"})";
        QTest::newRow("server isReachable number") << "server" << R"({"id":"s","name":"n","country":"c","countryCode":"DE","city":"x","isReachable":1})";
        // Numbers out of range are refused before any conversion.
        const QByteArray sub = R"({"isActive":true,"endDate":"2025-01-01","planName":"P","daysLeft":)";
        // Ends in a comma so that one more field can be appended, while the "sub" prefix stops
        // right where the daysLeft value belongs.
        const QByteArray server = R"({"id":"s","name":"n","country":"c","countryCode":"DE","city":"x",)";
        // 2147483648 and -2147483649 lie one step outside the 32-bit range, 9223372036854775808 is
        // one past the signed 64-bit maximum, and 1e300 is a finite double far beyond both. Each
        // is tried in four fields, giving 20 rows.
        for (const char *n : {"1e300", "-1e300", "9223372036854775808", "2147483648", "-2147483649"}) {
            QTest::addRow("sub daysLeft %s", n) << "sub" << QString::fromLatin1(sub + n + "}");
            // The "1," completes daysLeft with a valid value first, so that devicesLimit alone is
            // out of range: ..."daysLeft":1,"devicesLimit":2147483648}.
            QTest::addRow("sub devicesLimit %s", n) << "sub" << QString::fromLatin1(sub + "1,\"devicesLimit\":" + n + "}");
            QTest::addRow("server port %s", n) << "server" << QString::fromLatin1(server + "\"port\":" + n + "}");
            QTest::addRow("server pingMs %s", n) << "server" << QString::fromLatin1(server + "\"pingMs\":" + n + "}");
        }
        // The shape matches a date and time, but month 13 and day 45 do not exist, so a check of
        // the pattern alone would not be enough.
        QTest::newRow("device bad lastSeen") << "device" << R"({"id":"d","name":"n","platform":"windows","lastSeen":"2024-13-45T00:00:00Z"})";
        QTest::newRow("device missing lastSeen") << "device" << R"({"id":"d","name":"n","platform":"windows"})";
    }

    void badRecords()
    {
        QFETCH(QString, kind);
        QFETCH(QString, json);
        const QJsonObject o = QJsonDocument::fromJson(json.toUtf8()).object();
        bool threw = false;
        try {
            // The kind column selects the reader, and whatever is not named here goes to Device. A
            // row of a new kind needs its own branch.
            if (kind == "user")
                User::fromJson(o);
            else if (kind == "sub")
                Subscription::fromJson(o);
            else if (kind == "server")
                Server::fromJson(o);
            else
                Device::fromJson(o);
        } catch (const TypeFailure &f) {
            // Only TypeFailure is caught. An exception of another type leaves the slot and fails
            // the test, so the rows also fix the type callers can rely on. The flag is needed
            // because a reader that returns normally would otherwise go unnoticed.
            threw = true;
            QVERIFY(f.text().startsWith(QStringLiteral("TypeError: ")));
        }
        QVERIFY(threw);
    }

    void subscriptionDefaults()
    {
        const Subscription s = Subscription::fromJson(
            obj(R"({"isActive":true,"endDate":"2025-03-01T12:00:00+03:00","planName":"Премиум","daysLeft":30})"));
        // 5 is what a missing devicesLimit becomes; the second record shows that null gives the
        // same.
        QCOMPARE(s.devicesLimit, 5);
        QCOMPARE(s.daysLeft, 30);
        // 12:00 at +03:00 is 09:00 UTC. Converting first makes the check independent of the zone
        // the reader keeps in the value.
        QCOMPARE(s.endDate.toUTC(), QDateTime(QDate(2025, 3, 1), QTime(9, 0), Qt::UTC));
        const Subscription t = Subscription::fromJson(
            obj(R"({"isActive":false,"endDate":"2025-03-01","planName":"P","daysLeft":0,"devicesLimit":null})"));
        QCOMPARE(t.devicesLimit, 5);
    }

    void isoDates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("expected");
        // Most rows spell this one instant in different ways; the others are offset from it or
        // built from the same date.
        const QDateTime utc(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC);
        QTest::newRow("Z") << "2024-05-06T07:08:09Z" << utc;
        QTest::newRow("offset") << "2024-05-06T10:08:09+03:00" << utc;
        QTest::newRow("offset no colon") << "2024-05-06T10:08:09+0300" << utc;
        // Digits past the millisecond are cut off: .123456 counts as 123 ms.
        QTest::newRow("micros") << "2024-05-06T07:08:09.123456Z" << utc.addMSecs(123);
        // Text without a zone means local time. The expected value is built in local time as well,
        // so the row holds on a machine in any zone.
        QTest::newRow("local") << "2024-05-06T07:08:09" << QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9));
        QTest::newRow("date only") << "2024-05-06" << QDateTime(QDate(2024, 5, 6), QTime(0, 0));
        QTest::newRow("space") << "2024-05-06 07:08:09Z" << utc;
        QTest::newRow("comma fraction") << "2024-05-06T07:08:09,5Z" << utc.addMSecs(500);
        // Missing seconds count as zero, hence 07:08:00, nine seconds before the reference.
        QTest::newRow("no seconds") << "2024-05-06T07:08Z" << utc.addSecs(-9);
        QTest::newRow("hours offset") << "2024-05-06T10:08:09+03" << utc;
        QTest::newRow("date and zone") << "2024-05-06Z" << QDateTime(QDate(2024, 5, 6), QTime(0, 0), Qt::UTC);
        QTest::newRow("space before zone") << " 2024-05-06T07:08:09 Z " << utc;
    }

    void isoDatesRejected_data()
    {
        QTest::addColumn<QString>("text");
        // The inputs stop halfway through a part, lack a digit, carry extra characters or name an
        // impossible date or hour. The last one has full-width digits, which Unicode classes as
        // digits but the parser must refuse. Each text doubles as its row's name.
        for (const char *bad : {"", "2024-5-06", "2024-05-06T", "2024-05-06T07", "2024-05-06T07:08:", "2024-05-06T07:08:09.",
                                "2024-05-06T07:08:09.Z", "2024-05-06T07:08:09+03:", "2024-05-06T07:08:09+3",
                                "2024-05-06T07:08:09Zx", "x2024-05-06", "2024-13-01", "2024-05-06T25:00:00Z",
                                "２０２４-05-06"})
            QTest::newRow(bad) << QString::fromUtf8(bad);
    }

    void isoDatesRejected()
    {
        QFETCH(QString, text);
        QVERIFY_THROWS_EXCEPTION(TypeFailure, parseIsoDateTime(text));
    }

    void isoDates()
    {
        QFETCH(QString, text);
        QFETCH(QDateTime, expected);
        // Comparing milliseconds since the epoch checks the instant alone, whatever zone each side
        // is expressed in.
        QCOMPARE(parseIsoDateTime(text).toMSecsSinceEpoch(), expected.toMSecsSinceEpoch());
    }

    void serverDerived()
    {
        Server s = Server::fromJson(obj(
            R"({"id":"s","name":"n","country":"Германия","countryCode":"de","city":"x","isReachable":false,"protocol":"hysteria2","iconKey":"youtube","port":443})"));
        QCOMPARE(s.port.value(), 443);
        QVERIFY(s.isYouTube());
        QVERIFY(s.isHysteria2());
        // The flag is a pair of regional indicator symbols, one for each letter of the code.
        // Lower-case "de" and upper-case "DE" must give the same pair, and an empty code gives no
        // flag.
        QCOMPARE(s.flagEmoji(), QStringLiteral("🇩🇪"));
        s.countryCode = QStringLiteral("DE");
        QCOMPARE(s.flagEmoji(), QStringLiteral("🇩🇪"));
        s.countryCode.clear();
        QCOMPARE(s.flagEmoji(), QString());
        // Unlike the country code, the icon key is matched with regard to case: "youtube" counts,
        // "YouTube" does not.
        s.iconKey = QStringLiteral("YouTube");
        s.protocol = QStringLiteral("vless");
        QVERIFY(!s.isYouTube());
        QVERIFY(!s.isHysteria2());
        // Round trip for the stored last server.
        const Server back = Server::fromJson(s.toJson());
        QCOMPARE(back.id, s.id);
        QCOMPARE(back.port, s.port);
    }

    void deviceWithoutDeviceId()
    {
        const Device d = Device::fromJson(obj(R"({"id":"d","name":"PC","platform":"windows","lastSeen":"2024-01-01T00:00:00Z"})"));
        QCOMPARE(d.deviceId, QString());
    }

    void planNames_data()
    {
        // QVariant rather than QString, because an invalid QVariant can stand for an absent name,
        // which is distinct from an empty one.
        QTest::addColumn<QVariant>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("days") << QVariant(QStringLiteral("Премиум (30 дней)")) << "Премиум";
        QTest::newRow("trailing number") << QVariant(QStringLiteral("Pro 12")) << "Pro";
        // A trailing number goes only when white space separates it from the name; the bracketed
        // days need no such gap, as "days glued" shows.
        QTest::newRow("glued number") << QVariant(QStringLiteral("Pro12")) << "Pro12";
        // When nothing would remain in front of it, the number or the days part is kept. The
        // fallback name is for absent or blank input.
        QTest::newRow("only number") << QVariant(QStringLiteral("30")) << "30";
        QTest::newRow("only days") << QVariant(QStringLiteral("(7 дней)")) << "(7 дней)";
        QTest::newRow("one day") << QVariant(QStringLiteral("Базовый (1 день)")) << "Базовый";
        QTest::newRow("two days") << QVariant(QStringLiteral("Старт (2 дня)")) << "Старт";
        QTest::newRow("spaces") << QVariant(QStringLiteral("   ")) << "Corvane";
        QTest::newRow("absent") << QVariant() << "Corvane";
        QTest::newRow("trimmed") << QVariant(QStringLiteral("  Free Trial  ")) << "Free Trial";
        // Unicode white space counts like a plain space: no-break, narrow no-break, ideographic, line separator.
        QTest::newRow("no-break space before number") << QVariant(QStringLiteral("Pro\u00a012")) << "Pro";
        QTest::newRow("narrow no-break in days") << QVariant(QStringLiteral("Премиум\u202f(30\u00a0дней)")) << "Премиум";
        // The trailing ideographic space must not hide the number from the end of the text; both
        // it and the one before 12 are dropped.
        QTest::newRow("ideographic space") << QVariant(QStringLiteral("Pro\u300012\u3000")) << "Pro";
        QTest::newRow("line separator") << QVariant(QStringLiteral("Pro\u202812")) << "Pro";
        QTest::newRow("only no-break spaces") << QVariant(QStringLiteral("\u00a0\u2007")) << "Corvane";
        QTest::newRow("zero-width space is no space") << QVariant(QStringLiteral("Pro\u200b12")) << "Pro\u200b12";
        // The order matters: removing "(30 дней)" leaves "Премиум 2", and only then is the 2 at
        // the end and removable.
        QTest::newRow("days then number") << QVariant(QStringLiteral("Премиум 2 (30 дней)")) << "Премиум";
        QTest::newRow("days glued") << QVariant(QStringLiteral("Премиум(30дней)")) << "Премиум";
        QTest::newRow("two counts in the days") << QVariant(QStringLiteral("Премиум (3 30 дней)")) << "Премиум (3 30 дней)";
        QTest::newRow("days not last") << QVariant(QStringLiteral("Премиум (30 дней) плюс")) << "Премиум (30 дней) плюс";
        QTest::newRow("other word") << QVariant(QStringLiteral("Премиум (30 недель)")) << "Премиум (30 недель)";
    }

    void planNames()
    {
        QFETCH(QVariant, input);
        QFETCH(QString, expected);
        // Keeps absent apart from blank on the way in, although both end as the fallback name.
        const std::optional<QString> name = input.isValid() ? std::optional<QString>(input.toString()) : std::nullopt;
        QCOMPARE(shortPlanName(name), expected);
    }
};

QTEST_GUILESS_MAIN(ModelsTest)
#include "test_models.moc"
