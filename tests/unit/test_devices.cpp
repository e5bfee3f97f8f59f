// The devices screen's rules and controllers against a loopback backend:
// last-seen texts, the limit line, the views of the list, the reloads,
// removing another device or this one, the add-device button and the
// invitation sheet's states.

#include "test_devices_world.h"

#include "core/services/vpn_service.h"

#include <QSignalSpy>
#include <QtTest>

using namespace corvane;
using namespace corvane::testing;

namespace {

// Checks the devices screen from its formatting functions up to DevicesController and
// ShareSheetController, which run against a DevicesWorld holding the loopback backend, the clock,
// the tunnel channel and the registry. A controller test makes its own world and signs in before
// it opens a controller. Answers arrive through the event loop, so the QTRY macros wait for a
// state, while a plain compare right after a call states what must hold at once. Tests steer later
// answers by changing w.api between steps and read its request counts to learn what was really
// sent.
QStringList names(const DevicesController &c)
{
    QStringList out;
    for (const QVariant &v : c.devices())
        out << v.toMap().value(QStringLiteral("name")).toString();
    return out;
}

// Looks at the method name alone; arguments, order and repeats do not matter. Calls recorded
// earlier in the same world count too.
bool hasCall(const FakeChannel &channel, const QString &method)
{
    for (const auto &call : channel.calls)
        if (call.method == method)
            return true;
    return false;
}

} // namespace

// Has no fields and no init, so nothing is carried from one test or data row to the next and each
// can be run by itself.
class TestDevices : public QObject {
    Q_OBJECT

private slots:
    void lastSeenText_data()
    {
        QTest::addColumn<QDateTime>("lastSeen");
        QTest::addColumn<QString>("text");
        // The same fixed moment is passed to formatLastSeen below, so the ages are exact and the
        // real clock plays no part.
        const QDateTime now = DevicesWorld::start();
        QTest::newRow("59 s") << now.addSecs(-59) << "только что";
        // A device whose clock runs ahead gives a negative age, which must read as "just now" and
        // not as a negative count.
        QTest::newRow("in the future") << now.addSecs(3600) << "только что";
        QTest::newRow("61 s") << now.addSecs(-61) << "1 мин. назад";
        // 59 * 60 + 59 is 3599 seconds, one short of an hour: minutes are cut off, not rounded.
        QTest::newRow("59 min") << now.addSecs(-59 * 60 - 59) << "59 мин. назад";
        QTest::newRow("2 h") << now.addSecs(-2 * 3600) << "2 ч. назад";
        // 86399 seconds are still 23 whole hours; one second more, in the next row, is
        // "yesterday".
        QTest::newRow("23 h 59") << now.addSecs(-24 * 3600 + 1) << "23 ч. назад";
        QTest::newRow("24 h") << now.addSecs(-24 * 3600) << "вчера";
        QTest::newRow("30 h") << now.addSecs(-30 * 3600) << "вчера";
        // "Yesterday" goes by elapsed time and not by calendar day: it covers ages from 24 hours
        // up to this last second before 48.
        QTest::newRow("47 h 59") << now.addSecs(-48 * 3600 + 1) << "вчера";
        QTest::newRow("50 h: day unpadded, month padded")
            << QDateTime(QDate(2025, 3, 5), QTime(10, 0), Qt::UTC) << "5.03.2025";
        // The date of the timestamp as written, not of the local clock.
        QTest::newRow("own zone") << QDateTime::fromString(QStringLiteral("2025-11-20T23:30:00+03:00"), Qt::ISODate)
                                  << "20.11.2025";
    }
    void lastSeenText()
    {
        QFETCH(QDateTime, lastSeen);
        QFETCH(QString, text);
        QCOMPARE(formatLastSeen(lastSeen, DevicesWorld::start()), text);
    }

    // The rows fit one rule: the line is highlighted once at most one place is left, that is from
    // count = limit - 1. With a limit of 5, three devices stay plain and four are highlighted;
    // with a limit of 2, one is enough.
    void limitLine_data()
    {
        QTest::addColumn<int>("limit"); // 0: no subscription
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("highlighted");
        QTest::newRow("5 of 3") << 5 << 3 << "Можно добавить 5. Добавлено: 3" << false;
        QTest::newRow("5 of 4") << 5 << 4 << "Можно добавить 5. Добавлено: 4" << true;
        QTest::newRow("5 of 5") << 5 << 5 << "Можно добавить 5. Добавлено: 5" << true;
        // With no subscription the line falls back to a limit of 5, and the highlight follows that
        // number too.
        QTest::newRow("none of 0") << 0 << 0 << "Можно добавить 5. Добавлено: 0" << false;
        QTest::newRow("none of 4") << 0 << 4 << "Можно добавить 5. Добавлено: 4" << true;
        QTest::newRow("2 of 0") << 2 << 0 << "Можно добавить 2. Добавлено: 0" << false;
        QTest::newRow("2 of 1") << 2 << 1 << "Можно добавить 2. Добавлено: 1" << true;
    }
    void limitLine()
    {
        QFETCH(int, limit);
        QFETCH(int, count);
        QFETCH(QString, text);
        QFETCH(bool, highlighted);
        std::optional<Subscription> s;
        // Zero leaves the optional empty; a Subscription whose devicesLimit is 0 would be a
        // different input, and it is not covered here.
        if (limit) {
            s = Subscription();
            s->devicesLimit = limit;
        }
        QCOMPARE(deviceLimitLine(s, count), (DeviceLimitLine{text, highlighted}));
    }

    void platformIcons()
    {
        QCOMPARE(platformIcon("ios"), QStringLiteral("phone_iphone"));
        QCOMPARE(platformIcon("windows"), QStringLiteral("laptop_windows"));
        // Anything but the two known names gets the phone icon. The comparison is case-sensitive,
        // so "IOS" falls back as well.
        for (const char *other : {"android", "macos", "", "IOS"})
            QCOMPARE(platformIcon(QString::fromLatin1(other)), QStringLiteral("phone_android"));
    }

    // The backend's order, every card alike, the texts; kept across visits.
    void listInBackendOrderAndKeptAcrossVisits()
    {
        DevicesWorld w;
        QVERIFY(w.api.up());
        w.signIn(true, 5);
        auto c = w.open();
        // The answer cannot have been handled yet, because no event loop has run since open().
        QCOMPARE(c->view(), QStringLiteral("loading"));
        QTRY_COMPARE(c->view(), QStringLiteral("list"));
        QCOMPARE(names(*c), (QStringList{"Pixel 8", "iPhone 15", "Рабочий ноутбук"}));
        const QVariantMap first = c->devices().at(0).toMap();
        QCOMPARE(first.value("lastSeen").toString(), QStringLiteral("Последний вход: 2 мин. назад"));
        QCOMPARE(first.value("icon").toString(), QStringLiteral("phone_android"));
        QCOMPARE(c->devices().at(1).toMap().value("lastSeen").toString(), QStringLiteral("Последний вход: вчера"));
        // This device's card carries nothing the others do not.
        QCOMPARE(c->devices().at(2).toMap().keys(), first.keys());
        QCOMPARE(c->limitText(), QStringLiteral("Можно добавить 5. Добавлено: 3"));
        QVERIFY(!c->limitHighlighted());
        QVERIFY(c->refreshTimerActive());
        QCOMPARE(w.api.count("/api/devices"), 1);

        // Destroys the controller while the world and its registry live on; the list must come
        // from there when the screen opens again.
        c.reset(); // the screen goes: its timer with it
        auto again = w.open();
        // A plain compare on purpose: the second visit has to start with the list, without passing
        // through "loading".
        QCOMPARE(again->view(), QStringLiteral("list"));
        QCOMPARE(names(*again).size(), 3);
        // Gives an unwanted second request time to reach the backend before the count is read.
        QTest::qWait(20);
        QCOMPARE(w.api.count("/api/devices"), 1);
    }

    void emptyOfflineAndRetry()
    {
        DevicesWorld w;
        QVERIFY(w.api.up());
        w.signIn(std::nullopt);
        // An error status leads to the same "offline" view as a missing connection.
        w.api.failStatus.insert("/api/devices", 500);
        auto c = w.open();
        QTRY_COMPARE(c->view(), QStringLiteral("offline"));
        // Has to come before refresh(), or the reload would meet the 500 again.
        w.api.failStatus.clear();
        w.api.list = {};
        c->refresh();
        QTRY_COMPARE(c->view(), QStringLiteral("empty"));
        QCOMPARE(c->limitText(), QStringLiteral("Можно добавить 5. Добавлено: 0"));
    }

    // The periodic reload, a reload keeping the list on screen, and a failed
    // reload showing the offline view.
    void reloadsKeepTheListUntilTheyFail()
    {
        DevicesWorld w;
        QVERIFY(w.api.up());
        w.signIn();
        auto c = w.open();
        QTRY_COMPARE(c->view(), QStringLiteral("list"));
        // Set up after the first load, so it would record even a brief switch to "loading" during
        // the reloads.
        QSignalSpy views(c.get(), &DevicesController::viewChanged);
        // Changes the backend's list alone; the controller can drop to two names only by loading
        // again.
        w.api.list.removeAt(0);
        c->setRefreshInterval(std::chrono::milliseconds(20));
        c->refresh();
        QTRY_COMPARE(names(*c).size(), 2);
        // The first load and refresh() account for two requests, so the third must come from the
        // 20 ms timer.
        QTRY_VERIFY(w.api.count("/api/devices") >= 3); // by the timer as well
        QCOMPARE(views.count(), 0);

        c->setResting(true);
        QVERIFY(!c->refreshTimerActive());
        // Resting stops the timer but not a request under way. Waiting for that one keeps it from
        // arriving after the count has been taken.
        QTRY_VERIFY(!w.registry->devicesProvider()->isLoading());
        const int before = w.api.count("/api/devices");
        // Three timer intervals of 20 ms, long enough for a timer still running to show in the
        // count.
        QTest::qWait(60);
        QCOMPARE(w.api.count("/api/devices"), before);
        c->setResting(false);
        QVERIFY(c->refreshTimerActive());

        // Nobody calls refresh() here: the timer, running again after the rest, meets the 503 and
        // the list gives way to the offline view.
        w.api.failStatus.insert("/api/devices", 503);
        QTRY_COMPARE(c->view(), QStringLiteral("offline"));
    }

    // Row 0 is "Pixel 8" (r1), another device; row 2 is the laptop (r3), the one the test is
    // signed in on. "left" is the number of names in the list at the end.
    void removal_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("deleteStatus");
        QTest::addColumn<bool>("signedOut");
        QTest::addColumn<int>("left");
        QTest::newRow("another device: the list reloads") << 0 << 200 << false << 2;
        // Its list is forgotten with the session.
        QTest::newRow("this device: tunnel off, signed out") << 2 << 200 << true << 0;
        QTest::newRow("a failed removal changes nothing") << 0 << 500 << false << 3;
    }
    void removal()
    {
        QFETCH(int, row);
        QFETCH(int, deleteStatus);
        QFETCH(bool, signedOut);
        QFETCH(int, left);
        DevicesWorld w;
        QVERIFY(w.api.up());
        w.signIn();
        if (deleteStatus != 200)
            w.api.failStatus.insert("/api/devices/:id", deleteStatus);
        auto c = w.open();
        QTRY_COMPARE(c->view(), QStringLiteral("list"));
        QSignalSpy asked(c.get(), &DevicesController::removalAsked);
        QSignalSpy navigate(c.get(), &DevicesController::navigateRequested);

        // Asked first; "no" sends nothing.
        c->askRemove(row);
        QCOMPARE(asked.count(), 1);
        QCOMPARE(asked.at(0).at(0).toString(), names(*c).at(row) + QStringLiteral(" будет удалено из списка."));
        c->cancelRemove();
        // cancelRemove has dropped the pending row, so a confirmation arriving afterwards has
        // nothing to act on.
        c->confirmRemove();
        QTest::qWait(20);
        // r1 and r3 are the ids of the two rows used by the data, so the sum covers whichever one
        // was asked about.
        QCOMPARE(w.api.count("/api/devices/r1") + w.api.count("/api/devices/r3"), 0);

        c->askRemove(row);
        c->confirmRemove();
        QVERIFY(c->removing());
        c->askRemove(1); // one removal at a time
        // One question was cancelled and one confirmed; the question about row 1 must not be asked
        // while a removal runs.
        QCOMPARE(asked.count(), 2);
        QTRY_VERIFY(!c->removing());
        QTRY_COMPARE(names(*c).size(), left);
        QCOMPARE(w.registry->authProvider()->isSignedIn(), !signedOut);
        QCOMPARE(hasCall(*w.channel, "stop"), signedOut);
        QCOMPARE(navigate.count(), signedOut ? 1 : 0);
        if (signedOut)
            QCOMPARE(navigate.at(0).at(0).toString(), QStringLiteral("/"));
        // The first load is one request, and a successful removal of another device adds a reload.
        // A failed removal or a sign-out sends no further list request.
        QCOMPARE(w.api.count("/api/devices"), deleteStatus == 200 && !signedOut ? 2 : 1);
    }

    void addDeviceNeedsAnActivePlan_data()
    {
        // An optional keeps three cases apart: an active plan, an inactive one, and no
        // subscription at all.
        QTest::addColumn<std::optional<bool>>("active");
        QTest::addColumn<bool>("sheet");
        QTest::newRow("active") << std::optional<bool>(true) << true;
        QTest::newRow("inactive") << std::optional<bool>(false) << false;
        QTest::newRow("none") << std::optional<bool>() << false;
    }
    void addDeviceNeedsAnActivePlan()
    {
        QFETCH(std::optional<bool>, active);
        QFETCH(bool, sheet);
        DevicesWorld w;
        w.signIn(active);
        auto c = w.open();
        QSignalSpy share(c.get(), &DevicesController::shareSheetRequested);
        QSignalSpy upgrade(c.get(), &DevicesController::upgradeRequested);
        // The backend was not started, and the signals are counted right after the call: the
        // choice rests on the subscription already known and is made before addDevice returns.
        c->addDevice();
        QCOMPARE(share.count(), sheet ? 1 : 0);
        QCOMPARE(upgrade.count(), sheet ? 0 : 1);
    }

    // A 300-second token: the count, its colour, expiry, and a new code.
    void shareCountdownExpiresAndRenews()
    {
        DevicesWorld w;
        QVERIFY(w.api.up());
        w.signIn();
        auto s = w.sheet();
        QCOMPARE(s->mode(), QStringLiteral("choose"));
        s->showQr();
        QCOMPARE(s->mode(), QStringLiteral("show"));
        QVERIFY(s->loading());
        QTRY_VERIFY(!s->loading());
        QCOMPARE(s->error(), QString());
        QCOMPARE(s->deepLink(), QStringLiteral("corvane://join?token=tok-1"));
        QCOMPARE(s->validityText(), QStringLiteral("Действителен 5:00"));
        QVERIFY(!s->validityLow());
        QVERIFY(s->countdownActive());

        // 55.9 of 300 seconds gone leaves 244.1, shown as 4:04: the fraction is cut off. QTRY is
        // needed because the text changes only when the countdown next looks at the clock.
        w.clock->advance(55 * 1000 + 900);
        QTRY_COMPARE(s->validityText(), QStringLiteral("Действителен 4:04"));
        // Another 184 seconds leave 60.1, shown as 1:00 and not yet low. The one second below
        // brings it to 59.1, where the low colour starts.
        w.clock->advance(3 * 60 * 1000 + 4 * 1000);
        QTRY_COMPARE(s->validityText(), QStringLiteral("Действителен 1:00"));
        QVERIFY(!s->validityLow());
        w.clock->advance(1000);
        QTRY_COMPARE(s->validityText(), QStringLiteral("Действителен 0:59"));
        QVERIFY(s->validityLow());
        QVERIFY(!s->expired());
        // Now 0.9 seconds past the end; secondsLeft must stop at 0 and not go negative.
        w.clock->advance(60 * 1000);
        QTRY_VERIFY(s->expired());
        QCOMPARE(s->secondsLeft(), 0);
        QVERIFY(!s->countdownActive());

        w.api.shareToken = QStringLiteral("tok-2");
        // Qt::ISODate writes whole seconds, so the 0.9 is cut from the expiry and 119.1 seconds
        // remain, read as 119.
        w.api.shareExpiresAt = w.clock->now().addSecs(120).toString(Qt::ISODate);
        s->refresh();
        QVERIFY(s->loading());
        // The expired mark goes as soon as the new request starts, not when its answer comes.
        QVERIFY(!s->expired());
        QTRY_VERIFY(!s->loading());
        QCOMPARE(s->deepLink(), QStringLiteral("corvane://join?token=tok-2"));
        QCOMPARE(s->secondsLeft(), 119); // the clock stands 0.9 s past a whole second
        QVERIFY(s->countdownActive());

        s->back();
        QCOMPARE(s->mode(), QStringLiteral("choose"));
        QVERIFY(!s->countdownActive());
        // One request from showQr and one from refresh; going back sends none.
        QCOMPARE(w.api.count("/api/auth/share"), 2);
    }

    void shareAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QString>("expiresAt");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("expired");
        // Lies ahead of the world's clock, so a row using it does not expire by accident.
        const QString ok = QStringLiteral("2026-06-01T12:05:00Z");
        QTest::newRow("paid plans only") << 403 << "SUBSCRIPTION_REQUIRED" << "" << ok
                                         << "Доступно только на платном плане" << "" << false;
        // The code may carry a suffix such as ":2" and is still recognised, while the next row
        // shows that text in front of it is not accepted.
        QTest::newRow("device limit with its number") << 403 << "DEVICE_LIMIT_REACHED:2" << "" << ok
                                                      << "Достигнут лимит устройств" << "" << false;
        QTest::newRow("a text merely containing the code") << 403 << "xSUBSCRIPTION_REQUIRED" << "" << ok
                                                           << "Ошибка генерации кода" << "" << false;
        QTest::newRow("server error") << 500 << "boom" << "" << ok << "Ошибка генерации кода" << "" << false;
        // A 200 whose token or expiry cannot be used ends in the same general error as a failed
        // request, and leaves no link.
        QTest::newRow("expiry that does not parse") << 200 << "" << "t" << "soon" << "Ошибка генерации кода" << ""
                                                    << false;
        QTest::newRow("no token") << 200 << "" << "" << ok << "Ошибка генерации кода" << "" << false;
        // Expiry is not an error: the link is still filled in, the message stays empty, and the
        // expired flag alone tells the difference.
        QTest::newRow("already expired") << 200 << "" << "t" << "2026-06-01T11:00:00Z" << "" << "corvane://join?token=t"
                                         << true;
        // The token is percent-encoded: "&", "=" and "#" become %26, %3D and %23, so it remains
        // one query value and cannot start another parameter or a fragment.
        QTest::newRow("a token cannot add to the link")
            << 200 << "" << "a&next=x#y" << ok << "" << "corvane://join?token=a%26next%3Dx%23y" << false;
    }
    void shareAnswers()
    {
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(QString, token);
        QFETCH(QString, expiresAt);
        QFETCH(QString, message);
        QFETCH(QString, link);
        QFETCH(bool, expired);
        DevicesWorld w;
        QVERIFY(w.api.up());
        w.signIn();
        if (status != 200) {
            w.api.failStatus.insert("/api/auth/share", status);
            w.api.failError = error;
        }
        w.api.shareToken = token;
        w.api.shareExpiresAt = expiresAt;
        auto s = w.sheet();
        s->showQr();
        QTRY_VERIFY(!s->loading());
        QCOMPARE(s->error(), message);
        QCOMPARE(s->deepLink(), link);
        QCOMPARE(s->expired(), expired);
        // The countdown runs just when there is a link with time left; errors and codes already
        // expired leave it stopped.
        QCOMPARE(s->countdownActive(), !link.isEmpty() && !expired);
    }
};

// The .moc include that follows is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestDevices)

#include "test_devices.moc"
