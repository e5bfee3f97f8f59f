// The locations screen's real QML in an offscreen window, against the
// loopback backend: what the list shows and in which colours, the keyboard
// path through it, the notice without a subscription, the offline view, and
// the layout at small and large window sizes. QML warnings fail the test.

#include "test_locations_world.h"

#include "qml_harness.h"

#include <QTimer>

using namespace corvane;
using namespace corvane::testing;

namespace {

// Codes missing here, such as TR or KZ, keep the "Country TR" form that server() wrote, so a check
// on a country title needs its code in this table.
const QHash<QString, QString> kCountries{{"DE", "Германия"}, {"NL", "Нидерланды"}, {"FI", "Финляндия"},
                                         {"US", "США"},      {"PL", "Польша"},     {"ZZ", "Неизвестная"}};

// Tests prepare the world with serve() and signIn() before they call show(), and they use
// controller() after it, because the controller is looked up inside the loaded page.
struct Screen : ScreenWindow<World> {
    Screen() : ScreenWindow(QStringLiteral("/locations")) {}

    // Servers as short texts, with real country names; `ms` by id.
    void serve(const QString &specs, const QHash<QString, int> &ms)
    {
        world.api.list = servers(specs);
        // The port is what ties a server to its latency, since PingChannel looks answers up by
        // port and server() gives all servers the same one. With "d:DE n1:NL n2:NL" the ports
        // become 3001, 3002 and 3003, so {"n2", 20} is stored as 20 under 3003. An id without an
        // entry in `ms` gets no answer and counts as unreachable.
        int port = 3000;
        for (Server &s : world.api.list) {
            s.country = kCountries.value(s.countryCode, s.country);
            s.port = ++port;
            if (ms.contains(s.id))
                world.channel->msByPort.insert(port, ms.value(s.id));
        }
        // The emptiness test has to come first, as first() on an empty list is undefined. Just the
        // leading server gets the video title, so a YouTube server must open the specs.
        if (!world.api.list.isEmpty() && world.api.list.first().isYouTube())
            world.api.list.first().name = QStringLiteral("YouTube без рекламы");
    }

    // False means that the page did not load or that it holds no LocationsController. This method
    // hides the one in the base class, which is why the call below names ScreenWindow; without the
    // qualifier it would call itself.
    bool show(QSize size = QSize(460, 760))
    {
        if (!ScreenWindow::show("features/locations/locations_screen.qml", size)
            || !controller())
            return false;
        // Delays this short let the offline view notice the backend well within the five seconds a
        // QTRY check waits by default.
        controller()->setWatchTimings(std::chrono::milliseconds(30), std::chrono::milliseconds(20));
        return true;
    }

    // The lookup is repeated on every call, so no pointer is held that could dangle once the page
    // is replaced. It goes through pageItem() and needs a loaded page.
    LocationsController *controller() const { return pageItem()->findChild<LocationsController *>(); }
};

} // namespace

class TestLocationsScreen : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { watchWarnings("corvane."); }
    // Runs before each test and each data row, so that cleanup() reports a warning against the row
    // that raised it.
    void init() { capturedWarnings().clear(); }
    void cleanup() { QVERIFY2(capturedWarnings().isEmpty(), qPrintable(capturedWarnings().join(QLatin1Char('\n')))); }

    void listShowsLocationsLatenciesAndColours()
    {
        Screen s;
        s.serve(QStringLiteral("y:DE::youtube:Франкфурт n1:NL:::Амстердам n2:NL:::Роттердам n3:NL:::Утрехт "
                               "f:FI:::Хельсинки u:US:::Нью-Йорк h:NL:hysteria2::Амстердам"),
                {{"y", 45}, {"n1", 120}, {"n2", 300}, {"n3", 80}, {"u", 160}});
        // The backend has to listen before the page loads here;
        // offlineViewRetriesAndReloadsByItself() leaves this step out to get the offline view.
        QVERIFY(s.world.api.up());
        s.world.signIn(true);
        QVERIFY(s.show());
        QTRY_COMPARE(s.controller()->view(), QStringLiteral("list"));
        // The list can appear before its pings are answered, so a latency is awaited before the
        // texts are collected once for the checks below.
        QTRY_VERIFY(s.text(QStringLiteral("160 ms")));

        const QStringList texts = s.texts();
        // The Dutch group shows its best latency: of 120, 300 and 80 it takes 80 ms. It also
        // counts "3 сервера" although four servers are Dutch, because the hysteria2 one stands
        // among the reserves.
        for (const char *t : {"Локации", "Автовыбор", "Лучший сервер по пингу", "YouTube без рекламы", "Нидерланды",
                              "3 сервера", "Финляндия", "Хельсинки", "Резервные", "онлайн", "--", "45 ms", "80 ms"})
            QVERIFY2(texts.contains(QString::fromUtf8(t)), t);
        // The video location comes first; the reserve heading after the main ones.
        QVERIFY(texts.indexOf(QStringLiteral("YouTube без рекламы")) < texts.indexOf(QStringLiteral("Нидерланды")));
        QVERIFY(texts.indexOf(QStringLiteral("США")) < texts.indexOf(QStringLiteral("Резервные")));
        // The samples cover three colour bands: 45 ms falls in the lowest, 120 and 160 ms share
        // the middle one and 300 ms is in the highest. The exact borders between them are not
        // tested.
        QCOMPARE(s.text(QStringLiteral("160 ms"))->property("color").value<QColor>(), QColor("#FFA726"));
        QCOMPARE(s.text(QStringLiteral("45 ms"))->property("color").value<QColor>(), QColor("#66BB6A"));
        s.screenshot(QStringLiteral("locations-list"));

        // Expanded: numbered rows with their own latency and colour.
        s.click(s.named(QStringLiteral("expand_NL_vless_")));
        // The third row is the last of the group, so its presence shows that the group opened down
        // to its end.
        QTRY_VERIFY(s.text(QStringLiteral("Нидерланды #3")));
        QVERIFY(s.text(QStringLiteral("Роттердам")));
        // This value appears on the expanded row alone, since the group's own badge keeps the best
        // latency.
        QCOMPARE(s.text(QStringLiteral("300 ms"))->property("color").value<QColor>(), QColor("#EF5350"));
        QCOMPARE(s.text(QStringLiteral("120 ms"))->property("color").value<QColor>(), QColor("#FFA726"));
        s.screenshot(QStringLiteral("locations-expanded"));
        s.click(s.named(QStringLiteral("expand_NL_vless_")));
        QTRY_VERIFY(!s.text(QStringLiteral("Нидерланды #3")));

        // A server that did not answer: "--" in grey on its group and its own
        // row (as on the automatic entry, which has no latency), and no ring
        // that measures forever.
        s.click(s.named(QStringLiteral("expand_FI_vless_")));
        // A group with one server shows the city on its heading, and the opened row repeats it,
        // which makes two.
        QTRY_COMPARE(s.texts().count(QStringLiteral("Хельсинки")), 2);
        // The three are the automatic entry, the Finnish group and its row. The reserve server has
        // no latency either but adds no "--".
        QCOMPARE(s.texts().count(QStringLiteral("--")), 3);
        QVERIFY(!s.named(QStringLiteral("measuringRing")));
        // text() hands back a single item, so the visible items are walked to check the colour of
        // all three badges.
        for (QQuickItem *item : s.visibleItems())
            if (item->inherits("QQuickText") && item->property("text").toString() == QLatin1String("--"))
                QCOMPARE(item->property("color").value<QColor>(), QColor("#757575"));
        s.screenshot(QStringLiteral("locations-unreachable"));
    }

    void keyboardChoosesAServer()
    {
        Screen s;
        s.serve(QStringLiteral("d:DE n1:NL n2:NL"), {{"d", 30}, {"n1", 50}, {"n2", 20}});
        QVERIFY(s.world.api.up());
        s.world.lookup->online = true;
        s.world.signIn(true);
        QVERIFY(s.show());
        QTRY_COMPARE(s.controller()->view(), QStringLiteral("list"));

        QQuickItem *autoEntry = s.named(QStringLiteral("autoEntry"));
        // The Tab reason makes this count as keyboard focus, and the row's focus mark is expected
        // to show for it.
        autoEntry->forceActiveFocus(Qt::TabFocusReason);
        QVERIFY(autoEntry->hasActiveFocus());
        QVERIFY(s.named(QStringLiteral("autoEntry"))->findChild<QQuickItem *>(QStringLiteral("rowFocus"))->isVisible());
        s.key(Qt::Key_Up);
        QCOMPARE(s.focused()->objectName(), QStringLiteral("refreshButton"));
        // The first Down returns from the refresh button to the automatic entry, and the second
        // moves on into the list.
        s.key(Qt::Key_Down);
        s.key(Qt::Key_Down); // into the list: the first location
        QVERIFY(s.named(QStringLiteral("serverList"))->hasActiveFocus());
        s.key(Qt::Key_Down); // Нидерланды
        s.key(Qt::Key_Right);
        // The rows must exist before the next Down, or the key would move past the group instead
        // of into it.
        QTRY_VERIFY(s.text(QStringLiteral("Нидерланды #2")));
        // Rows keep the order in which the servers were served: n2 is #2 although its 20 ms beats
        // the 50 ms of n1. Two steps from the heading therefore land on n2.
        s.key(Qt::Key_Down);
        s.key(Qt::Key_Down); // Нидерланды #2
        s.key(Qt::Key_Return);

        QTRY_COMPARE(s.router.location(), QStringLiteral("/"));
        // Choosing a server leaves the screen and also starts a connection, seen here as a single
        // config request that carries the chosen id.
        QTRY_COMPARE(s.world.api.count(QStringLiteral("/api/config")), 1);
        QCOMPARE(s.world.api.lastQuery(QStringLiteral("/api/config")).queryItemValue(QStringLiteral("serverId")),
                 QStringLiteral("n2"));
        QCOMPARE(s.world.prefs->getString(prefs::preferredServerId), QStringLiteral("n2"));
    }

    void withoutSubscriptionANoticeOutlivesTheScreen()
    {
        Screen s;
        s.serve(QStringLiteral("d:DE"), {{"d", 30}});
        QVERIFY(s.world.api.up());
        s.world.signIn(false);
        QVERIFY(s.show());
        QTRY_COMPARE(s.controller()->view(), QStringLiteral("list"));
        s.click(s.text(QStringLiteral("Германия")));
        QTRY_COMPARE(s.router.location(), QStringLiteral("/settings"));
        QQuickItem *notice = nullptr;
        // The assignment sits inside the retried check, so the lookup repeats until the notice
        // exists and the pointer is then kept for the checks that follow.
        QTRY_VERIFY((notice = s.named(QStringLiteral("floatingNotice"))));
        QCOMPARE(notice->property("text").toString(), QStringLiteral("Для выбора сервера нужна активная подписка"));
        // A refused choice must leave no preference behind, otherwise a later connection could
        // pick up a server the user was not allowed to select.
        QVERIFY(!s.world.prefs->contains(prefs::preferredServerId));
        QTRY_COMPARE(notice->opacity(), 1.0);
        s.screenshot(QStringLiteral("locations-notice"));
        // The next screen replaces this one; the notice stays over it.
        s.view->rootObject()->setProperty("source", QUrl());
        // The search starts from the window's content, because controller() goes through the page
        // that has just been unloaded.
        QTRY_VERIFY(!s.view->contentItem()->findChild<LocationsController *>());
        QVERIFY(s.named(QStringLiteral("floatingNotice")));
    }

    void offlineViewRetriesAndReloadsByItself()
    {
        Screen s;
        s.serve(QStringLiteral("d:DE n:NL"), {{"d", 30}, {"n", 60}});
        s.world.signIn(true);
        QVERIFY(s.show()); // the backend is not there
        QTRY_COMPARE(s.controller()->view(), QStringLiteral("offline"));
        QTRY_VERIFY(s.text(QStringLiteral("Нет подключения к сети")));
        QVERIFY(s.text(QStringLiteral("Список серверов загрузится\nавтоматически при появлении сети")));
        QVERIFY(!s.text(QStringLiteral("Автовыбор")));
        s.screenshot(QStringLiteral("locations-offline"));

        QQuickItem *retry = s.named(QStringLiteral("retryButton"));
        // Repeated retries must not stack up watchers; after three clicks there is still one
        // timer.
        for (int i = 0; i < 3; ++i)
            s.click(retry);
        QCOMPARE(s.controller()->findChildren<QTimer *>(QStringLiteral("networkWatcher")).size(), 1);
        retry->forceActiveFocus(Qt::TabFocusReason);
        s.key(Qt::Key_Space);
        // A retry runs asynchronously, so the return to the offline view is awaited rather than
        // read at once.
        QTRY_COMPARE(s.controller()->view(), QStringLiteral("offline"));

        // From here on no key or click is sent, so the list can appear through the watcher alone.
        QVERIFY(s.world.api.up());
        s.world.lookup->online = true;
        QTRY_COMPARE(s.controller()->view(), QStringLiteral("list"));
        QTRY_VERIFY(s.text(QStringLiteral("60 ms")));
        // Once the list is loaded the watcher has to stop, or it would go on polling behind a
        // working screen.
        QTRY_VERIFY(!s.controller()->watcherActive());
    }

    void layoutHoldsAtWindowSizes_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("800x600") << QSize(800, 600);
        QTest::newRow("1920x1080") << QSize(1920, 1080);
        QTest::newRow("360x520") << QSize(360, 520);
    }
    void layoutHoldsAtWindowSizes()
    {
        QFETCH(QSize, size);
        Screen s;
        // Enough locations that the list outgrows the small window.
        s.serve(QStringLiteral("y:DE::youtube n1:NL n2:NL u:US:::Нью-Йорк f:FI:::Хельсинки t:TR:::Стамбул "
                               "k:KZ:::Алматы g:GB:::Лондон p:PL:::Варшава h:NL:hysteria2"),
                {{"y", 12}, {"n1", 90}, {"n2", 40}, {"p", 260}, {"u", 130}, {"f", 150}, {"t", 170}, {"k", 200}, {"g", 220}});
        QVERIFY(s.world.api.up());
        s.world.signIn(true);
        QVERIFY(s.show(size));
        QTRY_VERIFY(s.text(QStringLiteral("12 ms")));

        QQuickItem *autoEntry = s.named(QStringLiteral("autoEntry"));
        const QRectF row = autoEntry->mapRectToScene(QRectF(0, 0, autoEntry->width(), autoEntry->height()));
        // The column stops growing at 760 pixels and stays centred: in the 1920 wide window its
        // middle must lie at 960, in the 360 wide one at 180, give or take a pixel for rounding.
        QVERIFY(row.width() <= 760);
        QVERIFY(qAbs(row.center().x() - size.width() / 2.0) <= 1);
        // Titles and badges never overlap.
        for (const QString &pair : {QStringLiteral("Автовыбор|--"), QStringLiteral("YouTube без рекламы|12 ms")}) {
            QQuickItem *title = s.text(pair.section(QLatin1Char('|'), 0, 0));
            QQuickItem *badge = s.text(pair.section(QLatin1Char('|'), 1, 1));
            QVERIFY2(title && badge, qPrintable(pair));
            // contentWidth is the width of the painted text. The item itself may be wider, and
            // measuring that would report overlaps nobody can see.
            const qreal titleRight = title->mapToScene(QPointF(title->property("contentWidth").toReal(), 0)).x();
            QVERIFY2(titleRight < badge->mapToScene(QPointF(0, 0)).x(), qPrintable(pair));
        }
        s.screenshot(QStringLiteral("locations-") + QString::fromLatin1(QTest::currentDataTag()));

        // The end of the list is reached at every size: the last location
        // (Warsaw, 260 ms) and the reserve server under it, whole and inside
        // the window once the list is scrolled to its end.
        QQuickItem *list = s.named(QStringLiteral("serverList"));
        QVERIFY(list);
        // positionViewAtEnd is a method of the QML ListView without a public C++ header, so it is
        // called by name.
        QMetaObject::invokeMethod(list, "positionViewAtEnd");
        for (const QString &text : {QStringLiteral("260 ms"), QStringLiteral("City h")}) {
            // A ListView creates its rows as they come near the visible area, so the texts may
            // turn up only some time after the jump. "City h" is the name server() makes up for
            // the reserve server, whose spec gives no city.
            QTRY_VERIFY2(s.text(text), qPrintable(text));
            QQuickItem *item = s.text(text);
            const QRectF shown = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
            QVERIFY2(shown.bottom() <= size.height() && shown.top() >= 0,
                     qPrintable(QStringLiteral("%1 at %2..%3").arg(text).arg(shown.top()).arg(shown.bottom())));
        }
    }
};

CORVANE_UI_TEST_MAIN(TestLocationsScreen)

#include "test_locations_screen.moc"
