// The home screen without a window: the location card's title and line as a
// table, the date format, the tap rule, which dialog shows when, and the
// controller against the real connection controller (scripted engine, probe
// and loopback backend): status, quote, banners, crash log, switch notice and
// the server it keeps showing.

#include "test_home_world.h"

#include "features/home/home_controller.h"

#include <QSignalSpy>
#include <QtTest>

using namespace corvane;
using namespace corvane::testing;

namespace {

// An `iconKey` of "youtube" turns a server into the video server; left empty, the card goes by the
// country.
Server server(const QString &id, const QString &countryCode = QStringLiteral("DE"), const QString &iconKey = {})
{
    Server s = makeServer(id, countryCode);
    s.iconKey = iconKey;
    return s;
}

// Returns without waiting for the opening sequence, so what that sequence does has to be awaited
// with `QTRY_*`. Pass `runOpening` as false to attach spies first and start `_onOpened()` by hand;
// otherwise an early signal could be missed. The world must outlive the controller, which holds a
// plain pointer to its registry.
std::unique_ptr<HomeController> open(HomeWorld &w, bool runOpening = true)
{
    auto c = std::make_unique<HomeController>();
    c->setRegistry(w.registry.get());
    c->setTimings({std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    // Takes the last quote instead of a random one: with 11 quotes the index is 10.
    c->setQuotePicker([](int count) { return count - 1; });
    if (runOpening)
        fireAndForget(c->_onOpened());
    return c;
}

} // namespace

// Lets `QVariant` carry these types, which the data columns and `QFETCH` go through.
Q_DECLARE_METATYPE(std::optional<Server>)
Q_DECLARE_METATYPE(corvane::VpnStatus)
Q_DECLARE_METATYPE(corvane::LocationCard::Flag)

class TestHome : public QObject {
    Q_OBJECT

private slots:
    // ---- the card ----------------------------------------------------------------------------------

    void locationCard_data()
    {
        QTest::addColumn<std::optional<Server>>("displayed");
        QTest::addColumn<bool>("autoMode");
        QTest::addColumn<VpnStatus>("status");
        QTest::addColumn<bool>("youtubeSplit");
        QTest::addColumn<LocationCard::Flag>("flag");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("green");

        using F = LocationCard::Flag;
        // Each server is held as a `std::optional<Server>` because a cell must have exactly the
        // type its column was declared with; a bare `Server` or `std::nullopt` would not match.
        const std::optional<Server> none;
        const std::optional<Server> de = server(QStringLiteral("de"));
        const std::optional<Server> yt = server(QStringLiteral("yt"), QStringLiteral("DE"), QStringLiteral("youtube"));
        const auto D = VpnStatus::Disconnected, C = VpnStatus::Connecting, U = VpnStatus::Connected,
                   X = VpnStatus::Disconnecting;

        QTest::newRow("auto, nothing yet") << none << true << D << false << F::Bolt << "Автовыбор"
                                           << "Лучший сервер по пингу" << false;
        QTest::newRow("auto, disconnected: an earlier server is not shown")
            << de << true << D << false << F::Bolt << "Автовыбор" << "Лучший сервер по пингу" << false;
        QTest::newRow("auto, connecting: still automatic") << de << true << C << false << F::Bolt << "Автовыбор"
                                                           << "Лучший сервер по пингу" << false;
        // In automatic mode the title never names the server. The country moves to the second
        // line, and the line stays grey although the tunnel is up.
        QTest::newRow("auto, connected: the chosen country, grey")
            << de << true << U << false << F::Country << "Автовыбор" << "Country de" << false;
        // Without a server there is no country to name, so the line falls back to the plain status
        // word and the flag to the bolt.
        QTest::newRow("auto, connected without a known server")
            << none << true << U << false << F::Bolt << "Автовыбор" << "Подключен" << false;
        QTest::newRow("auto, connected, video route") << de << true << U << true << F::Country << "Автовыбор"
                                                      << "Country de · YT без рекламы" << false;
        QTest::newRow("manual, disconnected") << de << false << D << false << F::Country << "Country de"
                                              << "Отключен" << false;
        QTest::newRow("manual, disconnecting") << de << false << X << false << F::Country << "Country de"
                                               << "Отключен" << false;
        QTest::newRow("manual, connected: green") << de << false << U << false << F::Country << "Country de"
                                                  << "Подключен" << true;
        QTest::newRow("manual, connected, video route: green")
            << de << false << U << true << F::Country << "Country de" << "Подключен · YT без рекламы" << true;
        // Manual mode with no server known reads the same as automatic mode, not as an empty card.
        QTest::newRow("manual, nothing known") << none << false << D << false << F::Bolt << "Автовыбор"
                                               << "Лучший сервер по пингу" << false;
        // The icon key wins over the country: this server is in "DE" and still gets the video mark
        // and its own name as the title.
        QTest::newRow("manual, the video server: its name") << yt << false << D << false << F::VideoMark << "Name yt"
                                                            << "Отключен" << false;
        QTest::newRow("the video route flag only counts while connected")
            << de << false << D << true << F::Country << "Country de" << "Отключен" << false;
    }
    void locationCard()
    {
        QFETCH(std::optional<Server>, displayed);
        QFETCH(bool, autoMode);
        QFETCH(VpnStatus, status);
        QFETCH(bool, youtubeSplit);
        QFETCH(LocationCard::Flag, flag);
        QFETCH(QString, title);
        QFETCH(QString, line);
        QFETCH(bool, green);
        const LocationCard card = buildLocationCard(displayed, autoMode, status, youtubeSplit);
        QCOMPARE(card.flag, flag);
        QCOMPARE(card.title, title);
        QCOMPARE(card.line, line);
        QCOMPARE(card.lineHighlighted, green);
        // Follows the status alone, in both modes, unlike the highlight, which needs manual mode
        // as well.
        QCOMPARE(card.connected, status == VpnStatus::Connected);
        // Only a country flag carries a code. The video server has a country too, but its code
        // must stay empty.
        QCOMPARE(card.flagCode, flag == LocationCard::Flag::Country ? QStringLiteral("de") : QString());
    }

    void formatDate_data()
    {
        QTest::addColumn<QString>("iso");
        QTest::addColumn<QString>("shown");
        QTest::newRow("day and month padded") << "2026-03-05T08:00:00" << "05.03.2026";
        QTest::newRow("two-digit day and month") << "2026-12-31T23:59:59" << "31.12.2026";
        // The backend's own day, whatever the local zone.
        QTest::newRow("a UTC date stays that day") << "2026-01-09T23:30:00Z" << "09.01.2026";
        // This moment is 21:30 on 9 January in UTC, yet the 10th is shown: the date is taken as
        // written, without converting it to UTC or to the local zone.
        QTest::newRow("an offset is kept") << "2026-01-10T00:30:00+03:00" << "10.01.2026";
    }
    void formatDate()
    {
        QFETCH(QString, iso);
        QFETCH(QString, shown);
        // The qualifier is needed because the slot of the same name hides the free function inside
        // this class.
        QCOMPARE(corvane::formatDate(parseIsoDateTime(iso)), shown);
    }

    void quotes()
    {
        const QStringList &q = homeQuotes();
        QCOMPARE(q.size(), 11);
        // A set drops repeats, so an equal size proves that no quote occurs twice.
        QCOMPARE(QSet<QString>(q.begin(), q.end()).size(), 11);
        for (const char *given : {"Одна ошибка и ты ошибся", "Не знаешь, как поступить — поступи как знаешь",
                                  "Если жизнь — это вызов, то я перезвоню"})
            QVERIFY(q.contains(QString::fromUtf8(given)));
    }

    // ---- the header --------------------------------------------------------------------------------

    void header_data()
    {
        QTest::addColumn<QString>("plan");
        QTest::addColumn<bool>("active");
        QTest::addColumn<bool>("hasSubscription");
        QTest::addColumn<QString>("planShown");
        QTest::addColumn<QString>("line");
        // The part in brackets is cut from the plan's name, and the date is shown only for an
        // active subscription. In the last row the app's name takes the place of a missing plan.
        QTest::newRow("active") << "Премиум (30 дней)" << true << true << "Премиум" << "До 01.07.2026";
        QTest::newRow("inactive") << "Премиум (30 дней)" << false << true << "Премиум" << "Нет подписки";
        QTest::newRow("none") << "" << false << false << "Corvane" << "Нет подписки";
    }
    void header()
    {
        QFETCH(QString, plan);
        QFETCH(bool, active);
        QFETCH(bool, hasSubscription);
        QFETCH(QString, planShown);
        QFETCH(QString, line);
        HomeWorld w;
        if (hasSubscription)
            w.signIn(plan, 30, active);
        else
            w.signInWithoutSubscription();
        auto c = open(w, false);
        // The header is read right after this call, with no waiting, so plan and subscription must
        // already be in place when it returns.
        c->componentComplete();
        QCOMPARE(c->planName(), planShown);
        QCOMPARE(c->subscriptionText(), line);
        QCOMPARE(c->hasActiveSubscription(), active);
    }

    void headerFollowsTheSession()
    {
        HomeWorld w;
        w.signIn(QStringLiteral("Pro 12"), 30, false);
        auto c = open(w);
        // Attached after the first sign-in, so the signal checked below comes from the later
        // change and not from the starting state.
        QSignalSpy changed(c.get(), &HomeController::subscriptionChanged);
        w.signIn(QStringLiteral("Pro 12"), 30, true);
        QVERIFY(!changed.isEmpty());
        // A number at the end of the name is cut off as well, not only a part in brackets.
        QCOMPARE(c->planName(), QStringLiteral("Pro"));
        QCOMPARE(c->subscriptionText(), QStringLiteral("До 01.07.2026"));
    }

    // ---- the tap -----------------------------------------------------------------------------------

    void tapRule_data()
    {
        QTest::addColumn<VpnStatus>("status");
        QTest::addColumn<bool>("active");
        QTest::addColumn<TapAction>("action");
        // The only pair that leads to the settings. Each other status toggles even without a
        // subscription, so a running or starting tunnel can still be stopped.
        QTest::newRow("disconnected, no subscription: settings")
            << VpnStatus::Disconnected << false << TapAction::OpenSettings;
        QTest::newRow("disconnected, subscription: toggle") << VpnStatus::Disconnected << true << TapAction::Toggle;
        QTest::newRow("connected, no subscription: still stops") << VpnStatus::Connected << false << TapAction::Toggle;
        QTest::newRow("connecting, no subscription: still stops") << VpnStatus::Connecting << false
                                                                  << TapAction::Toggle;
        QTest::newRow("disconnecting: the toggle ignores it") << VpnStatus::Disconnecting << false
                                                              << TapAction::Toggle;
    }
    void tapRule()
    {
        QFETCH(VpnStatus, status);
        QFETCH(bool, active);
        QFETCH(TapAction, action);
        QCOMPARE(tapAction(status, active), action);
    }

    void tapWithoutSubscriptionGoesToSettingsAndStartsNothing()
    {
        HomeWorld w;
        w.signIn(QStringLiteral("Премиум"), 0, false);
        auto c = open(w);
        QSignalSpy nav(c.get(), &HomeController::navigateRequested);
        c->tap();
        QCOMPARE(nav.size(), 1);
        QCOMPARE(nav.at(0).at(0).toString(), QStringLiteral("/settings"));
        // Something that must not happen cannot be polled for, so this leaves time for a wrongly
        // started attempt to reach the engine or the backend before the counts are read.
        QTest::qWait(20);
        QCOMPARE(w.status(), VpnStatus::Disconnected);
        QCOMPARE(w.channel->count(QStringLiteral("start")), 0);
        QCOMPARE(w.api.count(QStringLiteral("/api/config")), 0);
    }

    void tapConnectsAndDisconnects()
    {
        HomeWorld w;
        w.signIn();
        auto c = open(w);
        QSignalSpy nav(c.get(), &HomeController::navigateRequested);
        QSignalSpy status(c.get(), &HomeController::statusChanged);

        c->tap();
        // Checked without waiting: the tap itself must switch the screen to connecting, before any
        // request has been answered.
        QCOMPARE(c->status(), QStringLiteral("connecting"));
        QCOMPARE(c->statusWordText(), QStringLiteral("CONNECTING..."));
        QCOMPARE(c->statusLineText(), QStringLiteral("Устанавливается соединение"));
        QVERIFY(c->busy());
        // Waits until the engine has been asked to start, so that the report pushed next belongs
        // to this attempt.
        QTRY_COMPARE(w.channel->count(QStringLiteral("start")), 1);
        w.channel->push(QStringLiteral("vpn_connected"));
        QTRY_COMPARE(c->status(), QStringLiteral("connected"));
        QCOMPARE(c->statusWordText(), QStringLiteral("CONNECTED"));
        QCOMPARE(c->statusLineText(), QStringLiteral("Соединение защищено"));
        QVERIFY(!c->busy());
        QCOMPARE(c->cardTitle(), QStringLiteral("Автовыбор"));
        QCOMPARE(c->cardLine(), QStringLiteral("Country auto"));

        // A lapsed subscription does not keep the user from stopping.
        w.signIn(QStringLiteral("Премиум"), 0, false);
        // The subscription is now inactive, but the status is connected, so the tap rule picks the
        // toggle. The empty `nav` at the end proves that neither tap went to the settings.
        c->tap();
        QTRY_COMPARE(c->status(), QStringLiteral("disconnected"));
        QCOMPARE(c->statusWordText(), QStringLiteral("DISCONNECTED"));
        QCOMPARE(c->statusLineText(), QStringLiteral("Соединение не защищено"));
        QCOMPARE(w.channel->count(QStringLiteral("stop")), 1);
        QVERIFY(nav.isEmpty());
    }

    void tapWhileConnectingStops()
    {
        HomeWorld w;
        w.signIn();
        Gate gate;
        // The gate holds the engine's start call open, which keeps the attempt in the connecting
        // state for as long as the second tap needs.
        w.channel->handlers.insert(QStringLiteral("start"), FakeChannel::waitFor(&gate));
        auto c = open(w);
        c->tap();
        QTRY_COMPARE(w.channel->count(QStringLiteral("start")), 1);
        QCOMPARE(c->status(), QStringLiteral("connecting"));
        c->tap();
        QTRY_COMPARE(c->status(), QStringLiteral("disconnected"));
        // Lets the held start call finish only after the stop has gone through; the engine must
        // have been stopped exactly once.
        gate.open();
        QCOMPARE(w.channel->count(QStringLiteral("stop")), 1);
    }

    // ---- the quote ---------------------------------------------------------------------------------

    void quoteFollowsTheConnection()
    {
        HomeWorld w;
        w.signIn();
        auto c = open(w);
        QVERIFY(c->quote().isEmpty());
        int picks = 0;
        // Replaces the picker from `open()` with a counting one. The first pick gives index 0 and
        // the second index 1, so both a repeated and an unwanted extra pick show up.
        c->setQuotePicker([&picks](int count) { return (picks++) % count; });

        w.connectTo(server(QStringLiteral("de")));
        QTRY_COMPARE(c->status(), QStringLiteral("connected"));
        QCOMPARE(c->quote(), homeQuotes().at(0));
        QCOMPARE(c->quoteAttribution(), kQuoteAttribution);

        // Reported up again (a reconnect seen from the engine): same quote.
        w.channel->push(QStringLiteral("vpn_connected"));
        // Gives a wrong second pick time to happen; `picks` then has to be 1 still.
        QTest::qWait(10);
        QCOMPARE(c->quote(), homeQuotes().at(0));
        QCOMPARE(picks, 1);

        // Stopping keeps it until the tunnel is down.
        Gate stop;
        // Holds the stop call open so that the disconnecting state can be looked at. Without the
        // gate it could be over before the quote is read.
        w.channel->handlers.insert(QStringLiteral("stop"), FakeChannel::waitFor(&stop));
        fireAndForget(w.vpn()->disconnect());
        QCOMPARE(c->status(), QStringLiteral("disconnecting"));
        QCOMPARE(c->quote(), homeQuotes().at(0));
        stop.open();
        QTRY_COMPARE(c->status(), QStringLiteral("disconnected"));
        QVERIFY(c->quote().isEmpty());

        // A new connection, a new pick.
        w.connectTo(server(QStringLiteral("de")));
        QTRY_COMPARE(c->quote(), homeQuotes().at(1));
    }

    void screenOpenedOnARunningTunnelShowsAQuote()
    {
        HomeWorld w;
        w.signIn();
        w.connectTo(server(QStringLiteral("de")));
        QTRY_COMPARE(w.status(), VpnStatus::Connected);
        // Opened only after the tunnel is up, so the controller sees no change to connected and
        // has to take the quote from the state it finds.
        auto c = open(w);
        // Opening runs on its own, so the quote and the card are read only once the controller
        // says it has caught up.
        QTRY_VERIFY(c->synced());
        QCOMPARE(c->quote(), homeQuotes().last());
        QCOMPARE(c->cardLine(), QStringLiteral("Country de"));
    }

    // ---- the server it shows -----------------------------------------------------------------------

    void manualModeShowsTheLastServerBeforeAnyConnection()
    {
        HomeWorld w;
        w.signIn();
        // The last argument is the stored mode: false for manual, true for automatic, as the next
        // test uses it.
        w.storeLastServer(server(QStringLiteral("nl"), QStringLiteral("NL")), false);
        auto c = open(w);
        // Read right after `open()` with no waiting, so the stored server must be on the card from
        // the start, not after a later update.
        QCOMPARE(c->cardFlag(), QStringLiteral("country"));
        QCOMPARE(c->cardFlagCode(), QStringLiteral("nl"));
        QVERIFY(c->cardFlagAvailable());
        QCOMPARE(c->cardTitle(), QStringLiteral("Country nl"));
        QCOMPARE(c->cardLine(), QStringLiteral("Отключен"));
    }

    void automaticModeIgnoresTheLastServer()
    {
        HomeWorld w;
        w.signIn();
        w.storeLastServer(server(QStringLiteral("nl"), QStringLiteral("NL")), true);
        auto c = open(w);
        // The server is in the store, but in automatic mode the controller does not even take it
        // up, so the card cannot show a choice that may no longer hold.
        QVERIFY(!c->displayedServer());
        QCOMPARE(c->cardFlag(), QStringLiteral("bolt"));
        QCOMPARE(c->cardTitle(), QStringLiteral("Автовыбор"));
        QCOMPARE(c->cardLine(), QStringLiteral("Лучший сервер по пингу"));
    }

    void theShownServerStaysAfterDisconnecting()
    {
        HomeWorld w;
        w.signIn();
        w.storeLastServer(server(QStringLiteral("nl"), QStringLiteral("NL")), false);
        auto c = open(w);
        // Connects to a server other than the stored one, so "fi" on the card can only come from
        // this connection.
        w.connectTo(server(QStringLiteral("fi"), QStringLiteral("FI")));
        QTRY_COMPARE(c->status(), QStringLiteral("connected"));
        QCOMPARE(c->cardTitle(), QStringLiteral("Country fi"));
        QCOMPARE(c->cardLine(), QStringLiteral("Подключен"));
        QVERIFY(c->cardLineHighlighted());
        QVERIFY(c->cardConnected());

        await(w.vpn()->disconnect());
        QCOMPARE(c->status(), QStringLiteral("disconnected"));
        // The connection state has forgotten its server by now. The card still names it because
        // the controller keeps its own copy, so the two must not be treated as one value.
        QVERIFY(!w.vpn()->state().connectedServer());
        QCOMPARE(c->displayedServer()->id, QStringLiteral("fi"));
        QCOMPARE(c->cardTitle(), QStringLiteral("Country fi"));
        QCOMPARE(c->cardLine(), QStringLiteral("Отключен"));
        QVERIFY(!c->cardConnected());

        // Choosing automatic mode hides it until the next connection.
        w.registry->autoModeProvider()->setValue(true);
        QCOMPARE(c->cardTitle(), QStringLiteral("Автовыбор"));
        QCOMPARE(c->cardLine(), QStringLiteral("Лучший сервер по пингу"));
    }

    void videoRouteAndVideoServer()
    {
        HomeWorld w;
        w.signIn();
        // Manual mode is needed here, since in automatic mode the title would be "Автовыбор" and
        // not the server's name.
        w.registry->autoModeProvider()->setValue(false);
        // The note about video in the card's line comes from this backend flag, while the video
        // mark comes from the server's icon key. They are independent, and this test sets both.
        w.api.youtubeSplit = true;
        auto c = open(w);
        w.connectTo(server(QStringLiteral("yt"), QStringLiteral("DE"), QStringLiteral("youtube")));
        QTRY_COMPARE(c->status(), QStringLiteral("connected"));
        QCOMPARE(c->cardFlag(), QStringLiteral("video"));
        QCOMPARE(c->cardTitle(), QStringLiteral("Name yt"));
        QCOMPARE(c->cardLine(), QStringLiteral("Подключен · YT без рекламы"));
    }

    void aFlagWithoutPictureShowsItsCode()
    {
        HomeWorld w;
        w.signIn();
        w.storeLastServer(server(QStringLiteral("zz"), QStringLiteral("ZZ")), false);
        auto c = open(w);
        QCOMPARE(c->cardFlagCode(), QStringLiteral("zz"));
        // The code is still given when there is no picture for it, so the screen has something to
        // show in its place.
        QVERIFY(!c->cardFlagAvailable());
    }

    // ---- errors, crash log, switch notice ----------------------------------------------------------

    void noNetworkBanner()
    {
        HomeWorld w;
        w.signIn();
        w.lookup->online = false;
        auto c = open(w);
        c->tap();
        QTRY_COMPARE(c->errorBanner(), QStringLiteral("noNetwork"));
        QCOMPARE(c->status(), QStringLiteral("disconnected"));
        // The network is probed before the backend is asked, so an attempt without network must
        // not reach the configuration request.
        QCOMPARE(w.api.count(QStringLiteral("/api/config")), 0);

        // The next attempt clears it.
        w.lookup->online = true;
        c->tap();
        // Read straight after the tap: the old banner goes when a new attempt begins, not when
        // that attempt succeeds.
        QCOMPARE(c->errorBanner(), QString());
        QTRY_COMPARE(w.channel->count(QStringLiteral("start")), 1);
    }

    void expiredBannerAndItsRenewal()
    {
        HomeWorld w;
        w.signIn();
        w.api.expired = true;
        auto c = open(w);
        c->tap();
        QTRY_COMPARE(c->errorBanner(), QStringLiteral("expired"));
        QCOMPARE(c->status(), QStringLiteral("disconnected"));
        QCOMPARE(c->crashLog(), QString()); // an expiry is no crash
        // An expired subscription is a normal refusal, so it leaves no crash log behind for the
        // next visit either.
        QVERIFY(!w.prefs->contains(prefs::vpnCrashLog));
        // The header catches up with the backend.
        QTRY_COMPARE(c->subscriptionText(), QStringLiteral("Нет подписки"));

        QSignalSpy nav(c.get(), &HomeController::navigateRequested);
        c->openSettings();
        // `value()` gives an empty value when no signal came, so the comparison fails cleanly
        // where `at()` would stop the whole run.
        QCOMPARE(nav.value(0).value(0).toString(), QStringLiteral("/settings"));
    }

    void otherErrorsShowNoBanner()
    {
        HomeWorld w;
        w.signIn();
        w.channel->handlers.insert(QStringLiteral("start"),
                                   FakeChannel::failWith(QStringLiteral("START"), QStringLiteral("core died")));
        auto c = open(w);
        c->tap();
        QTRY_VERIFY(w.vpn()->state().error().has_value());
        // The error is in the connection state, but banners exist for the missing network and the
        // expiry; another failure goes to the stored log instead.
        QCOMPARE(c->errorBanner(), QString());
        // It is kept for the next visit of the screen.
        QVERIFY(w.prefs->contains(prefs::vpnCrashLog));
        // The log is read when a screen opens, so the screen that saw the failure itself does not
        // show it.
        QCOMPARE(c->crashLog(), QString());
    }

    void crashLogShowsOnceOnOpening()
    {
        HomeWorld w;
        w.signIn();
        w.prefs->setString(prefs::vpnCrashLog, QStringLiteral("[2026-06-01 12:00:00.000] VPN start failed"));
        auto c = open(w);
        QTRY_COMPARE(c->crashLog(), QStringLiteral("[2026-06-01 12:00:00.000] VPN start failed"));
        // Taking the log removes it from the store, which is why it shows once. From here on the
        // controller holds the only copy, until it is dismissed.
        QVERIFY(!w.prefs->contains(prefs::vpnCrashLog));
        c->dismissCrashLog();
        QCOMPARE(c->crashLog(), QString());

        auto again = open(w);
        // Waits for the end of the opening, since an empty log before that would prove nothing.
        QTRY_VERIFY(again->synced());
        QCOMPARE(again->crashLog(), QString());
    }

    void switchNoticeShowsOnceThenClears()
    {
        HomeWorld w;
        w.signIn();
        auto c = open(w);
        QSignalSpy notices(c.get(), &HomeController::noticeRequested);
        const QString text = QStringLiteral("Переключились на City fi (Country fi)");
        // Not awaited, because the test needs to see the notice while the attempt is still under
        // way.
        fireAndForget(w.vpn()->connect(VpnConnectOptions{server(QStringLiteral("fi")), text}));
        QTRY_COMPARE(notices.size(), 1);
        QCOMPARE(notices.at(0).at(0).toString(), text);
        // Once the screen has passed the notice on, it is cleared from the connection state, so
        // that a later state change does not show it again.
        QTRY_VERIFY(!w.vpn()->state().switchNotice());
        // The connection itself goes on.
        QTRY_COMPARE(w.channel->count(QStringLiteral("start")), 1);
        w.channel->push(QStringLiteral("vpn_connected"));
        QTRY_COMPARE(c->status(), QStringLiteral("connected"));
        // Going from connecting to connected changes the state once more and must not repeat the
        // notice.
        QCOMPARE(notices.size(), 1);
    }

    void aClearedNoticeDoesNotWipeALaterError()
    {
        HomeWorld w;
        w.signIn();
        auto c = open(w);
        // The notice arrives and the attempt fails before the clearing runs.
        w.channel->handlers.insert(QStringLiteral("start"),
                                   FakeChannel::failWith(QStringLiteral("START"), QStringLiteral("refused")));
        const QString text = QStringLiteral("Переключились на X (Y)");
        // Awaited to its end, so notice and error are both in place before the postponed clearing
        // gets its turn.
        await(w.vpn()->connect(VpnConnectOptions{server(QStringLiteral("fi")), text}));
        // Lets that clearing run. It must take away only the notice; writing back an older state
        // would lose the error checked below.
        QTest::qWait(10);
        QVERIFY(w.vpn()->state().error().has_value());
        QCOMPARE(*w.vpn()->state().error(), QStringLiteral("PlatformException: START — refused"));
    }

    // ---- the one-time dialogs ----------------------------------------------------------------------

    void dialogs_data()
    {
        QTest::addColumn<QString>("plan");
        QTest::addColumn<int>("daysLeft");
        QTest::addColumn<bool>("active");
        QTest::addColumn<bool>("welcome");
        QTest::addColumn<int>("warning"); // days, or 0 for none

        // The warning starts at two days, so three days left bring the welcome alone.
        QTest::newRow("trial, 3 days: welcome only") << "Free Trial" << 3 << true << true << 0;
        QTest::newRow("trial, 2 days: welcome, then the warning") << "Free Trial" << 2 << true << true << 2;
        QTest::newRow("inactive trial: nothing") << "Free Trial" << 1 << false << false << 0;
        // A name that only begins like the trial's gets no welcome. The header shortens plan
        // names, but this rule works on the full one.
        QTest::newRow("the plan name must match exactly") << "Free Trial (3 дня)" << 3 << true << false << 0;
        QTest::newRow("2 days left") << "Премиум" << 2 << true << false << 2;
        QTest::newRow("last day") << "Премиум" << 1 << true << false << 1;
        QTest::newRow("3 days left: nothing yet") << "Премиум" << 3 << true << false << 0;
        // The warning covers one and two days left. Zero gives none, even while the subscription
        // still counts as active.
        QTest::newRow("0 days: nothing") << "Премиум" << 0 << true << false << 0;
        QTest::newRow("inactive, 1 day: nothing") << "Премиум" << 1 << false << false << 0;
    }
    void dialogs()
    {
        QFETCH(QString, plan);
        QFETCH(int, daysLeft);
        QFETCH(bool, active);
        QFETCH(bool, welcome);
        QFETCH(int, warning);

        HomeWorld w;
        w.signIn(plan, daysLeft, active);
        // Both rounds share one world and so one store. The second opens a new controller on the
        // marks the first has left and must show nothing.
        for (int round = 0; round < 2; ++round) {
            // Opened without its sequence, so both spies are attached before the first dialog can
            // be asked for.
            auto c = open(w, false);
            QSignalSpy welcomes(c.get(), &HomeController::welcomeDialogRequested);
            QSignalSpy warnings(c.get(), &HomeController::subscriptionWarningRequested);
            fireAndForget(c->_onOpened());
            QTest::qWait(20);
            const bool first = round == 0;
            QCOMPARE(welcomes.size(), first && welcome ? 1 : 0);
            if (first && welcome) {
                // The warning waits for the welcome to be closed.
                QCOMPARE(warnings.size(), 0);
                // Sets the waiting sequence going again. With two days left on the trial, the
                // warning comes only after this call.
                c->welcomeDialogClosed();
            }
            // The count to reach is 1 only in the first round of a row with a warning. Otherwise
            // it is 0, which holds at once.
            QTRY_COMPARE(warnings.size(), first && warning ? 1 : 0);
            if (first && warning)
                QCOMPARE(warnings.at(0).at(0).toInt(), warning);
        }
        QCOMPARE(w.prefs->getBool(prefs::freeTrialDialogShown).value_or(false), welcome);
        // The mark is kept per number of days, so having seen the warning for two days does not
        // use up the one for the last day.
        if (warning)
            QCOMPARE(w.prefs->getBool(prefs::subWarningShown(warning)), std::optional<bool>(true));
    }

    void twoDaysThenTheLastDay()
    {
        HomeWorld w;
        w.signIn(QStringLiteral("Премиум"), 2);
        auto first = open(w, false);
        QSignalSpy warnings(first.get(), &HomeController::subscriptionWarningRequested);
        fireAndForget(first->_onOpened());
        QTRY_COMPARE(warnings.size(), 1);

        // Same store, one day less: the mark for two days is already set, and the warning for one
        // day must still come.
        w.signIn(QStringLiteral("Премиум"), 1);
        auto next = open(w, false);
        QSignalSpy nextWarnings(next.get(), &HomeController::subscriptionWarningRequested);
        fireAndForget(next->_onOpened());
        QTRY_COMPARE(nextWarnings.size(), 1);
        QCOMPARE(nextWarnings.at(0).at(0).toInt(), 1);
    }

    void aClosedScreenOpensNothing()
    {
        HomeWorld w;
        w.signIn(QStringLiteral("Free Trial"), 2);
        int opened = 0;
        {
            // Built by hand, since `open()` sets the delays to zero and this test needs one that
            // is still running when the controller goes.
            auto c = std::make_unique<HomeController>();
            c->setRegistry(w.registry.get());
            c->setTimings({std::chrono::milliseconds(30), std::chrono::milliseconds(0)});
            // A plain counter outlives the controller and can be read after it is gone.
            QObject::connect(c.get(), &HomeController::welcomeDialogRequested, [&opened] { ++opened; });
            // The block ends while the sequence is still in its first delay of 30 ms, so the
            // controller is destroyed in the middle of its opening.
            fireAndForget(c->_onOpened());
        }
        // Twice the delay, so a sequence that wrongly went on would have asked for its dialog by
        // now.
        QTest::qWait(60);
        QCOMPARE(opened, 0);
        // Not shown, so still due.
        QVERIFY(!w.prefs->contains(prefs::freeTrialDialogShown));
    }

    void aBrokenStoreShowsNoDialog()
    {
        HomeWorld w;
        w.signIn(QStringLiteral("Free Trial"), 2);
        // Set only after the sign-in, so the store fails for the opening alone. The trial with two
        // days left would otherwise bring both dialogs; if the marks cannot be read or kept, none
        // may show, or they would return at each opening.
        w.prefs->failing = true;
        auto c = open(w, false);
        QSignalSpy welcomes(c.get(), &HomeController::welcomeDialogRequested);
        QSignalSpy warnings(c.get(), &HomeController::subscriptionWarningRequested);
        fireAndForget(c->_onOpened());
        QTest::qWait(30);
        QCOMPARE(welcomes.size(), 0);
        QCOMPARE(warnings.size(), 0);
        // Put back before the world is taken down, so the cleaning up works on a store that
        // answers again.
        w.prefs->failing = false;
    }
};

QTEST_GUILESS_MAIN(TestHome)
#include "test_home.moc"
