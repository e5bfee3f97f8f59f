// The main shell's real QML with the real router, offscreen: tabs by click and
// by keys, the two-step back action, television focus and the pill.

#include "core/services/state_controller.h"
#include "core/services/update_service.h"
#include "core/storage/preferences.h"
#include "dev_http.h"
#include "service_process.h"
#include "features/shell/main_shell_controller.h"
#include "qml_harness.h"
#include "router.h"
#include "tab_locations.h"

#include <QQmlComponent>
#include <QQmlContext>

using namespace corvane;
using namespace corvane::testing;

namespace {

// Loads the shell's QML in a window and steers it through a real router, then reads the result
// back from item properties, focus and the route. The harness ties the router to the QML engine
// and gives the tests short ways to reach tabs and animations by object name. Each test makes its
// own harness, sets preferences, the television flag or the update service where it needs them,
// and only then opens the shell. QML warnings are gathered around every test and fail it.
struct ShellHarness : QmlHarness {
    Router router{Router::Session{[] { return false; }, [] { return true; }, [] { return true; }},
                  QStringLiteral("/")};

    ShellHarness()
    {
        // The lambda keeps a pointer to this harness, so the harness must not be copied or moved
        // once built.
        prepareEngine = [this](QQmlEngine *engine) { router.attachTo(engine); };
        hostProperties.insert(QStringLiteral("shellPage"), dataUrl("tab_page.qml"));
    }

    bool open(const QString &location, QSize size = QSize(460, 760))
    {
        // The route is set before the page loads, so the shell is built on this location and does
        // not travel to it from another.
        router.go(location);
        view = nullptr;
        if (!show(moduleUrl("features/shell/main_shell.qml"), size, true))
            return false;
        QCoreApplication::processEvents(); // the shell settles on its first location
        return true;
    }
    QQuickItem *tab(int i) const { return find(QStringLiteral("tab%1").arg(i)); }
    bool shows(int tabIndex, const char *decoration) const
    {
        // A missing decoration and a hidden one both give false, so a negated check accepts
        // either. The tab itself must exist.
        auto *d = tab(tabIndex)->findChild<QQuickItem *>(QLatin1String(decoration));
        return d && d->isVisible();
    }
    int currentIndex() const { return pageItem()->property("currentIndex").toInt(); }
    QObject *animation(const char *name) const { return host()->findChild<QObject *>(QLatin1String(name)); }
    // Jumps the animation to its end values, so a test need not wait for the time to pass.
    void finish(const char *name) const { QMetaObject::invokeMethod(animation(name), "complete"); }
    bool running(const char *name) const { return animation(name)->property("running").toBool(); }
};

} // namespace

// The tests fall into groups: tab selection and the pill, update banners, keyboard and television
// focus, and page changes. Tests with a _data function run once per row.
class MainShellTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { watchWarnings(); }
    void init() { capturedWarnings().clear(); }
    // Runs after each data row as well as after each plain test, so a warning is blamed on the row
    // that caused it.
    void cleanup() { QVERIFY2(capturedWarnings().isEmpty(), qPrintable(capturedWarnings().join('\n'))); }

    void selectedTabFollowsLocation_data()
    {
        addTabLocationRows();
    }
    void selectedTabFollowsLocation()
    {
        QFETCH(QString, location);
        QFETCH(int, index);
        ShellHarness h;
        QVERIFY(h.open(location));
        QCOMPARE(h.currentIndex(), index);
        // Checks all four tabs, so a second tab left selected fails as well as a wrong one.
        for (int i = 0; i < 4; ++i)
            QCOMPARE(h.tab(i)->property("selected").toBool(), i == index);
        // Entering the shell on a tab puts the pill there without a slide.
        QVERIFY(!h.running("pillSlide"));
        auto *pill = h.find(QStringLiteral("pill"));
        const qreal tabWidth = h.find(QStringLiteral("tabCapsule"))->width() / 4;
        // The pill sits 3 pixels inside its quarter of the capsule: with tabs 100 wide, index 2
        // gives 203.
        QCOMPARE(pill->x(), index * tabWidth + 3);
        QCOMPARE(pill->height(), 46.0);
    }

    // The update banners over the real shell: the "updated" banner first, then
    // the offer; everything by keyboard, at a small and a large window.
    void updateBanners_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("small") << QSize(360, 520);
        QTest::newRow("large") << QSize(1920, 1080);
    }
    void updateBanners()
    {
        QFETCH(QSize, size);
        DevServer dev;
        QVERIFY(dev.start({QStringLiteral("--no-vpn-servers")}));
        // The offer must be in place before the shell opens, since opening it runs the update
        // check. Build 13 is newer than the 12 set below.
        devRequest(dev.base(), "POST", QStringLiteral("/dev/version"),
                   {{"build", 13}, {"latest", "1.3.0"}, {"url", dev.base() + "/downloads/corvane-1.3.0.deb"}});
        QTemporaryDir tmp;
        ShellHarness h;
        auto prefs = std::make_unique<MemoryPreferences>();
        // Last seen build 11 against a running build of 12 makes this look like the first start
        // after an update; the pending version supplies the banner's text. The variable and the
        // namespace share a name, which works because only namespaces and types are looked up
        // before "::".
        prefs->setInt(prefs::lastSeenBuild, 11);
        prefs->setString(prefs::pendingUpdateVersion, QStringLiteral("1.2.0"));
        h.registry.setPreferences(std::move(prefs));
        QStringList started;
        // Starts from the defaults and replaces just what would reach outside the test: server,
        // temporary folder, installer and exit.
        UpdateService::Options o = UpdateService::defaultOptions(h.registry);
        o.apiBase = dev.apiBase();
        o.buildText = QStringLiteral("12");
        o.tempRoot = tmp.path();
        o.publisherKey = QStringLiteral("5/FioQvsVZr+oZXk3OhLaVaNXSywlj60RsBoXisX8vA=");
        o.installCommand = QStringLiteral("fake-installer {file}");
        // Records the call and reports success without running anything. Program and arguments go
        // into one flat list, so an installer with one argument leaves two entries.
        o.startProcess = [&](const QString &program, const QStringList &args) { started << program << args; return true; };
        // Does nothing, so that an install cannot end the test process.
        o.exitClient = [] {};
        // Attached before the shell opens, so the shell's check finds this service and not one
        // with default options.
        UpdateService::attach(&h.registry, o);
        QVERIFY(h.open(QStringLiteral("/"), size));

        // Presses Tab until the named item has focus, 16 times at most. Focus is tested before
        // each press, so an item that already has it needs none, and the bound keeps an
        // unreachable item from looping forever.
        auto tabTo = [&](const char *name) {
            for (int i = 0; i < 16 && !(h.focused() && h.focused()->objectName() == QLatin1String(name)); ++i)
                h.key(Qt::Key_Tab);
            return h.focused() && h.focused()->objectName() == QLatin1String(name);
        };
        QTRY_VERIFY(h.find(QStringLiteral("updatedBanner")));
        QCOMPARE(h.find(QStringLiteral("updatedBannerText"))->property("text").toString(), QStringLiteral("Обновлено до 1.2.0"));
        const QRectF area = QmlWindow::sceneRect(h.find(QStringLiteral("bannerArea")));
        // The area keeps 14 pixels free on both sides and ends 10 above the navigation bar: a 360
        // wide window gives 14 to 346, a 1920 wide one 14 to 1906.
        QCOMPARE(area.left(), 14.0);
        QCOMPARE(area.right(), size.width() - 14.0);
        QCOMPARE(area.bottom(), size.height() - MainShellController::_navBarHeight(false) - 10);
        QVERIFY(tabTo("updatedClose"));
        h.key(Qt::Key_Return);

        // The offer shows up only now, after the first banner was closed by key.
        QTRY_VERIFY(h.find(QStringLiteral("updateBanner")));
        QTRY_VERIFY(h.find(QStringLiteral("updateClose"))); // not mandatory: a cross
        QCOMPARE(h.find(QStringLiteral("updateBannerText"))->property("text").toString(), QStringLiteral("Доступно обновление 1.3.0"));
        QVERIFY(tabTo("updateAction"));
        h.key(Qt::Key_Return);
        // The first Return on the action downloads; the wait lets the real transfer from the local
        // server finish.
        QTRY_COMPARE(h.find(QStringLiteral("updateBannerText"))->property("text").toString(), QStringLiteral("Готово к установке"));
        QCOMPARE(h.find(QStringLiteral("updatePercent"))->isVisible(), false);
        QTRY_VERIFY2(h.runningTickers().isEmpty(), qPrintable(h.runningTickers().join(u','))); // settles: nothing ticks once downloaded
        // The same action name serves both stages, so this second Return installs.
        QVERIFY(tabTo("updateAction"));
        h.key(Qt::Key_Return);
        QTRY_COMPARE(started.size(), 2);
        QCOMPARE(started[0], QStringLiteral("fake-installer"));
        // Only the end of the path is fixed, because the temporary root differs on every run. It
        // also shows that {file} was replaced.
        QVERIFY(started[1].endsWith(QStringLiteral("/updates/corvane-1.3.0.deb")));
    }

    // The banners' own rules: the "updated" one closes itself when its time
    // is up (5 s, shortened here) and lets the offer in; a mandatory offer has
    // no cross, not even while it downloads or once it is ready.
    void bannerRules_data()
    {
        QTest::addColumn<bool>("justUpdated");
        QTest::addColumn<bool>("mandatory");
        QTest::newRow("updated banner closes itself") << true << false;
        QTest::newRow("mandatory offer has no cross") << false << true;
    }
    void bannerRules()
    {
        QFETCH(bool, justUpdated);
        QFETCH(bool, mandatory);
        DevServer dev;
        QVERIFY(dev.start({QStringLiteral("--no-vpn-servers")}));
        devRequest(dev.base(), "POST", QStringLiteral("/dev/version"),
                   {{"build", 13}, {"latest", "1.3.0"}, {"mandatory", mandatory},
                    {"url", dev.base() + "/downloads/corvane-1.3.0.deb"}});
        QTemporaryDir tmp;
        ShellHarness h;
        auto prefs = std::make_unique<MemoryPreferences>();
        // Without these two values there is no "updated" banner, and the offer comes first.
        if (justUpdated) {
            prefs->setInt(prefs::lastSeenBuild, 11);
            prefs->setString(prefs::pendingUpdateVersion, QStringLiteral("1.2.0"));
        }
        h.registry.setPreferences(std::move(prefs));
        UpdateService::Options o = UpdateService::defaultOptions(h.registry);
        o.apiBase = dev.apiBase();
        o.buildText = QStringLiteral("12");
        o.tempRoot = tmp.path();
        o.exitClient = [] {};
        UpdateService::attach(&h.registry, o);
        QVERIFY(h.open(QStringLiteral("/")));

        if (justUpdated) {
            QTRY_VERIFY(h.find(QStringLiteral("updatedBanner")));
            QQuickItem *updated = h.find(QStringLiteral("updatedBanner"));
            // The real time is checked before it is shortened; the other way round this would read
            // back the test's own 300.
            QCOMPARE(updated->property("timeoutMs").toInt(), 5000);
            updated->setProperty("timeoutMs", 300);
            // Looks at 100 ms of the 300, early enough that a banner closed too soon is told apart
            // from one closed on time.
            QTest::qWait(100);
            QVERIFY(h.find(QStringLiteral("updatedBanner"))); // not before its time
            QTRY_VERIFY(!h.find(QStringLiteral("updatedBanner")));
            QTRY_VERIFY(h.named(QStringLiteral("updateBanner")));
            QTRY_VERIFY(h.named(QStringLiteral("updateClose")));
            // The rest applies to the mandatory row; here the optional offer has appeared with its
            // cross.
            return;
        }
        QTRY_VERIFY(h.named(QStringLiteral("updateBanner")));
        QTRY_VERIFY(h.named(QStringLiteral("updateAction")));
        QVERIFY(!h.named(QStringLiteral("updateClose")));
        h.click(h.named(QStringLiteral("updateAction")));
        QTRY_COMPARE(h.find(QStringLiteral("updateBannerText"))->property("text").toString(), QStringLiteral("Готово к установке"));
        // Waits for the action to return before looking for the cross, so the absence is judged on
        // a finished banner.
        QTRY_VERIFY(h.named(QStringLiteral("updateAction")));
        QVERIFY(!h.named(QStringLiteral("updateClose")));
    }

    void clickSwitchesTabWithoutFocusingIt()
    {
        ShellHarness h;
        QVERIFY(h.open(QStringLiteral("/")));
        // A pointer click must change the route and leave no focus or focus mark on any tab.
        h.click(h.tab(2));
        QCOMPARE(h.router.location(), QStringLiteral("/devices"));
        QCOMPARE(h.currentIndex(), 2);
        QVERIFY(!h.tab(2)->hasActiveFocus());
        for (int i = 0; i < 4; ++i) {
            QVERIFY(!h.shows(i, "tvFocusHighlight"));
            QVERIFY(!h.shows(i, "keyboardFocusRing"));
        }
        // Tapping the current tab goes where it already is.
        h.click(h.tab(2));
        QCOMPARE(h.router.location(), QStringLiteral("/devices"));
    }

    void keysMoveAlongTheTabsAndEnterSwitches()
    {
        ShellHarness h;
        QVERIFY(h.open(QStringLiteral("/locations")));
        h.tap(Qt::Key_Escape); // the back action brings focus to the bar
        QVERIFY(h.tab(1)->hasActiveFocus());
        QVERIFY(h.shows(1, "keyboardFocusRing"));
        QVERIFY(!h.shows(1, "tvFocusHighlight"));

        h.tap(Qt::Key_Right);
        h.tap(Qt::Key_Right);
        QVERIFY(h.tab(3)->hasActiveFocus());
        h.tap(Qt::Key_Right); // the last tab keeps the key and the focus
        QVERIFY(h.tab(3)->hasActiveFocus());
        // Moving focus alone does not navigate: focus has gone from tab 1 to tab 3 while the route
        // stayed.
        QCOMPARE(h.router.location(), QStringLiteral("/locations"));

        // Press and release are sent apart to show that the switch happens on the press.
        h.press(Qt::Key_Return);
        QCOMPARE(h.router.location(), QStringLiteral("/settings"));
        h.release(Qt::Key_Return);

        h.tap(Qt::Key_Left);
        QVERIFY(h.tab(2)->hasActiveFocus());
        h.press(Qt::Key_Select, true); // a held key does not activate
        QCOMPARE(h.router.location(), QStringLiteral("/settings"));
        h.tap(Qt::Key_Select);
        QCOMPARE(h.router.location(), QStringLiteral("/devices"));

        // Focus starts on tab 2, so two presses reach tab 0 and the third checks that the first
        // tab holds it, like the last one above.
        for (int i = 0; i < 3; ++i)
            h.tap(Qt::Key_Left);
        QVERIFY(h.tab(0)->hasActiveFocus());
        h.tap(Qt::Key_Enter);
        QCOMPARE(h.router.location(), QStringLiteral("/"));
    }

    void backFocusesTheBarThenQuits_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("escape") << int(Qt::Key_Escape);
        QTest::newRow("back") << int(Qt::Key_Back);
    }
    void backFocusesTheBarThenQuits()
    {
        QFETCH(int, key);
        ShellHarness h;
        QVERIFY(h.open(QStringLiteral("/settings")));
        // Made after opening, because the view and its engine exist only from then on.
        QSignalSpy quit(h.view->engine(), &QQmlEngine::quit);
        h.tap(key);
        QVERIFY(h.tab(3)->hasActiveFocus());
        QCOMPARE(quit.count(), 0);
        QCOMPARE(h.router.location(), QStringLiteral("/settings"));
        // The same key now means quit, because the bar already has the focus.
        h.tap(key);
        QCOMPARE(quit.count(), 1);
    }

    void televisionFocusFollowsTheSelectedTab()
    {
        ShellHarness h;
        // Set before opening, so the shell is a television shell from its first frame; the next
        // test covers the flag coming later.
        h.registry.isTvProvider()->setValue(true);
        QVERIFY(h.open(QStringLiteral("/devices")));
        QTRY_VERIFY(h.tab(2)->hasActiveFocus());
        QVERIFY(h.shows(2, "tvFocusHighlight"));
        QVERIFY(!h.shows(2, "keyboardFocusRing"));

        // The route changes without a key press, so focus has to follow the selected tab by
        // itself.
        h.router.go(QStringLiteral("/locations"));
        QTRY_VERIFY(h.tab(1)->hasActiveFocus());
        QVERIFY(h.shows(1, "tvFocusHighlight"));
        QVERIFY(!h.shows(2, "tvFocusHighlight"));

        // With a tab focused, back leaves at once.
        QSignalSpy quit(h.view->engine(), &QQmlEngine::quit);
        h.tap(Qt::Key_Back);
        QCOMPARE(quit.count(), 1);
    }

    void televisionFlagArrivingLateFocusesTheTab()
    {
        ShellHarness h;
        QVERIFY(h.open(QStringLiteral("/settings")));
        // Shows that nothing focuses the tab without the flag, so the focus gained below is the
        // flag's doing.
        QVERIFY(!h.tab(3)->hasActiveFocus());
        h.registry.isTvProvider()->setValue(true);
        QTRY_VERIFY(h.tab(3)->hasActiveFocus());
    }

    // The pill slides over 220 ms, stretched half-way, and then rests.
    void pillSlidesAndRests()
    {
        ShellHarness h;
        QVERIFY(h.open(QStringLiteral("/")));
        auto *pill = h.find(QStringLiteral("pill"));
        auto *layout = h.animation("pillLayout");
        const qreal tabWidth = h.find(QStringLiteral("tabCapsule"))->width() / 4;
        // A copy of the size at rest; the pill's own values change during the slide.
        const QSizeF rest(pill->width(), pill->height());
        QCOMPARE(rest, QSizeF(tabWidth - 6, 46));

        h.router.go(QStringLiteral("/devices"));
        QVERIFY(h.running("pillSlide"));
        QCOMPARE(h.animation("pillSlide")->property("duration").toInt(), 220);

        // The animation must stop first, or it would go on writing the progress that is set by
        // hand below.
        QMetaObject::invokeMethod(h.animation("pillSlide"), "stop");
        layout->setProperty("progress", 0.5);
        QCOMPARE(pill->width(), rest.width() + 16);
        QCOMPARE(pill->height(), rest.height() - 4);
        // With tabs 100 wide, the centres of tabs 0 and 2 are at 50 and 250; half-way is 150,
        // which is 100 + 50. The stretch therefore grows evenly to both sides.
        QCOMPARE(pill->x() + pill->width() / 2, tabWidth + tabWidth / 2); // half-way from tab 0 to tab 2

        layout->setProperty("progress", 1.0);
        QCOMPARE(pill->x(), 2 * tabWidth + 3);
        QCOMPARE(QSizeF(pill->width(), pill->height()), rest);
        QVERIFY(!h.running("pillSlide"));
    }

    // The tab bar's blur draws only on a GPU, which these tests lack: at
    // least every shader it names is built into the program.
    void frostedBackdropShadersAreBuiltIn()
    {
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine, moduleUrl("features/shell/widgets/FrostedBackdrop.qml"));
        std::unique_ptr<QObject> frosted(component.create());
        QVERIFY2(frosted, qPrintable(component.errorString()));
        int shaders = 0;
        for (auto *effect : frosted->findChildren<QQuickItem *>()) {
            // The effect is matched by class name because its C++ class is not part of Qt's public
            // headers.
            if (!effect->inherits("QQuickShaderEffect"))
                continue;
            // A relative shader path is resolved against the QML file that names it, as the engine
            // would do.
            const QUrl url = qmlContext(effect)->resolvedUrl(effect->property("fragmentShader").toUrl());
            QCOMPARE(url.scheme(), QStringLiteral("qrc"));
            // Turns "qrc:/x" into the resource path ":/x". A missing file has size 0, so this
            // catches absent and empty shaders alike.
            QVERIFY2(QFileInfo(QLatin1Char(':') + url.path()).size() > 0, qPrintable(url.toString()));
            ++shaders;
        }
        // Without this the test would pass if the loop found no shader effect at all.
        QVERIFY(shaders > 0);
    }

    // Each location fades in over the previous page, which then goes.
    void pagesFadeInAndTheOldOneGoes()
    {
        ShellHarness h;
        QVERIFY(h.open(QStringLiteral("/")));
        auto *content = h.find(QStringLiteral("shellContent"));
        auto *first = content->property("current").value<QQuickItem *>();
        QVERIFY(first);
        QCOMPARE(first->opacity(), 1.0);

        h.router.go(QStringLiteral("/settings"));
        // Waits for the swap, since the new page need not be in place as soon as the route
        // changes.
        QTRY_VERIFY(content->property("current").value<QQuickItem *>() != first);
        auto *second = content->property("current").value<QQuickItem *>();
        QVERIFY(h.running("pageFade"));
        QCOMPARE(h.animation("pageFade")->property("duration").toInt(), 90);
        QVERIFY(second->opacity() < 1);
        QVERIFY(first->isVisible()); // still underneath while the new page fades in

        // From here on the first page may be deleted, so its pointer is not used again.
        h.finish("pageFade");
        QCOMPARE(second->opacity(), 1.0);
        // The old page must be let go by the property and also leave the item tree, where the new
        // page remains as the only child.
        QTRY_VERIFY(content->property("leaving").value<QQuickItem *>() == nullptr);
        QTRY_COMPARE(content->childItems().size(), 1);
        QVERIFY(!h.running("pageFade"));
    }

    // Once per process: a shell made again (sign out, sign in) does not check.
    void updateCheckRunsOnce()
    {
        ShellHarness h;
        QVERIFY(h.open(QStringLiteral("/")));
        // Earlier tests in this program opened shells too, yet this one is expected to check: what
        // remembers the check has to start fresh with a harness but survive a reload of the page.
        QVERIFY(h.pageItem()->findChild<MainShellController *>()->ranUpdateCheck());
        // Emptied first, because setting the URL it already has would not load the shell again.
        h.host()->setProperty("source", QUrl());
        h.host()->setProperty("source", moduleUrl("features/shell/main_shell.qml"));
        // The controller is looked up again, as the earlier one belonged to the shell just
        // dropped.
        QVERIFY(!h.pageItem()->findChild<MainShellController *>()->ranUpdateCheck());
    }
};

CORVANE_UI_TEST_MAIN(MainShellTest)
#include "test_main_shell.moc"
