// The devices screen's real QML in an offscreen window, against the loopback
// backend: the cards and the limit line, the keyboard path through removal
// and the add-device sheet (its code read back off the window), the
// paid-plan notice, the layout at small and large window sizes clear of the
// floating tab bar, and the reload that stops while hidden. QML warnings fail
// the test.

#include "test_devices_world.h"

#include "qml_harness.h"
#include "qr_reader.h"

#include "router.h"

#include <QClipboard>
#include <QTimer>

using namespace corvane;
using namespace corvane::testing;

namespace {

// Shows devices_screen.qml in a window with a DevicesWorld behind it and acts as the user would,
// with keys and clicks, then reads texts, focus and positions back from the items. The backend's
// data and the sign-in are set on s.world before show(), since the page starts loading when it
// opens. The two controllers are looked up in the item tree, so a test can wait for a state and
// then check what the window makes of it. Captured QML warnings are emptied before each test and
// must still be empty after it.
struct Screen : ScreenWindow<DevicesWorld> {
    Screen() : ScreenWindow(QStringLiteral("/devices")) {}

    // The order matters: controller() searches below the page item, which is there to search once
    // the window has been shown. A test that has verified show() can use controller() without a
    // null check.
    bool show(QSize size = QSize(460, 760))
    {
        return ScreenWindow::show("features/devices/devices_screen.qml", size) && controller();
    }

    DevicesController *controller() const { return pageItem()->findChild<DevicesController *>(); }
    // Searched from the window's root and not from the page. It is null while no sheet is open,
    // and a raw pointer must not be kept past the closing of the sheet.
    ShareSheetController *sheet() const { return view->contentItem()->findChild<ShareSheetController *>(); }
};

} // namespace

class TestDevicesScreen : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { watchWarnings("corvane."); }
    void init() { capturedWarnings().clear(); }
    // Qt Test calls cleanup after each test function and data row, and a failure here counts
    // against the test that has just run.
    void cleanup() { QVERIFY2(capturedWarnings().isEmpty(), qPrintable(capturedWarnings().join(QLatin1Char('\n')))); }

    void cardsAndLimitLine()
    {
        Screen s;
        QVERIFY(s.world.api.up());
        // Three devices against a limit of 4 leave one place, which is where the highlight begins;
        // the red checked below depends on it.
        s.world.signIn(true, 4);
        QVERIFY(s.show());
        QTRY_COMPARE(s.controller()->view(), QStringLiteral("list"));
        const QStringList texts = s.texts();
        // The literals are UTF-8 bytes, so they go through fromUtf8 before the comparison, and the
        // plain bytes serve as the failure message.
        for (const char *t : {"Устройства", "Pixel 8", "iPhone 15", "Рабочий ноутбук", "Последний вход: 2 мин. назад",
                              "Последний вход: вчера", "Последний вход: только что", "Добавить устройство",
                              "Можно добавить 4. Добавлено: 3"})
            QVERIFY2(texts.contains(QString::fromUtf8(t)), t);
        QVERIFY(texts.indexOf("Pixel 8") < texts.indexOf("iPhone 15"));
        QVERIFY(texts.indexOf("iPhone 15") < texts.indexOf(QStringLiteral("Рабочий ноутбук")));
        QCOMPARE(s.text(QStringLiteral("Можно добавить 4. Добавлено: 3"))->property("color").value<QColor>(),
                 QColor("#E53935"));
        s.screenshot(QStringLiteral("devices-list"));
    }

    // Tab to a bin, Enter, the dialog's quiet choice first, then "Удалить".
    void keyboardRemovesADevice()
    {
        Screen s;
        QVERIFY(s.world.api.up());
        s.world.signIn();
        QVERIFY(s.show());
        QTRY_COMPARE(s.controller()->view(), QStringLiteral("list"));
        s.key(Qt::Key_Tab);
        // Focus moves while the key event is handled, so a plain compare is enough here; the
        // dialog below takes focus later and needs QTRY.
        QCOMPARE(s.focused(), s.named(QStringLiteral("refreshButton")));
        s.key(Qt::Key_Tab);
        QCOMPARE(s.focused(), s.named(QStringLiteral("removeButton0")));
        s.key(Qt::Key_Down); // arrows move between the cards too
        QCOMPARE(s.focused(), s.named(QStringLiteral("removeButton1")));
        s.key(Qt::Key_Up);
        QCOMPARE(s.focused(), s.named(QStringLiteral("removeButton0")));
        s.key(Qt::Key_Up);
        QCOMPARE(s.focused(), s.named(QStringLiteral("refreshButton")));
        s.key(Qt::Key_Down);
        QCOMPARE(s.focused(), s.named(QStringLiteral("removeButton0")));
        s.key(Qt::Key_Return);
        QTRY_VERIFY(s.text(QStringLiteral("Удалить устройство?")));
        QVERIFY(s.text(QStringLiteral("Pixel 8 будет удалено из списка.")));
        // Cancel has the focus first, so a second Return pressed by habit does not remove the
        // device.
        QTRY_COMPARE(s.focused(), s.named(QStringLiteral("dialogCancelButton")));
        s.screenshot(QStringLiteral("devices-remove-dialog"));
        s.key(Qt::Key_Right);
        QCOMPARE(s.focused(), s.named(QStringLiteral("dialogConfirmButton")));
        s.key(Qt::Key_Return);
        // The name disappears after the backend has answered and the list has been reloaded, hence
        // the wait.
        QTRY_VERIFY(!s.text("Pixel 8"));
        QCOMPARE(s.controller()->devices().size(), 2);
        // Removing another device must leave this session signed in.
        QVERIFY(s.world.registry->authProvider()->isSignedIn());

        // Escape answers no.
        s.named(QStringLiteral("removeButton0"))->forceActiveFocus(Qt::TabFocusReason);
        s.key(Qt::Key_Return);
        QTRY_VERIFY(s.text(QStringLiteral("Удалить устройство?")));
        s.key(Qt::Key_Escape);
        QTRY_VERIFY(!s.text(QStringLiteral("Удалить устройство?")));
        // Time for a removal sent by mistake to reach the backend and change the list.
        QTest::qWait(30);
        QCOMPARE(s.controller()->devices().size(), 2);
    }

    // Keyboard only: the sheet, the code with its link, and closing it ends the count.
    void shareSheetByKeyboard()
    {
        Screen s;
        QVERIFY(s.world.api.up());
        s.world.signIn();
        QVERIFY(s.show());
        QTRY_COMPARE(s.controller()->view(), QStringLiteral("list"));
        QQuickItem *add = s.named(QStringLiteral("addDeviceButton"));
        // Takes the focus as if by Tab, which saves walking through the cards.
        add->forceActiveFocus(Qt::TabFocusReason);
        s.key(Qt::Key_Return);
        QTRY_VERIFY(s.text(QStringLiteral("Выберите способ")));
        QVERIFY(s.text(QStringLiteral("Показать QR код")));
        QTRY_COMPARE(s.focused(), s.named(QStringLiteral("shareQrTile")));
        s.screenshot(QStringLiteral("devices-share-choose"));
        s.key(Qt::Key_Return);
        QTRY_VERIFY(s.text(QStringLiteral("Действителен 5:00")));
        QVERIFY(s.text(QStringLiteral("Отсканируйте QR код на новом устройстве")));
        QVERIFY(s.named(QStringLiteral("shareQrImage")));
        QCOMPARE(s.named(QStringLiteral("shareLink"))->property("text").toString(),
                 QStringLiteral("corvane://join?token=tok-1"));
        // What a phone's camera reads off the window.
        QTRY_COMPARE(readQrCodes(s.view->grabWindow()), QStringList{QStringLiteral("corvane://join?token=tok-1")});
        QTRY_COMPARE(s.focused()->objectName(), QStringLiteral("backButton"));
        s.screenshot(QStringLiteral("devices-share-code"));

        s.click(s.named(QStringLiteral("shareCopyButton")));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("corvane://join?token=tok-1"));

        // Out of time: faded, "Обновить" gives a new code.
        s.world.clock->advance(301 * 1000);
        s.world.api.shareToken = QStringLiteral("tok-2");
        // Counted from the advanced clock; the first expiry date is already past and would give a
        // new code that is expired from the start.
        s.world.api.shareExpiresAt = s.world.clock->now().addSecs(300).toString(Qt::ISODate);
        // Makes the countdown look at the clock now and not at its next timer tick.
        s.sheet()->_tick();
        QTRY_VERIFY(s.text(QStringLiteral("QR-код истёк")));
        QTRY_COMPARE(s.named(QStringLiteral("shareQrBox"))->opacity(), 0.3);
        s.screenshot(QStringLiteral("devices-share-expired"));
        s.click(s.named(QStringLiteral("shareRenewButton")));
        // Looks the item up again on each retry, and gives an empty text if it is not there, so
        // QTRY can keep waiting while the sheet changes.
        const auto link = [&s] {
            QQuickItem *t = s.named(QStringLiteral("shareLink"));
            return t ? t->property("text").toString() : QString();
        };
        QTRY_COMPARE(link(), QStringLiteral("corvane://join?token=tok-2"));
        QVERIFY(s.text(QStringLiteral("Действителен 5:00")));
        QTRY_COMPARE(readQrCodes(s.view->grabWindow()), QStringList{QStringLiteral("corvane://join?token=tok-2")});

        // A QPointer turns null when the object is deleted. It shows that closing destroys the
        // controller, and its countdown with it, and does not merely hide the sheet.
        QPointer<ShareSheetController> sheet = s.sheet();
        s.key(Qt::Key_Escape);
        QTRY_VERIFY(!sheet);
        QTRY_VERIFY(!s.text(QStringLiteral("Отсканируйте QR код на новом устройстве")));
    }

    void paidPlanNotice()
    {
        Screen s;
        QVERIFY(s.world.api.up());
        s.world.signIn(false);
        QVERIFY(s.show());
        QTRY_COMPARE(s.controller()->view(), QStringLiteral("list"));
        s.click(s.named(QStringLiteral("addDeviceButton")));
        QTRY_VERIFY(s.text(QStringLiteral("Платная подписка")));
        QVERIFY(s.text(QStringLiteral("Функция добавления устройств по QR доступна только на платных планах.")));
        // The notice takes the place of the sheet; no sheet controller may exist behind it.
        QVERIFY(!s.sheet());
        s.screenshot(QStringLiteral("devices-paid-plan"));
        QTRY_COMPARE(s.focused(), s.named(QStringLiteral("dialogCancelButton")));
        s.key(Qt::Key_Return);
        QTRY_VERIFY(!s.text(QStringLiteral("Платная подписка")));
    }

    void offlineView()
    {
        Screen s;
        s.world.signIn();
        QVERIFY(s.show()); // no backend
        QTRY_COMPARE(s.controller()->view(), QStringLiteral("offline"));
        QVERIFY(s.text(QStringLiteral("Нет подключения к сети")));
        QVERIFY(s.text(QStringLiteral("Список устройств загрузится после появления сети")));
        s.screenshot(QStringLiteral("devices-offline"));
        // The backend starts after the first load has failed, so the retry button has a real
        // recovery to make.
        QVERIFY(s.world.api.up());
        QQuickItem *retry = s.named(QStringLiteral("retryButton"));
        retry->forceActiveFocus(Qt::TabFocusReason);
        s.key(Qt::Key_Return);
        QTRY_COMPARE(s.controller()->view(), QStringLiteral("list"));
    }

    // At rest the 30-second reload runs only while the window shows (the
    // rest of a screen at rest: test_screens_at_rest).
    void reloadsOnlyWhileShown()
    {
        Screen s;
        QVERIFY(s.world.api.up());
        s.world.signIn();
        QVERIFY(s.show());
        QTRY_COMPARE(s.controller()->view(), QStringLiteral("list"));
        QVERIFY(s.controller()->refreshTimerActive());
        // QTRY is needed below because the change of window state reaches the controller through
        // events.
        s.view->showMinimized();
        QTRY_VERIFY(!s.controller()->refreshTimerActive());
    }

    void layoutHoldsAtWindowSizes_data()
    {
        QTest::addColumn<QSize>("size");
        // Smaller than the default 460x760 in both directions, so this is the tightest of the
        // three cases.
        QTest::newRow("360x520") << QSize(360, 520);
        QTest::newRow("800x600") << QSize(800, 600);
        QTest::newRow("1920x1080") << QSize(1920, 1080);
    }
    void layoutHoldsAtWindowSizes()
    {
        QFETCH(QSize, size);
        Screen s;
        // Added to the backend's own three devices before the page opens, which gives six cards
        // and a longer page to scroll.
        for (int i = 0; i < 3; ++i)
            s.world.api.list.append(deviceJson(QStringLiteral("x%1").arg(i), QStringLiteral("Ноутбук %1").arg(i),
                                               "windows", {}, "2026-05-20T10:00:00Z"));
        QVERIFY(s.world.api.up());
        s.world.signIn(true, 10);
        QVERIFY(s.show(size));
        QTRY_COMPARE(s.controller()->view(), QStringLiteral("list"));
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        s.screenshot(QStringLiteral("devices-") + tag);

        // Reached by the keyboard, the add button clears the floating tab bar.
        QQuickItem *add = s.find(QStringLiteral("addDeviceButton"));
        // Taking the focus must also scroll the button into view; the wait below leaves time for
        // that.
        add->forceActiveFocus(Qt::TabFocusReason);
        // Keeps 64 pixels free at the bottom, and the next check does the same at the top. In the
        // 360x520 window the button must lie between y = 64 and y = 456.
        QTRY_VERIFY(s.sceneRect(add).bottom() <= size.height() - 64);
        QVERIFY(s.sceneRect(add).top() >= 64);
        // The bin's parent stands for the card, so its width and centre are measured.
        const QRectF card = s.sceneRect(s.find(QStringLiteral("removeButton0"))->parentItem());
        QVERIFY(card.width() <= 640);
        // The card stays centred: in the 1920 wide window its middle must be within a pixel of
        // 960, with the width held to 640.
        QVERIFY(qAbs(card.center().x() - size.width() / 2.0) <= 1);
        s.screenshot(QStringLiteral("devices-") + tag + QStringLiteral("-end"));

        s.key(Qt::Key_Return);
        QTRY_COMPARE(s.focused(), s.named(QStringLiteral("shareQrTile")));
        s.key(Qt::Key_Return);
        QTRY_VERIFY(s.text(QStringLiteral("Действителен 5:00")));
        QTest::qWait(250); // the sheet's fade, for the picture
        // In a low window a centred sheet could push the code above the upper edge, where it could
        // not be scanned.
        QVERIFY(s.sceneRect(s.named(QStringLiteral("shareQrBox"))).top() >= 0);
        s.screenshot(QStringLiteral("devices-") + tag + QStringLiteral("-sheet"));
    }
};

CORVANE_UI_TEST_MAIN(TestDevicesScreen)

#include "test_devices_screen.moc"
