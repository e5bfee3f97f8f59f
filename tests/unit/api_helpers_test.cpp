// Pure pieces of the backend client and the auth session: header folding, the
// device name, failure texts, body decoding, state copies and the user texts
// of failed sign-ins.

#include "registry_parts.h"

#include "core/api/api_client.h"
#include "core/api/http.h"
#include "core/platform/device_info.h"
#include "core/services/auth_service.h"
#include "core/utils/device_info_helper.h"

#include <QJsonArray>
#include <QtTest>

using namespace corvane;
using corvane::testing::FixedDeviceInfo;

namespace {

// Small functions are checked without a server, mostly from tables in which a row pairs one input
// with its expected result. Two builders make a user and a subscription from JSON for the test of
// state copies, where the e-mail and the plan name tell one object from another. A third helper
// turns a thrown exception into a value, which lets the sign-in texts be tested on failures that
// never came from a real request.
User user(const QString &email)
{
    return User::fromJson(QJsonObject{{"id", "u"}, {"email", email}, {"vlessUuid", "v"}});
}

// Only the plan name varies. The other fields are fixed, so a test can recognise a subscription by
// its plan alone.
Subscription subscription(const QString &plan)
{
    return Subscription::fromJson(
        QJsonObject{{"isActive", true}, {"endDate", "2030-01-01T00:00:00Z"}, {"planName", plan}, {"daysLeft", 3}});
}

// Runs the callable and returns what it threw, whatever the type, or null if it threw nothing. The
// returned pointer keeps the exception alive after the catch block has ended.
template<typename F>
std::exception_ptr capture(F &&raise)
{
    try {
        raise();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

} // namespace

class ApiHelpersTest : public QObject {
    Q_OBJECT
private slots:
    void sanitizeHeaderValue_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("ascii unchanged") << "Anna's PC-1 \"x\"" << "Anna's PC-1 \"x\"";
        // One question mark per letter: seven letters in, seven marks out.
        QTest::newRow("cyrillic") << "Ноутбук" << "???????";
        // Curly quotes and long dashes have plain counterparts and are replaced by them instead of
        // by question marks.
        QTest::newRow("typography") << "Anna’s — PC – ‘x’ “y”" << "Anna's - PC - 'x' \"y\"";
        // QString holds UTF-16, where this character is a surrogate pair, so it yields two
        // question marks.
        QTest::newRow("emoji is two units") << "PC 🚀" << "PC ??";
        // The limit is ASCII: a Latin-1 letter is replaced although it would fit into one byte.
        QTest::newRow("latin-1 letter") << "Café" << "Caf?";
        QTest::newRow("empty") << "" << "";
    }
    void sanitizeHeaderValue()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(ApiClient::_sanitizeHeaderValue(in), out);
    }

    void deviceName()
    {
        // The name is passed through only in the first case. With the flag set the fallback
        // appears although a name was given, and a name of nothing but spaces counts as none.
        QCOMPARE(DeviceInfoHelper::getDeviceName(FixedDeviceInfo(QStringLiteral("box"), false)), QStringLiteral("box"));
        QCOMPARE(DeviceInfoHelper::getDeviceName(FixedDeviceInfo(QStringLiteral("box"), true)),
                 QStringLiteral("Unknown Device"));
        QCOMPARE(DeviceInfoHelper::getDeviceName(FixedDeviceInfo(QStringLiteral("  "), false)),
                 QStringLiteral("Unknown Device"));
    }

    // The text names the kind, so that the network-like test of other screens
    // ("connection", "network", "socket", "timeout") sees what it should.
    void failureKinds_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("name");
        // Being worth a retry and looking like a network problem are separate: send and receive
        // timeouts are the first but not the second, while both connection kinds are both.
        QTest::addColumn<bool>("retriable");
        QTest::addColumn<bool>("networkLike");
        QTest::newRow("connection timeout") << int(HttpFailureKind::ConnectionTimeout) << "connection timeout" << true << true;
        QTest::newRow("send timeout") << int(HttpFailureKind::SendTimeout) << "send timeout" << true << false;
        QTest::newRow("receive timeout") << int(HttpFailureKind::ReceiveTimeout) << "receive timeout" << true << false;
        QTest::newRow("bad certificate") << int(HttpFailureKind::BadCertificate) << "bad certificate" << false << false;
        QTest::newRow("bad response") << int(HttpFailureKind::BadResponse) << "bad response" << false << false;
        QTest::newRow("cancelled") << int(HttpFailureKind::Cancelled) << "cancelled" << false << false;
        QTest::newRow("connection error") << int(HttpFailureKind::ConnectionError) << "connection error" << true << true;
        QTest::newRow("other") << int(HttpFailureKind::Other) << "other" << false << false;
    }
    void failureKinds()
    {
        QFETCH(int, kind);
        QFETCH(QString, name);
        QFETCH(bool, retriable);
        QFETCH(bool, networkLike);
        // The request line becomes part of the failure, so it must not itself contain one of the
        // words looked for below.
        const HttpFailure f(HttpFailureKind(kind), QStringLiteral("GET /servers"));
        QVERIFY2(f.text().contains(name), qPrintable(f.text()));
        QCOMPARE(f.isRetriable(), retriable);
        const QString lower = f.text().toLower();
        // The classification rests on the wording: "connection timeout" contains "connection" and
        // matches, "send timeout" has none of the three words and does not.
        QCOMPARE(lower.contains(QLatin1String("connection")) || lower.contains(QLatin1String("network"))
                     || lower.contains(QLatin1String("socket")),
                 networkLike);
        // what() must carry the same text in UTF-8, for handlers that know only std::exception.
        QCOMPARE(QString::fromUtf8(f.what()), f.text());
    }

    void errorCodeOfBody_data()
    {
        QTest::addColumn<QJsonValue>("body");
        // A null QString stands for "no code" and differs from an empty one, so the rows without a
        // code use QString() and not "".
        QTest::addColumn<QString>("code"); // null: none
        QTest::newRow("text") << QJsonValue(QJsonObject{{"error", "DEVICE_REMOVED"}}) << "DEVICE_REMOVED";
        // A numeric code is turned into its text.
        QTest::newRow("number") << QJsonValue(QJsonObject{{"error", 42}}) << "42";
        // An explicit JSON null is treated like a missing key and does not become an empty code.
        QTest::newRow("null error") << QJsonValue(QJsonObject{{"error", QJsonValue::Null}}) << QString();
        QTest::newRow("no error") << QJsonValue(QJsonObject{{"message", "x"}}) << QString();
        // A body that is not an object has no place for a code, and asking for one must still
        // work.
        QTest::newRow("list body") << QJsonValue(QJsonArray{1}) << QString();
        QTest::newRow("text body") << QJsonValue("oops") << QString();
    }
    void errorCodeOfBody()
    {
        QFETCH(QJsonValue, body);
        QFETCH(QString, code);
        const HttpFailure f(HttpFailureKind::BadResponse, QStringLiteral("x"), 400, body);
        QCOMPARE(f.errorCode().has_value(), !code.isNull());
        if (!code.isNull())
            QCOMPARE(*f.errorCode(), code);
    }

    void decodeBody_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QJsonValue>("value");
        QTest::newRow("object") << QByteArray(R"({"a":1})") << QJsonValue(QJsonObject{{"a", 1}});
        QTest::newRow("list") << QByteArray("[1,2]") << QJsonValue(QJsonArray{1, 2});
        QTest::newRow("bare text") << QByteArray(R"("hi")") << QJsonValue("hi");
        QTest::newRow("bare number") << QByteArray("7") << QJsonValue(7);
        // An empty body becomes JSON null, not an empty string.
        QTest::newRow("empty") << QByteArray("") << QJsonValue(QJsonValue::Null);
        // A body that is not JSON, such as an HTML error page, is kept as plain text instead of
        // being dropped or raising a failure.
        QTest::newRow("not json") << QByteArray("<html>") << QJsonValue("<html>");
        // The input starts with a valid number but goes on after it, so the whole of it is kept as
        // text and the result is not 1.
        QTest::newRow("two values") << QByteArray("1,2") << QJsonValue("1,2");
    }
    void decodeBody()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QJsonValue, value);
        QCOMPARE(decodeJsonBody(bytes), value);
    }

    void requestHeadersReplace()
    {
        HttpRequest r;
        // Header names compare without regard to case, so the second call replaces the first: one
        // entry is left, with the value "b". Reading and removing follow the same rule.
        r.setHeader("X-Device-Id", "a");
        r.setHeader("x-device-id", "b");
        QCOMPARE(r.headers.size(), 1);
        QCOMPARE(r.header("X-DEVICE-ID"), std::optional<QByteArray>("b"));
        r.removeHeader("X-Device-Id");
        QVERIFY(!r.header("X-Device-Id"));
    }

    void stateCopies()
    {
        const AuthState initial = AuthState::initial();
        // Before the session is known the state is loading. Signed out is a settled state, and
        // both have no user, so only isLoading tells them apart.
        QVERIFY(initial.isLoading());
        QVERIFY(!initial.isSignedIn());
        const AuthState out = AuthState::signedOut();
        QVERIFY(!out.isLoading() && !out.isSignedIn() && !out.error());

        // The argument is a struct filled by field name. Fields that are left out count as not
        // given, which copyWith treats differently from given ones.
        const AuthState in = out.copyWith({.user = user("a@b.c"), .subscription = subscription("Pro"), .error = "e"});
        QCOMPARE(in.user()->email, QStringLiteral("a@b.c"));
        QCOMPARE(in.error(), std::optional<QString>("e"));

        // Not given means kept, for user and subscription; error is never kept.
        const AuthState copy = in.copyWith({.isLoading = true});
        QVERIFY(copy.isSignedIn());
        QCOMPARE(copy.subscription()->planName, QStringLiteral("Pro"));
        QVERIFY(copy.isLoading());
        // The error "e" was set in the source and not mentioned in the call, yet it is gone: an
        // error lasts for one state unless it is passed on again.
        QVERIFY(!copy.error());
        QCOMPARE(in.copyWith().isLoading(), in.isLoading());

        // Replacing the user leaves the subscription alone, so a caller who changes accounts has
        // to pass both.
        const AuthState replaced = copy.copyWith({.user = user("x@y.z")});
        QCOMPARE(replaced.user()->email, QStringLiteral("x@y.z"));
        QCOMPARE(replaced.subscription()->planName, QStringLiteral("Pro"));
        QCOMPARE(copy.user()->email, QStringLiteral("a@b.c")); // the source is unchanged
    }

    void parseError_data()
    {
        // An index into the failures array of parseError(). Both lists must keep the same order,
        // so a new row here needs its failure at the same position there.
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("text");
        const QString generic = QStringLiteral("Произошла ошибка. Попробуйте снова.");
        // The rows fill %1 with the number that the parser is expected to find.
        const QString limit = QStringLiteral(
            "Достигнут лимит устройств (%1). Войдите на другом устройстве и удалите лишние в разделе \"Устройства\".");
        QTest::newRow("not http") << 0 << generic;
        QTest::newRow("limit with number") << 1 << limit.arg(3);
        // With no number after the code the text falls back to 5.
        QTest::newRow("limit without number") << 2 << limit.arg(5);
        // The number is taken after the last colon, so "DEVICE_LIMIT_REACHED:x:7" gives 7 and the
        // "x" is ignored.
        QTest::newRow("limit, last colon") << 3 << limit.arg(7);
        QTest::newRow("removed") << 4 << QStringLiteral("Это устройство было удалено. Войдите снова.");
        // An error that is not one of the known codes is taken as a finished message and shown
        // word for word.
        QTest::newRow("backend text") << 5 << QStringLiteral("Промокод не найден");
        QTest::newRow("connection error") << 6 << QStringLiteral("Нет соединения с сервером");
        QTest::newRow("connection timeout") << 7 << QStringLiteral("Нет соединения с сервером");
        // Unlike the two connection kinds, a receive timeout gets the general text and not the one
        // about a lost connection.
        QTest::newRow("receive timeout") << 8 << generic;
        // Status 500 with a null body holds no message to show, so the general text is used.
        QTest::newRow("status without error") << 9 << generic;
        QTest::newRow("type failure") << 10 << generic;
    }
    void parseError()
    {
        QFETCH(int, row);
        QFETCH(QString, text);
        // Builds a 403 answer whose body has the given value under "error", the same shape that
        // errorCodeOfBody() reads.
        auto bad = [](QJsonValue error) {
            return HttpFailure(HttpFailureKind::BadResponse, QStringLiteral("x"), 403, QJsonObject{{"error", error}});
        };
        // All the failures are built for each row, and only the one at the row's index is used.
        // They are caught as exception_ptr because the parser takes any kind of exception, not
        // just HTTP failures.
        const std::exception_ptr failures[] = {
            capture([] { throw PlainFailure(QStringLiteral("x")); }),
            capture([&] { throw bad("DEVICE_LIMIT_REACHED:3"); }),
            capture([&] { throw bad("DEVICE_LIMIT_REACHED"); }),
            capture([&] { throw bad("DEVICE_LIMIT_REACHED:x:7"); }),
            capture([&] { throw bad("DEVICE_REMOVED"); }),
            capture([&] { throw bad("Промокод не найден"); }),
            capture([] { throw HttpFailure(HttpFailureKind::ConnectionError, QStringLiteral("refused")); }),
            capture([] { throw HttpFailure(HttpFailureKind::ConnectionTimeout, QStringLiteral("slow")); }),
            capture([] { throw HttpFailure(HttpFailureKind::ReceiveTimeout, QStringLiteral("slow")); }),
            capture([] { throw HttpFailure(HttpFailureKind::BadResponse, QStringLiteral("x"), 500, QJsonValue()); }),
            capture([] { throw TypeFailure(QStringLiteral("user")); }),
        };
        QCOMPARE(AuthNotifier::_parseError(failures[row]), text);
    }
};

QTEST_GUILESS_MAIN(ApiHelpersTest)
#include "api_helpers_test.moc"
