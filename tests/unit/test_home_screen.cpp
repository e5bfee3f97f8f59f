// The home screen's real QML in a real window (offscreen), with the real
// connection controller behind it (scripted engine, probe and loopback
// backend): what shows in each state at the window sizes that matter, the
// keyboard and the television, the dialogs, the banners, and that only the
// dot's timer runs while connected. Saves PNGs for review in
// CORVANE_SCREENSHOT_DIR (else beside the test); run under xvfb-run with
// QT_QPA_PLATFORM=xcb to see them as on a desktop.

#include "test_home_world.h"

#include "qml_harness.h"

#include "core/services/state_controller.h"
#include "features/home/breathing_dot.h"
#include "features/home/home_controller.h"

#include <functional>

using namespace corvane;
using namespace corvane::testing;

namespace {

// Joins the window harness to a HomeWorld. A test prepares s.world first (account, preferences,
// network), then calls show(), since the page meets that world while it loads; after that it acts
// through click() and key() and reads the result from texts(), the items or the router.
struct Screen : ScreenWindow<HomeWorld> {
    Screen() : ScreenWindow(QStringLiteral("/")) {}

    // Returns false if the page doesn't load or the controller isn't synced within 5 seconds.
    // Callers wrap it in QVERIFY, so a test stops here instead of checking a page that isn't
    // ready.
    bool show(QSize size = QSize(460, 760))
    {
        if (!ScreenWindow::show("features/home/home_screen.qml", size))
            return false;
        // Before its first turn of the event loop: no real pauses in tests.
        controller()->setTimings({std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
        // The wait has to go through qWait(), which runs the event loop; a plain sleep would hold
        // up the very events the sync depends on.
        QElapsedTimer t;
        t.start();
        while (!controller()->synced() && t.elapsed() < 5000)
            QTest::qWait(5);
        // Asks again instead of remembering how the loop ended, so a sync that lands in the last
        // turn, just past the limit, still counts.
        return controller()->synced();
    }

    // Found by type among the page's descendants, so it works only once the page is loaded.
    HomeController *controller() const { return pageItem()->findChild<HomeController *>(); }
};

// The colour change and the quote fade, as the theme has them.
constexpr int kColorMs = 600;
// Pictures and layout checks wait these times plus 100 ms, so they see the final colour and a
// quote that is fully faded in, not a frame in between.
constexpr int kFadeMs = 600;

// The size part of a picture's file name: QSize(460, 760) gives "460x760", which keeps the rows of
// one test from overwriting each other's pictures.
QString sizeName(QSize s) { return QStringLiteral("%1x%2").arg(s.width()).arg(s.height()); }

} // namespace

// Each test builds its own Screen, world included, so no connection, preference or route carries
// over to the next. What the tests share is the list of captured warnings.
class TestHomeScreen : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { watchWarnings("corvane."); }
    // Emptied before each test and each data row, so a warning is charged to the run that caused
    // it.
    void init() { capturedWarnings().clear(); }
    // Runs after the test function has returned and its local Screen is destroyed, so warnings
    // given during teardown fail the test too.
    void cleanup() { QVERIFY2(capturedWarnings().isEmpty(), qPrintable(capturedWarnings().join('\n'))); }

    // Every state at every size: the texts, the layout within the window and
    // above the tab bar, and a picture of each.
    void statesAtEverySize_data()
    {
        // The four heights reach all four button widths checked in checkLayout: 520 gives 150, 600
        // gives 200, 760 gives 240 and 1080 gives 280. 600 sits right on a threshold and belongs
        // to the larger step.
        QTest::addColumn<QSize>("size");
        QTest::newRow("460x760") << QSize(460, 760);
        QTest::newRow("360x520") << QSize(360, 520);
        QTest::newRow("800x600") << QSize(800, 600);
        QTest::newRow("1920x1080") << QSize(1920, 1080);
    }
    void statesAtEverySize()
    {
        QFETCH(QSize, size);
        Screen s;
        s.world.signIn();
        s.world.storeLastServer(makeServer(QStringLiteral("de-fra-1"), QStringLiteral("DE")), false);
        QVERIFY(s.show(size));

        // Run again in each of the three states, because texts, ring and quote change between them
        // and none of that may push the layout out of place. It looks the items up afresh each
        // time.
        auto checkLayout = [&] {
            QQuickItem *button = s.find(QStringLiteral("connectButton"));
            QQuickItem *card = s.find(QStringLiteral("locationCard"));
            QQuickItem *settings = s.find(QStringLiteral("settingsButton"));
            // Scene coordinates, because the items may have different parents and their own x and
            // y couldn't be compared.
            const QRectF b = s.sceneRect(button), c = s.sceneRect(card), g = s.sceneRect(settings);
            // At 460x760 this is 696: both the card and the quote have to end at or above that
            // line.
            const qreal barTop = size.height() - 64; // the floating tab bar
            QVERIFY2(c.bottom() <= barTop, qPrintable(QStringLiteral("card ends at %1").arg(c.bottom())));
            // Everything fits: nothing to scroll, the quote above the bar too.
            QVERIFY(!s.find(QStringLiteral("homeFlick"))->property("interactive").toBool());
            const QRectF q = s.sceneRect(s.find(QStringLiteral("quoteArea")));
            // The quote area has to fit between the card's lower edge and the tab bar; the message
            // gives both its edges, so a failure shows which side was crossed.
            QVERIFY2(q.bottom() <= barTop && q.top() >= c.bottom(), qPrintable(QStringLiteral("quote %1..%2").arg(q.top()).arg(q.bottom())));
            QVERIFY(g.top() >= 0 && g.right() <= size.width());
            QVERIFY(b.bottom() < c.top());
            QVERIFY(g.bottom() < b.top());
            // The button's size follows the window's height alone: 800x600 gets 200 although it is
            // wider than 460x760, which gets 240.
            QCOMPARE(b.width(), size.height() < 600 ? 150.0 : size.height() < 700 ? 200.0 : size.height() < 900 ? 240.0 : 280.0);
            QCOMPARE(b.center().x(), size.width() / 2.0);
        };

        // Disconnected: nothing moves.
        QStringList t = s.texts();
        QVERIFY2(t.contains(QStringLiteral("Премиум")), qPrintable(t.join(QLatin1Char('|'))));
        QVERIFY(t.contains(QStringLiteral("До 01.07.2026")));
        QVERIFY(t.contains(QStringLiteral("DISCONNECTED")));
        QVERIFY(t.contains(QStringLiteral("Соединение не защищено")));
        QVERIFY(t.contains(QStringLiteral("ЛОКАЦИЯ")));
        QVERIFY(t.contains(QStringLiteral("Country de-fra-1")));
        QVERIFY(t.contains(QStringLiteral("Отключен")));
        checkLayout();
        QVERIFY(shown(s.find(QStringLiteral("powerIcon"))));
        s.screenshot(QStringLiteral("home_disconnected_") + sizeName(size));

        // Connecting: the ring turns in place of the icon.
        Gate start;
        // The start call hangs on the gate until start.open(), so the connecting state lasts as
        // long as the checks and the picture need.
        s.world.channel->handlers.insert(QStringLiteral("start"), FakeChannel::waitFor(&start));
        s.click(s.find(QStringLiteral("connectButton")));
        QTRY_VERIFY(s.texts().contains(QStringLiteral("CONNECTING...")));
        QVERIFY(s.texts().contains(QStringLiteral("Устанавливается соединение")));
        QVERIFY(shown(s.find(QStringLiteral("progressRing"))));
        QVERIFY(!shown(s.find(QStringLiteral("powerIcon"))));
        QTest::qWait(kColorMs + 100);
        checkLayout();
        s.screenshot(QStringLiteral("home_connecting_") + sizeName(size));

        // Connected: green, with a quote.
        start.open();
        QTRY_COMPARE(s.world.channel->count(QStringLiteral("start")), 1);
        // The connected state comes from an event the test pushes itself, after the start call has
        // been counted.
        s.world.channel->push(QStringLiteral("vpn_connected"));
        QTRY_VERIFY(s.texts().contains(QStringLiteral("CONNECTED")));
        t = s.texts();
        QVERIFY(t.contains(QStringLiteral("Соединение защищено")));
        QVERIFY(t.contains(QStringLiteral("Подключен")));
        QTRY_VERIFY(s.texts().contains(kQuoteAttribution));
        t = s.texts();
        // Checks just the opening quotation mark, so the test doesn't depend on the quote's
        // wording.
        QVERIFY(std::any_of(t.begin(), t.end(), [](const QString &x) { return x.startsWith(QStringLiteral("«")); }));
        QTest::qWait(kFadeMs + 100);
        checkLayout();
        s.screenshot(QStringLiteral("home_connected_") + sizeName(size));
    }

    // Connected, nothing ticks but the dot's timer (its redraw rate is
    // measured in bench/, not here; disconnected: test_screens_at_rest).
    void connectedOnlyTheDotTicks()
    {
        Screen s;
        s.world.signIn();
        QVERIFY(s.show());
        s.world.connectTo(makeServer(QStringLiteral("de")));
        QTRY_COMPARE(s.controller()->status(), QStringLiteral("connected"));
        const QStringList onlyDot{QStringLiteral("dotPulseTimer")};
        // Compares the whole list, so an extra ticker fails as surely as a missing dot timer. The
        // 3 seconds leave time for the transitions of connecting to run out.
        QTRY_VERIFY2_WITH_TIMEOUT(s.runningTickers() == onlyDot, qPrintable(s.runningTickers().join(u',')), 3000);
        // So the shell's blurred tab bar may stop following the page's redraws.
        const QQuickItem *page = s.view->rootObject()->property("page").value<QQuickItem *>();
        QVERIFY(page && page->property("backdropStill").toBool());

        // Hidden: not even the dot.
        s.view->hide();
        QTRY_COMPARE(s.runningTickers(), QStringList());
    }

    // Connected and at rest, the dot breathes in a child window of its own
    // and the main window draws nothing; anything over it (a dialog) or
    // around it (a scroll that clips it) brings it back into the scene.
    void dotBreathesApart()
    {
        Screen s;
        // This plan brings up the welcome dialog, which serves here as the thing that covers the
        // dot.
        s.world.signIn(QStringLiteral("Free Trial"), 3);
        QVERIFY(s.show(QSize(460, 560)));
        auto *dot = qobject_cast<BreathingDot *>(s.find(QStringLiteral("breathingDot")));
        QVERIFY(dot);
        QTRY_VERIFY(s.texts().contains(QStringLiteral("Добро пожаловать!")));

        s.world.connectTo(makeServer(QStringLiteral("de")));
        QTRY_COMPARE(s.controller()->status(), QStringLiteral("connected"));
        // The welcome dialog lies over the whole window.
        QTest::qWait(kColorMs + 300);
        // Two separate conditions: pulsing goes with the connection, being apart also needs the
        // dot uncovered. Under the dialog the first holds and the second doesn't.
        QVERIFY(dot->pulsing());
        QVERIFY(!dot->isApart());
        s.key(Qt::Key_Return);
        QTRY_VERIFY(!s.find<QObject>(QStringLiteral("welcomeDialog"))->property("visible").toBool());

        QTRY_VERIFY(dot->isApart());
        QWindow *own = dot->apartWindow();
        QVERIFY(own);
        QCOMPARE(own->parent(), s.view.get());
        QVERIFY(own->isVisible());
        // A window's geometry is in whole pixels and, for a child, relative to its parent, so the
        // dot's scene rectangle is rounded outwards first: an edge pair of 10.4 and 18.6 becomes
        // 10 and 19.
        QCOMPARE(QRectF(own->geometry()), s.sceneRect(dot).toAlignedRect().toRectF());
        // Without this flag the small window would take the clicks and touches meant for the page
        // beneath it.
        QVERIFY(own->flags().testFlag(Qt::WindowTransparentForInput));

        // Only the small window paints the breath.
        const int paints = dot->apartPaints();
        // The paint counter keeps running, so its value is taken before these 700 ms and the
        // difference is judged: no frame from the main window, at least two from the small one.
        QCOMPARE(s.framesDuring(700), 0);
        QVERIFY2(dot->apartPaints() - paints >= 2, qPrintable(QString::number(dot->apartPaints() - paints)));

        // Scrolled so that the list's edge cuts through the dot.
        auto *flick = s.find(QStringLiteral("homeFlick"));
        // The dot's place within the scrolled content: its distance from the list's top edge plus
        // what is already scrolled. With the dot at 120, the list at 20 and contentY 0 this is
        // 100, and a contentY of 105 leaves the dot's top 5 pixels above the edge.
        const qreal dotTop = s.sceneRect(dot).top() - s.sceneRect(flick).top() + flick->property("contentY").toReal();
        flick->setProperty("contentY", dotTop + 5);
        QTRY_VERIFY(!dot->isApart());
        QVERIFY(!own->isVisible());
        // The breath goes on in the scene now, so the main window has to draw again.
        QVERIFY(s.framesDuring(700) >= 2);
        flick->setProperty("contentY", 0);
        QTRY_VERIFY(dot->isApart());

        // Disconnected: back in the scene, and the window is gone.
        s.world.channel->push(QStringLiteral("vpn_disconnected"));
        QTRY_VERIFY(!dot->pulsing());
        QVERIFY(!dot->isApart());
        // Scrolling merely hid the window; disconnecting gives it up, so the pointer in own
        // mustn't be used from here on.
        QVERIFY(!dot->apartWindow());
    }

    void keyboard()
    {
        Screen s;
        s.world.signIn();
        QVERIFY(s.show());
        QQuickItem *settings = s.find(QStringLiteral("settingsButton"));
        QQuickItem *button = s.find(QStringLiteral("connectButton"));
        QQuickItem *card = s.find(QStringLiteral("locationCard"));
        QVERIFY(!button->hasActiveFocus()); // not on a desktop

        // Tab goes from the settings button to the connect button to the card; the arrow keys move
        // between the last two.
        s.key(Qt::Key_Tab);
        QCOMPARE(s.focused(), settings);
        s.screenshot(QStringLiteral("home_settings_focused_460x760"));
        s.key(Qt::Key_Tab);
        QCOMPARE(s.focused(), button);
        QVERIFY(shown(s.find(QStringLiteral("connectFocusRing"))));
        s.key(Qt::Key_Tab);
        QCOMPARE(s.focused(), card);
        QVERIFY(shown(s.find(QStringLiteral("cardFocusRing"))));
        s.key(Qt::Key_Up);
        QCOMPARE(s.focused(), button);

        s.key(Qt::Key_Return);
        QTRY_VERIFY(s.texts().contains(QStringLiteral("CONNECTING...")));
        s.key(Qt::Key_Down);
        QCOMPARE(s.focused(), card);
        s.key(Qt::Key_Return);
        QCOMPARE(s.router.location(), QStringLiteral("/locations"));
        // The attempt ends before the world does.
        QTRY_COMPARE(s.world.channel->count(QStringLiteral("start")), 1);
    }

    void television()
    {
        Screen s;
        s.world.signIn();
        // Set before show(), so the page comes up in its television form.
        s.world.registry->isTvProvider()->setValue(true);
        QVERIFY(s.show(QSize(1280, 720)));
        QQuickItem *button = s.find(QStringLiteral("connectButton"));
        // Fixed at 150 on a television; by the desktop steps a height of 720 would give 240.
        QCOMPARE(button->width(), 150.0);
        // Focus has to arrive without a Tab press, so that the remote's select key works at once.
        QTRY_VERIFY(button->hasActiveFocus());
        QCOMPARE(s.find(QStringLiteral("powerIcon"))->property("color").value<QColor>(), QColor(Qt::white));
        s.screenshot(QStringLiteral("home_tv_1280x720"));
        s.key(Qt::Key_Select);
        QTRY_VERIFY(s.texts().contains(QStringLiteral("CONNECTING...")));
        QTRY_COMPARE(s.world.channel->count(QStringLiteral("start")), 1);
    }

    void tapWithoutSubscriptionOpensSettings()
    {
        Screen s;
        s.world.signIn(QStringLiteral("Премиум"), 0, false);
        QVERIFY(s.show());
        QVERIFY(s.texts().contains(QStringLiteral("Нет подписки")));
        s.click(s.find(QStringLiteral("connectButton")));
        QCOMPARE(s.router.location(), QStringLiteral("/settings"));
        // The tap leads to the settings in place of a connection, so the status must not have
        // moved.
        QCOMPARE(s.world.status(), VpnStatus::Disconnected);
    }

    void settingsButton()
    {
        Screen s;
        s.world.signIn();
        QVERIFY(s.show());
        s.click(s.find(QStringLiteral("settingsButton")));
        QCOMPARE(s.router.location(), QStringLiteral("/settings"));
    }

    void welcomeDialog()
    {
        Screen s;
        s.world.signIn(QStringLiteral("Free Trial"), 3);
        QVERIFY(s.show());
        QTRY_VERIFY(s.texts().contains(QStringLiteral("Добро пожаловать!")));
        QVERIFY(s.texts().contains(
            QStringLiteral("В подарок за регистрацию — 3 дня бесплатного доступа к Corvane VPN.")));
        QTest::qWait(300); // the dialog's own opening transition
        s.screenshot(QStringLiteral("home_welcome_460x760"));
        // A tap outside leaves it open; its button, from the keyboard, closes it.
        QTest::mouseClick(s.view.get(), Qt::LeftButton, {}, QPoint(10, 10));
        QTest::qWait(50);
        QVERIFY(s.find<QObject>(QStringLiteral("welcomeDialog"))->property("visible").toBool());
        QCOMPARE(s.focused()->objectName(), QStringLiteral("welcomeThanksButton"));
        s.key(Qt::Key_Return);
        QTRY_VERIFY(!s.find<QObject>(QStringLiteral("welcomeDialog"))->property("visible").toBool());
        // Compared as an optional, so a preference that was never written fails just like one
        // stored as false.
        QCOMPARE(s.world.prefs->getBool(prefs::freeTrialDialogShown), std::optional<bool>(true));
    }

    void warningDialogs_data()
    {
        QTest::addColumn<int>("days");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("2 days") << 2 << "Осталось 2 дня подписки" << "Через 2 дня истечёт подписка. Продлите заранее.";
        QTest::newRow("last day") << 1 << "Последний день подписки"
                                  << "Сегодня истекает ваша подписка. Продлите чтобы не потерять доступ.";
    }
    void warningDialogs()
    {
        QFETCH(int, days);
        QFETCH(QString, title);
        QFETCH(QString, text);
        Screen s;
        s.world.signIn(QStringLiteral("Премиум"), days);
        QVERIFY(s.show());
        QTRY_VERIFY(s.texts().contains(title));
        QVERIFY(s.texts().contains(text));
        QVERIFY(s.texts().contains(QStringLiteral("Закрыть")));
        QTest::qWait(300);
        s.screenshot(QStringLiteral("home_warning_%1d_460x760").arg(days));
        // One press has to do both: open the settings and close the dialog.
        s.click(s.find(QStringLiteral("warningRenewButton")));
        QCOMPARE(s.router.location(), QStringLiteral("/settings"));
        QTRY_VERIFY(!s.find<QObject>(QStringLiteral("subscriptionWarningDialog"))->property("visible").toBool());
    }

    void warningDialogClosesOnATapOutside()
    {
        Screen s;
        s.world.signIn(QStringLiteral("Премиум"), 1);
        QVERIFY(s.show());
        QTRY_VERIFY(s.texts().contains(QStringLiteral("Последний день подписки")));
        QTest::qWait(300);
        QTest::mouseClick(s.view.get(), Qt::LeftButton, {}, QPoint(10, 10));
        QTRY_VERIFY(!s.find<QObject>(QStringLiteral("subscriptionWarningDialog"))->property("visible").toBool());
        // Dismissing the warning leaves the user on the home screen, unlike the renew button.
        QCOMPARE(s.router.location(), QStringLiteral("/"));
    }

    void banners()
    {
        Screen s;
        s.world.signIn();
        // Stored before show(), as if left by an earlier run; the banner then appears without a
        // connection attempt.
        s.world.prefs->setString(prefs::vpnCrashLog,
                                 QStringLiteral("[2026-06-01 12:00:00.000] PlatformException: START — the tunnel core "
                                                "exited: failed to listen on 127.0.0.1:10808: address already in use"));
        s.world.lookup->online = false;
        QVERIFY(s.show());
        QQuickItem *crash = s.find(QStringLiteral("crashBanner"));
        QTRY_VERIFY(shown(crash));

        s.click(s.find(QStringLiteral("connectButton")));
        QTRY_VERIFY(s.texts().contains(QStringLiteral("Нет подключения к сети")));
        s.screenshot(QStringLiteral("home_no_network_460x760"));
        s.click(crash);
        QVERIFY(!shown(crash));

        // Back online, so the next attempt gets past the network check and meets the expired
        // subscription.
        s.world.lookup->online = true;
        s.world.api.expired = true;
        s.click(s.find(QStringLiteral("connectButton")));
        QTRY_VERIFY(s.texts().contains(QStringLiteral("Подписка истекла")));
        // The new failure has to replace the earlier banner, not join it.
        QVERIFY(!s.texts().contains(QStringLiteral("Нет подключения к сети")));
        s.screenshot(QStringLiteral("home_expired_460x760"));
        // Searched for inside its own banner, so a button of the same name in another banner can't
        // be hit instead.
        s.click(s.find(QStringLiteral("expiredBanner"))->findChild<QQuickItem *>(QStringLiteral("bannerAction")));
        QCOMPARE(s.router.location(), QStringLiteral("/settings"));
    }

    void switchNotice()
    {
        Screen s;
        s.world.signIn();
        QVERIFY(s.show());
        const QString text = QStringLiteral("Переключились на Амстердам (Нидерланды)");
        // Connects through the service, not the button, because the notice text travels in the
        // connect options.
        fireAndForget(s.world.vpn()->connect(VpnConnectOptions{makeServer(QStringLiteral("nl"), QStringLiteral("NL")), text}));
        QTRY_VERIFY(s.texts().contains(text));
        // The text sits inside its plate, and the plate inside the window.
        QQuickItem *notice = s.find(QStringLiteral("switchNotice"));
        QVERIFY(notice);
        QQuickItem *label = nullptr;
        // The label is found by its text, among all the descendants of the notice.
        for (QQuickItem *item : notice->findChildren<QQuickItem *>())
            if (item->property("text").toString() == text)
                label = item;
        QVERIFY(label);
        // Uses the implicit width, the room the text wants, because a label squeezed to the
        // plate's width would pass even with its text cut off or spilling over.
        const QRectF inside = label->mapRectToItem(notice, QRectF(0, 0, label->implicitWidth(), label->height()));
        QVERIFY2(QRectF(0, 0, notice->width(), notice->height()).contains(inside),
                 qPrintable(QStringLiteral("%1 wide plate, text to x %2").arg(notice->width()).arg(inside.right())));
        const QRectF plate = notice->mapRectToScene(QRectF(0, 0, notice->width(), notice->height()));
        QVERIFY(plate.left() >= 0 && plate.right() <= notice->window()->width());
        // The notice has to clear itself: nothing here dismisses it, and the check waits up to
        // QTRY's default of 5 seconds.
        QTRY_VERIFY(!s.world.vpn()->state().switchNotice());
    }
};

// The class with Q_OBJECT lives in this source file and not in a header, so its moc output has to
// be included below.
CORVANE_UI_TEST_MAIN(TestHomeScreen)
#include "test_home_screen.moc"
