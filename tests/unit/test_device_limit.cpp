// The device-limit dialog's controller: dates and platform marks, the preview
// list from the development service, and removals (one at a time or several
// at once) against a scripted backend.

#include "test_login_fixture.h"
#include "http_peer.h"

#include "features/auth/widgets/device_limit_dialog_controller.h"

#include <QtTest>

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

// Drives DeviceLimitController directly, with no dialog on screen, and checks the rows, error text
// and signals it offers to one. The tests talk either to the development service held in dev,
// which they share and which is told to reset before each of them, or to an HttpPeer of their own
// whose replies are queued before the call that consumes them. A test builds the client, then the
// dialog with its e-mail and code, and then awaits _loadDevices itself; removals start inside
// deleteDevice and are followed through the deleteDevice flags and the deviceRemoved signal.
class DeviceLimitTest : public QObject {
    Q_OBJECT

    DevServer dev;

    // Sends nothing: the caller starts the load. The dialog gets a bare pointer to the client's
    // registry, so the client has to outlive it; the tests declare the client first, and reverse
    // destruction order does the rest.
    std::unique_ptr<DeviceLimitController> dialogFor(SignInClient &client, const QString &email, const QString &code)
    {
        auto d = std::make_unique<DeviceLimitController>();
        d->setRegistry(client.registry.get());
        d->setEmail(email);
        d->setCode(code);
        return d;
    }

private slots:
    void initTestCase() { QVERIFY2(dev.start(), "the development service did not start"); }
    // Qt Test calls this before each test function and each data row, so codes and scripted delays
    // are meant to end with the test that set them up.
    void init() { devRequest(dev.base(), "POST", QStringLiteral("/dev/reset")); }

    void formatDate_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QString>("shown");
        QTest::newRow("utc") << QJsonValue("2026-03-05T09:07:00Z") << "UTC" << "05.03 09:07";
        // Three hours are added for the zone: 09:07 UTC is shown as 12:07.
        QTest::newRow("to local time") << QJsonValue("2026-03-05T09:07:00Z") << "UTC+03:00" << "05.03 12:07";
        // The offset written in the text counts: 23:30 at +02:00 is 21:30 UTC, still on the 31st.
        QTest::newRow("offset in the text") << QJsonValue("2026-12-31T23:30:00+02:00") << "UTC" << "31.12 21:30";
        QTest::newRow("milliseconds") << QJsonValue("2026-01-02T03:04:05.678Z") << "UTC" << "02.01 03:04";
        // Undefined is what a QJsonObject lookup gives for an absent key, while the default
        // QJsonValue in the next row is a JSON null. Both must give an empty text.
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << "UTC" << "";
        QTest::newRow("null") << QJsonValue() << "UTC" << "";
        QTest::newRow("garbage") << QJsonValue("yesterday") << "UTC" << "";
        // A bare number is not taken for a count of seconds since the epoch.
        QTest::newRow("a number") << QJsonValue(1234) << "UTC" << "";
    }
    void formatDate()
    {
        QFETCH(QJsonValue, value);
        QFETCH(QString, zone);
        QFETCH(QString, shown);
        // The zone is passed in, so the expected texts do not depend on the time zone of the
        // machine running the test.
        QCOMPARE(DeviceLimitController::_formatDate(value, QTimeZone(zone.toLatin1())), shown);
    }

    void platformMarks()
    {
        QCOMPARE(DeviceLimitController::platformMark(QJsonValue("android")), QStringLiteral("📱"));
        QCOMPARE(DeviceLimitController::platformMark(QJsonValue("ios")), QStringLiteral("🍎"));
        QCOMPARE(DeviceLimitController::platformMark(QJsonValue("windows")), QStringLiteral("💻"));
        // An unknown platform and a null one share the fallback mark, so a row has a mark whatever
        // the backend sends.
        QCOMPARE(DeviceLimitController::platformMark(QJsonValue("tv")), QStringLiteral("📟"));
        QCOMPARE(DeviceLimitController::platformMark(QJsonValue()), QStringLiteral("📟"));
    }

    // The full account's devices, listed with the code of a refused sign-in.
    void listsTheAccountsDevices()
    {
        SignInClient client(dev.apiBase());
        const QString email = QStringLiteral("full@corvane.example");
        // Requested first, so that latestCode has a code to read for this address.
        devRequest(dev.base(), "POST", QStringLiteral("/api/auth/send-code"), QJsonObject{{"email", email}});
        auto dialog = dialogFor(client, email, latestCode(dev.base(), email));
        // Loading is already true before any request has started, so a dialog that has just opened
        // shows neither an empty list nor an error.
        QVERIFY(dialog->loading());
        await(dialog->_loadDevices());
        QVERIFY(!dialog->loading());
        QVERIFY(dialog->error().isEmpty());
        QCOMPARE(dialog->rows().size(), 2);
        for (const QVariant &row : dialog->rows()) {
            const QVariantMap r = row.toMap();
            QVERIFY(!r.value("id").toString().isEmpty());
            QVERIFY(!r.value("name").toString().isEmpty());
            QVERIFY(!r.value("deleting").toBool());
        }
    }

    void wrongCodeCannotLoad()
    {
        SignInClient client(dev.apiBase());
        auto dialog = dialogFor(client, QStringLiteral("full@corvane.example"), QStringLiteral("000000"));
        // The refusal does not come out of the awaited task as a failure to handle here; it ends
        // as a fixed text, with loading cleared.
        await(dialog->_loadDevices());
        QCOMPARE(dialog->error(), QStringLiteral("Не удалось загрузить устройства"));
        QVERIFY(!dialog->loading());
        QVERIFY(dialog->rows().isEmpty());
    }

    // Rows without a name, platform or date; an empty list; anything that is
    // not a device object is left out.
    void rowsOfSparseDevices()
    {
        HttpPeer peer;
        QVERIFY(peer.listen());
        SignInClient client(peer.apiBase());
        // Three entries give two rows: the number 7 becomes the id "7", the unreadable date
        // becomes an empty text, and the bare 3 is dropped.
        peer.enqueue(HttpPeer::Reply::answer(200, R"({"data":{"devices":[{"id":7},{"id":"x","name":"Mac","platform":"ios","lastSeen":"bad"},3]}})"));
        // An answer without a "devices" key counts as an empty list, not as an error.
        peer.enqueue(HttpPeer::Reply::answer(200, R"({"data":{}})"));
        auto dialog = dialogFor(client, QStringLiteral("a@b.cd"), QStringLiteral("123456"));
        await(dialog->_loadDevices());
        const QVariantList rows = dialog->rows();
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0].toMap().value("id").toString(), QStringLiteral("7"));
        QCOMPARE(rows[0].toMap().value("name").toString(), QStringLiteral("Устройство"));
        QCOMPARE(rows[0].toMap().value("mark").toString(), QStringLiteral("📟"));
        QCOMPARE(rows[0].toMap().value("date").toString(), QString());
        QCOMPARE(rows[1].toMap().value("mark").toString(), QStringLiteral("🍎"));
        QCOMPARE(rows[1].toMap().value("date").toString(), QString());
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(peer.seen.value(0).json(), (QJsonObject{{"email", "a@b.cd"}, {"code", "123456"}}));

        // The second load replaces the two rows of the first; it does not add to them.
        await(dialog->_loadDevices());
        QVERIFY(dialog->rows().isEmpty());
        QVERIFY(dialog->error().isEmpty());
    }

    // Two removals at once: each row has its own spinner, each success tells
    // the owner once; a failed one puts its bin back and says nothing.
    void removalsRunSideBySide()
    {
        HttpPeer peer;
        QVERIFY(peer.listen());
        SignInClient client(peer.apiBase());
        client.api()->setReceiveTimeout(20000ms);
        peer.enqueue(HttpPeer::Reply::answer(
            200, R"({"data":{"devices":[{"id":"a","name":"A"},{"id":"b","name":"B"},{"id":"c","name":"C"}]}})"));
        auto dialog = dialogFor(client, QStringLiteral("a@b.cd"), QStringLiteral("123456"));
        QSignalSpy removed(dialog.get(), &DeviceLimitController::deviceRemoved);
        await(dialog->_loadDevices());

        // Two replies for three calls below: a second request for "a" would use up the reply meant
        // for "b".
        peer.enqueue(HttpPeer::Reply::answer(200, R"({"data":{"removed":true}})"));
        peer.enqueue(HttpPeer::Reply::answer(200, R"({"data":{"removed":true}})"));
        dialog->deleteDevice(QStringLiteral("a"));
        dialog->deleteDevice(QStringLiteral("a")); // its spinner shows: no second request
        dialog->deleteDevice(QStringLiteral("b"));
        // No event loop has run since the calls, so the flags must have been set inside
        // deleteDevice itself. That is also what lets the repeated call for "a" be recognised.
        QVERIFY(dialog->isDeleting(QStringLiteral("a")) && dialog->isDeleting(QStringLiteral("b")));
        QVERIFY(waitUntil([&] { return removed.size() == 2; }));
        QVERIFY(!dialog->isDeleting("a") && !dialog->isDeleting("b"));

        peer.enqueue(HttpPeer::Reply::answer(404, R"({"error":"Устройство не найдено"})"));
        dialog->deleteDevice(QStringLiteral("c"));
        // A failure emits no signal to wait for, so the end of the spinner is the sign that the
        // 404 has been handled.
        QVERIFY(waitUntil([&] { return !dialog->isDeleting("c"); }));
        QCOMPARE(removed.size(), 2);
        // One list request and three removals; a repeated request for "a" would make it five.
        QCOMPARE(peer.seen.size(), 4);
        QStringList left;
        for (const QVariant &r : dialog->rows())
            left << r.toMap().value("name").toString();
        QCOMPARE(left, QStringList{QStringLiteral("C")});
        QVERIFY(dialog->error().isEmpty());
        // Index 3 is the last removal, after the list at 0 and the first two removals at 1 and 2.
        // Its body repeats the e-mail and code beside the device id.
        const HttpPeer::Seen del = peer.seen.value(3);
        QCOMPARE(del.method, QByteArray("DELETE"));
        QCOMPARE(del.json(), (QJsonObject{{"email", "a@b.cd"}, {"code", "123456"}, {"deviceId", "c"}}));
    }

    // A dialog closed while its request runs drops the late answer. The
    // dialog lives in memory the test owns and marks once it is gone, so a
    // late answer written into it shows (or crashes) instead of passing unseen.
    void closedDialogDropsLateAnswers()
    {
        SignInClient client(dev.apiBase());
        const QString email = QStringLiteral("full@corvane.example");
        devRequest(dev.base(), "POST", QStringLiteral("/api/auth/send-code"), QJsonObject{{"email", email}});
        // The delay keeps the answer from arriving before the dialog is destroyed below.
        devFail(dev.base(), {{"path", "/api/auth/devices-preview"}, {"delayMs", 200}});
        // A plain byte array promises no alignment for the object, hence the alignas.
        alignas(DeviceLimitController) std::array<std::byte, sizeof(DeviceLimitController)> memory;
        auto *dialog = new (memory.data()) DeviceLimitController();
        dialog->setRegistry(client.registry.get());
        dialog->setEmail(email);
        dialog->setCode(latestCode(dev.base(), email));
        // A QCoro task starts running when it is called, so the load has begun by the time this
        // returns. The task is kept here, outside the dialog, and can still be awaited after the
        // dialog is gone.
        QCoro::Task<> load = dialog->_loadDevices();
        // Ends the object but leaves its storage with the test; a delete would hand the memory
        // back, and reading it afterwards would not be allowed.
        dialog->~DeviceLimitController();
        std::fill(memory.begin(), memory.end(), std::byte{0xA5});
        await(std::move(load)); // the answer, a list of two devices, comes 200 ms later
        // A single byte changed by the late answer is enough to fail.
        QVERIFY(std::all_of(memory.begin(), memory.end(), [](std::byte b) { return b == std::byte{0xA5}; }));
        // Shows that the request did go out; without it the test could pass with no answer to
        // drop.
        QCOMPARE(client.sentTo(QStringLiteral("/auth/devices-preview")), 1);
    }
};

// No window is involved, so the event loop of a QCoreApplication is enough.
QTEST_GUILESS_MAIN(DeviceLimitTest)
#include "test_device_limit.moc"
