// The remote-friendly controls and arrow-key traversal in real QML, offscreen,
// and the television detection at start.

#include "core/platform/failure.h"
#include "core/platform/tunnel_channel.h"
#include "core/services/state_controller.h"
#include "core/services/tv.h"
#include "coro_test.h"
#include "qml_harness.h"

using namespace corvane;
using namespace corvane::testing;

namespace {

// Answers "isTv" with a fixed value, or fails.
class TvChannel final : public TunnelChannel {
public:
    // A set fail flag wins over the answer, which is then never returned.
    TvChannel(QJsonValue answer, bool fail) : m_answer(std::move(answer)), m_fail(fail) {}
    // This is a coroutine, so the exception is kept in the task and reaches the caller when it
    // awaits the result, not at the call. The method name is recorded before the throw, so failed
    // calls are counted too.
    QCoro::Task<QJsonValue> invoke(QString method, QJsonValue) override
    {
        calls << method;
        if (m_fail)
            throw PlatformFailure(QStringLiteral("UNAVAILABLE"), QStringLiteral("no engine"));
        co_return m_answer;
    }
    QStringList calls;

private:
    QJsonValue m_answer;
    bool m_fail;
};

} // namespace

// Apart from the detection test, which needs only a registry and TvChannel, the tests here load a
// QML scene into a fresh QmlHarness, move focus or send keys, and read the outcome from the
// focused item's objectName or from counters on the page. The television flag in the registry
// decides which items take focus and keys. Because each test builds its own harness, neither
// counters nor focus carry over to the next one.
class TvControlsTest : public QObject {
    Q_OBJECT

    static bool openControls(QmlHarness &h, bool tv)
    {
        // Set before the scene loads, so that its items are created in the right mode.
        h.registry.isTvProvider()->setValue(tv);
        return h.show(dataUrl("controls_scene.qml"), QSize(800, 600));
    }

private slots:
    void initTestCase() { watchWarnings(); }
    void init() { capturedWarnings().clear(); }
    // Runs after the test's own harness is gone, so a warning raised while the scene is torn down
    // fails the test as well.
    void cleanup() { QVERIFY2(capturedWarnings().isEmpty(), qPrintable(capturedWarnings().join('\n'))); }

    void detection_data()
    {
        QTest::addColumn<QJsonValue>("answer");
        QTest::addColumn<bool>("fail");
        QTest::addColumn<bool>("isTv");
        QTest::newRow("television") << QJsonValue(true) << false << true;
        QTest::newRow("desktop") << QJsonValue(false) << false << false;
        // A null answer counts as no television.
        QTest::newRow("no answer") << QJsonValue() << false << false;
        // Only a real boolean counts: the string "true" is not converted.
        QTest::newRow("not a boolean") << QJsonValue(QStringLiteral("true")) << false << false;
        // The answer here would be true, so a false result can come only from the failure being
        // handled.
        QTest::newRow("engine failure") << QJsonValue(true) << true << false;
    }
    void detection()
    {
        QFETCH(QJsonValue, answer);
        QFETCH(bool, fail);
        QFETCH(bool, isTv);
        Registry registry;
        auto channel = std::make_unique<TvChannel>(answer, fail);
        // Kept for reading the recorded calls, since the unique_ptr is empty after the move below.
        TvChannel *raw = channel.get();
        registry.setTunnelChannel(std::move(channel));
        // The outcome is checked twice, as the returned value and as the state that the rest of
        // the program reads.
        QCOMPARE(await(detectTvAndSetOrientation(registry)), isTv);
        QCOMPARE(registry.isTvProvider()->value(), isTv);
        // Exactly one question in each row, so a failure is not followed by a second try.
        QCOMPARE(raw->calls, QStringList{QStringLiteral("isTv")});
    }

    // Down from nothing walks the column; the field's text input is never a
    // stop, and off a television neither is the tile.
    void arrowsWalkTheControls_data()
    {
        QTest::addColumn<bool>("tv");
        QTest::addColumn<QStringList>("stops");
        // The switch is nearer the column's middle than the text button.
        const QStringList column{"field", "button", "loadingButton", "switch"};
        QTest::newRow("desktop") << false << column;
        // On a television the tile becomes a fifth stop after the switch.
        QTest::newRow("television") << true << (QStringList(column) << "tile");
    }
    void arrowsWalkTheControls()
    {
        QFETCH(bool, tv);
        QFETCH(QStringList, stops);
        QmlHarness h;
        QVERIFY(openControls(h, tv));
        // Nothing has focus at first, so the first Down must land on the field, and each further
        // one moves by a single stop.
        for (const QString &name : stops) {
            h.tap(Qt::Key_Down);
            QCOMPARE(h.focused()->objectName(), name);
        }
        h.tap(Qt::Key_Down); // nothing further down
        QCOMPARE(h.focused()->objectName(), stops.last());
        // Walking over the field gives it focus but must not open it for typing, or the arrows
        // would be caught by the text input.
        QCOMPARE(h.find(QStringLiteral("field"))->property("editing").toBool(), false);

        // The text button is no stop on the way down and is reached sideways from the switch.
        // Right must lead back to where Left came from.
        h.find(QStringLiteral("switch"))->forceActiveFocus(Qt::TabFocusReason);
        h.tap(Qt::Key_Left);
        QCOMPARE(h.focused()->objectName(), QStringLiteral("textButton"));
        h.tap(Qt::Key_Right);
        QCOMPARE(h.focused()->objectName(), QStringLiteral("switch"));
    }

    void selectOnTheFieldStartsTyping()
    {
        QmlHarness h;
        QVERIFY(openControls(h, true));
        auto *field = h.find(QStringLiteral("field"));
        // The field works in two stages: the arrow only focuses it, and Select then starts the
        // editing.
        h.tap(Qt::Key_Down);
        QVERIFY(field->hasActiveFocus());
        QVERIFY(!field->property("editing").toBool());
        h.tap(Qt::Key_Select);
        QVERIFY(field->property("editing").toBool());
        // The keys go to the window and not to the field, so they arrive only if the text input
        // really took the focus.
        for (const char c : {'a', '@', 'b', '.', 'c'})
            QTest::keyClick(h.view.get(), c);
        QCOMPARE(field->property("text").toString(), QStringLiteral("a@b.c"));
        h.tap(Qt::Key_Return);
        // Return hands the text to the page, which keeps it in its "submitted" property.
        QCOMPARE(h.host()->property("page").value<QObject *>()->property("submitted").toString(), QStringLiteral("a@b.c"));
        // Down leaves the input for the next control.
        h.tap(Qt::Key_Down);
        QCOMPARE(h.focused()->objectName(), QStringLiteral("button"));
    }

    // Select, Enter and Return act on key-down, once per press.
    void selectActsOncePerPress_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("counter");
        QTest::addColumn<int>("key");
        // Three keys on three controls give nine rows, each naming the page property that counts
        // its activations.
        for (const auto &[name, key] : {std::pair{"Select", Qt::Key_Select}, std::pair{"Enter", Qt::Key_Enter},
                                        std::pair{"Return", Qt::Key_Return}}) {
            QTest::addRow("button %s", name) << "button" << "buttonPresses" << int(key);
            QTest::addRow("text button %s", name) << "textButton" << "textPresses" << int(key);
            QTest::addRow("focusable %s", name) << "tile" << "tileTaps" << int(key);
        }
    }
    void selectActsOncePerPress()
    {
        QFETCH(QString, control);
        QFETCH(QString, counter);
        QFETCH(int, key);
        QmlHarness h;
        QVERIFY(openControls(h, true));
        QObject *page = h.pageItem();
        h.find(control)->forceActiveFocus(Qt::TabFocusReason);
        // The count is read before the release, so an action that waited for key-up would fail
        // here.
        h.press(key);
        QCOMPARE(page->property(qPrintable(counter)).toInt(), 1);
        // Two more key-downs arrive before the release. The count must stay at 1, and the release
        // must not add to it either.
        h.press(key, true);
        h.press(key, true);
        h.release(key);
        QCOMPARE(page->property(qPrintable(counter)).toInt(), 1);
    }

    void switchAsksForTheOppositeValue()
    {
        QmlHarness h;
        QVERIFY(openControls(h, false));
        QObject *page = h.pageItem();
        auto *toggle = h.find(QStringLiteral("switch"));
        toggle->forceActiveFocus(Qt::TabFocusReason);
        h.press(Qt::Key_Select);
        h.press(Qt::Key_Select, true);
        h.release(Qt::Key_Select);
        // The switch shows true, so it asks for false. The list has one entry although two
        // key-downs were sent.
        QCOMPARE(page->property("switchRequests").toList(), QVariantList{false});
        // It shows its owner's value and does not flip by itself.
        QCOMPARE(toggle->property("value").toBool(), true);
        // The page did not take up the first request, so the value is still true and a click asks
        // for false again. Had the switch flipped by itself, the second entry would be true.
        h.click(toggle);
        QCOMPARE(page->property("switchRequests").toList(), (QVariantList{false, false}));
    }

    void loadingButtonIgnoresPresses()
    {
        QmlHarness h;
        QVERIFY(openControls(h, false));
        auto *button = h.find(QStringLiteral("loadingButton"));
        // Mouse, Select and Return are tried in turn, and none may reach the page's counter.
        h.click(button);
        button->forceActiveFocus(Qt::TabFocusReason);
        h.tap(Qt::Key_Select);
        h.tap(Qt::Key_Return);
        QCOMPARE(h.pageItem()->property("loadingPresses").toInt(), 0);
        QVERIFY(button->findChild<QQuickItem *>(QStringLiteral("spinner"))->isVisible());
        // The ordinary button next to it does react.
        h.click(h.find(QStringLiteral("button")));
        // Shows that clicks do arrive in this scene, so the zero above comes from the loading
        // state.
        QCOMPARE(h.pageItem()->property("buttonPresses").toInt(), 1);
    }

    // Off a television the tile is a plain tap target: taps work, keys and
    // the focus highlight do not.
    void focusableOffTelevisionTakesTapsOnly()
    {
        QmlHarness h;
        QVERIFY(openControls(h, false));
        auto *tile = h.find(QStringLiteral("tile"));
        QVERIFY(!tile->activeFocusOnTab());
        h.click(tile);
        QCOMPARE(h.pageItem()->property("tileTaps").toInt(), 1);
        // Focus is forced because the tile is no stop here. Even with focus the key is ignored,
        // and the count stays at the 1 from the click.
        tile->forceActiveFocus();
        h.tap(Qt::Key_Select);
        QCOMPARE(h.pageItem()->property("tileTaps").toInt(), 1);
        QVERIFY(!tile->findChild<QQuickItem *>(QStringLiteral("tvFocusHighlight"))->isVisible());

        // The mode changes while the scene is open. The tile was given focus above, so its
        // highlight must appear without a new focus change.
        h.registry.isTvProvider()->setValue(true);
        QVERIFY(tile->activeFocusOnTab());
        QTRY_VERIFY(tile->findChild<QQuickItem *>(QStringLiteral("tvFocusHighlight"))->isVisible());
    }

    // The navigator picks the nearest stop in the arrow's direction.
    void navigatorPicksTheNearestStop_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("to");
        QTest::newRow("left") << "g4" << int(Qt::Key_Left) << "g3";
        QTest::newRow("right") << "g4" << int(Qt::Key_Right) << "g5";
        QTest::newRow("up") << "g4" << int(Qt::Key_Up) << "g1";
        QTest::newRow("down") << "g4" << int(Qt::Key_Down) << "g7";
        // An empty target means that there is no stop in that direction and the focus stays where
        // it is.
        QTest::newRow("edge") << "g0" << int(Qt::Key_Up) << "";
        QTest::newRow("skips hidden and disabled") << "g7" << int(Qt::Key_Down) << "wide";
        // Distance alone does not decide: a stop in line with the current one wins over a closer
        // one to the side.
        QTest::newRow("lined up beats nearer off to the side") << "g2" << int(Qt::Key_Down) << "g5";
        QTest::newRow("into a list") << "wide" << int(Qt::Key_Down) << "row0";
    }
    void navigatorPicksTheNearestStop()
    {
        QFETCH(QString, from);
        QFETCH(int, key);
        QFETCH(QString, to);
        QmlHarness h;
        QVERIFY(h.show(dataUrl("navigation_scene.qml"), QSize(800, 600)));
        h.find(from)->forceActiveFocus();
        h.tap(key);
        QCOMPARE(h.focused()->objectName(), to.isEmpty() ? from : to);
    }

    void navigatorScrollsAListToItsStop()
    {
        QmlHarness h;
        QVERIFY(h.show(dataUrl("navigation_scene.qml"), QSize(800, 600)));
        auto *list = h.find(QStringLiteral("list"));
        h.find(QStringLiteral("row0"))->forceActiveFocus();
        // Five presses lead from row0 to row5, and the focus is checked after each so that a
        // skipped row shows up at once.
        for (int i = 1; i < 6; ++i) {
            h.tap(Qt::Key_Down);
            QCOMPARE(h.focused()->objectName(), QStringLiteral("row%1").arg(i));
        }
        // Row5 ends at 6 * 40 = 240, and less 100 that gives 140: the list has scrolled just far
        // enough for the end of that row.
        QCOMPARE(list->property("contentY").toReal(), 6 * 40.0 - 100);
    }
};

CORVANE_UI_TEST_MAIN(TvControlsTest)
#include "test_tv_controls.moc"
