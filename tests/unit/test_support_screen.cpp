// The support chat's real QML in an offscreen window against the development
// service: history and live arrivals at three window sizes, typing and Enter
// to send with the focus ring shown, the error line and the back arrow (the
// chat at rest: test_screens_at_rest). QML warnings fail the test.

#include "test_support_world.h"

#include "qml_harness.h"

#include "router.h"

#include <QJsonArray>

using namespace corvane;
using namespace corvane::testing;

namespace {

// Drives the support page with real key and mouse events and reads the outcome from the items on
// screen, the router and the controller found inside the page. One server serves the whole class
// and is published through this pointer, because the world inside a ScreenWindow is built without
// arguments; it therefore has to be set before the first Screen is created. A test arms any forced
// answer, builds a Screen, calls show() and then looks up items by name or text. Captured warnings
// are emptied before each test and must still be empty after it.
DevServer *g_dev = nullptr;

struct DevWorld : SupportWorld {
    DevWorld() : SupportWorld(g_dev->base()) {}
};

struct Screen : ScreenWindow<DevWorld> {
    Screen() : ScreenWindow(QStringLiteral("/support")) {}
    // The && matters: the controller is looked up only once the page has loaded. A page without a
    // controller also counts as not shown.
    bool show(QSize size) { return ScreenWindow::show("features/support/support_screen.qml", size) && controller(); }
    // The page owns the controller; it is searched for on each call, so this can be used only
    // after show() has created the page.
    SupportController *controller() const { return pageItem()->findChild<SupportController *>(); }
    // Key events carrying each letter, Cyrillic too, to the focused item.
    void typeText(const QString &text)
    {
        // The key code is 0 and the letter travels as the event's text, so no keyboard layout is
        // involved. The window passes the events to its focused item, so a field must have the
        // focus first.
        for (const QChar c : text) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(view.get(), &press);
            QCoreApplication::sendEvent(view.get(), &release);
        }
    }
};

} // namespace

class TestSupportScreen : public QObject {
    Q_OBJECT
    DevServer m_dev;

private slots:
    void initTestCase()
    {
        watchWarnings("corvane.");
        QVERIFY(m_dev.start({QStringLiteral("--no-vpn-servers")}));
        // Set after the start has succeeded, so a Screen does not read an address from a server
        // that is not running.
        g_dev = &m_dev;
    }
    void init() { capturedWarnings().clear(); }
    // Runs after every data row too, so a warning is reported against the row that caused it.
    void cleanup() { QVERIFY2(capturedWarnings().isEmpty(), qPrintable(capturedWarnings().join(QLatin1Char('\n')))); }

    void emptyChat()
    {
        Screen s;
        QVERIFY(s.show(QSize(360, 520)));
        QTRY_VERIFY(!s.controller()->loading());
        for (const char *t : {"Поддержка", "Напишите нам", "Опишите проблему — ответим в этом чате."})
            QVERIFY2(s.text(QString::fromUtf8(t)), t);
        // Nothing was clicked, so the page itself must give the field its focus; it is polled
        // because that can follow after loading.
        QTRY_COMPARE(s.focused(), s.named(QStringLiteral("messageField")));
        s.screenshot(QStringLiteral("support-empty-360"));
    }

    // The attach button shows for a service that says it takes photos, and
    // not for one that answers as the chat API does.
    void attachButtonOnlyWherePhotosGo_data()
    {
        QTest::addColumn<bool>("says");
        QTest::newRow("development service") << true;
        QTest::newRow("chat API as written") << false;
    }
    void attachButtonOnlyWherePhotosGo()
    {
        QFETCH(bool, says);
        if (!says)
            devFail(m_dev.base(), QJsonObject{{"path", "/api/support-chat/history"}, {"status", 200},
                                              {"body", QJsonObject{{"data", QJsonArray{}}}}});
        Screen s;
        QVERIFY(s.show(QSize(360, 520)));
        QTRY_VERIFY(!s.controller()->loading());
        // A lookup that finds nothing gives null, so one comparison serves both rows. The field is
        // checked next to show that the composer is there even when the button is not.
        QCOMPARE(s.named(QStringLiteral("attachButton")) != nullptr, says);
        QVERIFY(s.named(QStringLiteral("messageField")));
        if (!says)
            s.screenshot(QStringLiteral("support-without-photos"));
    }

    void conversationAtEverySize_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("360x520") << QSize(360, 520);
        QTest::newRow("800x600") << QSize(800, 600);
        QTest::newRow("1920x1080") << QSize(1920, 1080);
    }
    void conversationAtEverySize()
    {
        QFETCH(QSize, size);
        Screen s;
        // Both messages are posted before the page exists and so arrive as history; the second has
        // a photo and no text.
        s.world.supportSays(QStringLiteral("Здравствуйте! Чем можем помочь?"));
        s.world.supportSays(QString(), QStringLiteral("welcome-photo"));
        QVERIFY(s.show(size));
        // Waiting for the stream here is what lets the later supportSays() count on exactly one
        // delivery.
        QTRY_VERIFY(s.controller()->live());
        QTRY_VERIFY(s.text(QStringLiteral("Здравствуйте! Чем можем помочь?")));

        // Keyboard only: type, Enter sends, the composer empties.
        QQuickItem *field = s.named(QStringLiteral("messageField"));
        QTRY_COMPARE(s.focused(), field);
        s.typeText(QStringLiteral("Не работает YouTube"));
        s.key(Qt::Key_Return);
        QTRY_VERIFY(s.text(QStringLiteral("Не работает YouTube")));
        // The field empties once the post has succeeded, not on the key press, hence the poll.
        QTRY_COMPARE(field->property("text").toString(), QString());
        QCOMPARE(s.focused(), field);

        QCOMPARE(s.world.supportSays(QStringLiteral("Проверим, минуту")), 1);
        QTRY_VERIFY(s.text(QStringLiteral("Проверим, минуту")));
        QQuickItem *mine = s.named(QStringLiteral("userBubble"));
        QQuickItem *theirs = s.named(QStringLiteral("adminBubble"));
        QVERIFY(mine && theirs);
        const QRectF m = QmlWindow::sceneRect(mine), t = QmlWindow::sceneRect(theirs);
        QVERIFY2(m.center().x() > t.center().x(), "the user's bubble sits at the right");
        QVERIFY(m.right() <= size.width() && t.left() >= 0);
        // A bubble may take up 78% of the window, with one pixel allowed for rounding: at 360 wide
        // the limit is 280.8 + 1.
        QVERIFY(m.width() <= size.width() * 0.78 + 1);
        // The picture needs a request of its own after the history, so it can appear later than
        // the texts.
        QTRY_VERIFY(s.named(QStringLiteral("supportPhoto")));
        s.screenshot(QStringLiteral("support-chat-%1x%2").arg(size.width()).arg(size.height()));
    }

    void focusRingsAndBack()
    {
        Screen s;
        // go() followed by push() leaves /settings beneath the chat, which gives the back button a
        // screen to return to.
        s.router.go(QStringLiteral("/settings"));
        s.router.push(QStringLiteral("/support"));
        QVERIFY(s.show(QSize(800, 600)));
        QTRY_VERIFY(!s.controller()->loading());
        QQuickItem *field = s.named(QStringLiteral("messageField"));
        QTRY_COMPARE(s.focused(), field);
        s.key(Qt::Key_Tab);
        QCOMPARE(s.focused(), s.named(QStringLiteral("sendButton")));
        s.key(Qt::Key_Tab);
        QQuickItem *back = s.named(QStringLiteral("backButton"));
        QCOMPARE(s.focused(), back);
        s.screenshot(QStringLiteral("support-focus-back"));
        s.key(Qt::Key_Return);
        QTRY_COMPARE(s.router.location(), QStringLiteral("/settings"));
    }

    void backWithoutAnEarlierScreen()
    {
        Screen s;
        QVERIFY(s.show(QSize(800, 600)));
        s.key(Qt::Key_Escape);
        // With no earlier screen to return to, Escape leads to /settings rather than doing
        // nothing.
        QTRY_COMPARE(s.router.location(), QStringLiteral("/settings"));
    }

    void rejectedPostKeepsTheText()
    {
        Screen s;
        QVERIFY(s.show(QSize(360, 520)));
        QTRY_VERIFY(s.controller()->live());
        // Armed after the page is live and before the click, so the post is what meets the
        // refusal.
        devFail(m_dev.base(), QJsonObject{{"path", "/api/support-chat/message"}, {"status", 400}, {"error", "Сообщение отклонено"}});
        s.typeText(QStringLiteral("привет"));
        s.click(s.named(QStringLiteral("sendButton")));
        QTRY_VERIFY(s.text(QStringLiteral("Сообщение отклонено")));
        // Compared after the error has appeared, when the answer has been handled; a successful
        // post would have emptied the field.
        QCOMPARE(s.named(QStringLiteral("messageField"))->property("text").toString(), QStringLiteral("привет"));
        s.screenshot(QStringLiteral("support-error"));
    }
};

CORVANE_UI_TEST_MAIN(TestSupportScreen)
#include "test_support_screen.moc"
