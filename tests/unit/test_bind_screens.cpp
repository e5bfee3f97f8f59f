// The binding screens' real QML in an offscreen window against the
// development service: the e-mail binding end to end by keyboard, the
// Telegram screen's waiting view, its error view and its ways out, at a small,
// a medium and a large window, with no QML warnings and nothing ticking at rest.

#include "test_login_fixture.h"

#include "qml_harness.h"

#include "features/auth/bind_email_controller.h"
#include "features/auth/bind_telegram_controller.h"

using namespace corvane;
using namespace corvane::testing;

namespace {

// Works the real binding screens with keys and clicks, then checks the visible texts, the focus,
// the route and the requests sent. One server, created on first use, serves the whole run;
// initTestCase() has to start it before any Screen is built, because BindWorld reads its address
// while being constructed. Each test creates a Screen on a route, signs in through its world and
// only then shows the QML file, so the screen opens with a user in place. QML warnings gather in a
// shared list that init() empties and cleanup() requires to be empty.
DevServer &dev()
{
    static DevServer server;
    return server;
}

const QString kTgOnly = QStringLiteral("tg_100200300@tg.corvane.example");

struct BindWorld : SignInClient {
    BindWorld() : SignInClient(dev().apiBase()) {}
    bool signIn(const QString &email = kTgOnly)
    {
        setToken(devRequest(dev().base(), "POST", QStringLiteral("/dev/session"), {{"email", email}})
                     .toObject().value("data").toObject().value("token").toString());
        return await(auth()->tryAutoLogin());
    }
};

struct Screen : ScreenWindow<BindWorld> {
    explicit Screen(const QString &location) : ScreenWindow(location) {}
    // The characters go to the window one by one, and whichever item has focus receives them, so
    // focus must be on the right field first. The key code is unknown; the text alone carries the
    // character.
    void type(const QString &text)
    {
        for (const QChar c : text)
            QTest::sendKeyEvent(QTest::Click, view.get(), Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
    // Focus is checked before each Tab, so no key is sent when the field already has it. Tab only
    // moves forward: going from the main button back to the address field relies on the focus
    // chain wrapping round within the given steps.
    bool tabTo(const QString &name, int steps = 20)
    {
        for (int i = 0; i < steps; ++i) {
            if (focusedField() == name)
                return true;
            key(Qt::Key_Tab);
        }
        return focusedField() == name;
    }
    // The focused item, or the field it belongs to.
    QString focusedField() const
    {
        // Focus may sit on an unnamed inner item, so the search climbs to the nearest ancestor
        // with a name. It gives an empty string when there is none.
        for (QQuickItem *i = focused(); i; i = i->parentItem())
            if (!i->objectName().isEmpty())
                return i->objectName();
        return {};
    }
    bool inside(const QString &name) const
    {
        QQuickItem *item = named(name);
        if (!item)
            return false;
        // Only the horizontal extent is checked. Half a pixel is allowed for rounding: in a window
        // 360 wide, a right edge at 360.4 passes and 360.6 does not. An item with no width fails.
        const QRectF r = sceneRect(item);
        return r.left() >= 0 && r.right() <= view->width() + 0.5 && r.width() > 0;
    }
};

const QList<QSize> kSizes{QSize(360, 520), QSize(800, 600), QSize(1920, 1080)};

} // namespace

class TestBindScreens : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        watchWarnings("corvane.");
        QVERIFY2(dev().start(), "the development service did not start");
    }
    void init()
    {
        capturedWarnings().clear();
        devRequest(dev().base(), "POST", QStringLiteral("/dev/reset"));
    }
    // Runs after the test function has returned and its Screen is gone, so warnings raised while
    // the window is torn down count as well.
    void cleanup() { QVERIFY2(capturedWarnings().isEmpty(), qPrintable(capturedWarnings().join(QLatin1Char('\n')))); }

    void bindEmailByKeyboard_data()
    {
        QTest::addColumn<QSize>("size");
        for (const QSize &s : kSizes)
            QTest::newRow(qPrintable(QStringLiteral("%1x%2").arg(s.width()).arg(s.height()))) << s;
    }
    void bindEmailByKeyboard()
    {
        QFETCH(QSize, size);
        Screen s(QStringLiteral("/bind-email"));
        QVERIFY(s.world.signIn());
        QVERIFY(s.show("features/auth/bind_email_screen.qml", size));
        for (const char *t : {"Привяжите email", "Нужен для восстановления доступа и входа без Telegram.", "Email", "Получить код",
                              "Пропустить пока"})
            QVERIFY2(s.text(QString::fromUtf8(t)), t);
        QVERIFY(s.inside(QStringLiteral("mainButton")));
        QCOMPARE(s.focusedField(), QStringLiteral("emailField"));
        // Retried, because something may still be moving just after the window appears; what
        // matters is that it all comes to rest.
        QTRY_COMPARE(s.runningTickers(), QStringList());
        s.screenshot(QStringLiteral("bind_email_%1x%2").arg(size.width()).arg(size.height()));

        // An empty address is refused here and leaves the button usable.
        QVERIFY(s.tabTo(QStringLiteral("mainButton")));
        s.key(Qt::Key_Return);
        QTRY_VERIFY(s.text(QStringLiteral("Введите email")));

        // The width makes the address differ between rows: kbd360, kbd800 and kbd1920.
        const QString email = QStringLiteral("kbd%1@corvane.example").arg(size.width());
        QVERIFY(s.tabTo(QStringLiteral("emailField")));
        s.type(email);
        QVERIFY(s.tabTo(QStringLiteral("mainButton")));
        s.key(Qt::Key_Return);
        QTRY_VERIFY(s.text(QStringLiteral("Код отправлен на ") + email));
        // The screen moves the focus by itself; the digits typed further down depend on it, as no
        // Tab comes before them.
        QTRY_COMPARE(s.focusedField(), QStringLiteral("codeField"));
        QVERIFY(s.text(QStringLiteral("Подтвердить")));
        // This reads the first value of a running countdown, so slow steps must not be put between
        // the send and this check.
        QVERIFY(s.text(QStringLiteral("Повторить через 30с")));
        QVERIFY(s.text(QStringLiteral("Изменить email")));
        QVERIFY(s.inside(QStringLiteral("resendButton")));
        s.screenshot(QStringLiteral("bind_email_code_%1x%2").arg(size.width()).arg(size.height()));

        // Five characters: the message, no request; the sixth does not submit.
        s.type(QStringLiteral("12345"));
        s.key(Qt::Key_Return);
        QTRY_VERIFY(s.text(QStringLiteral("Введите 6-значный код")));
        const QString code = latestCode(dev().base(), email);
        QVERIFY(s.tabTo(QStringLiteral("codeField")));
        // The cursor goes to the end first, so that five Backspaces remove exactly the "12345"
        // typed before.
        s.key(Qt::Key_End);
        for (int i = 0; i < 5; ++i)
            s.key(Qt::Key_Backspace);
        s.type(code);
        // Time for a submit on the sixth character to show itself; without the pause the two
        // checks below could pass too early.
        QTest::qWait(50);
        QCOMPARE(s.router.location(), QStringLiteral("/bind-email"));
        // Zero also covers the five-character attempt, which must have been stopped before any
        // request.
        QCOMPARE(s.world.sentTo(QStringLiteral("/auth/bind-email/verify")), 0);
        s.key(Qt::Key_Return);
        QTRY_COMPARE(s.router.location(), QStringLiteral("/"));
        // The signed-in user already carries the new address on arrival at home, so the refresh
        // came before the navigation.
        QCOMPARE(s.world.auth()->state().user()->email, email);
    }

    void skipAndChangeEmail()
    {
        Screen s(QStringLiteral("/bind-email"));
        QVERIFY(s.world.signIn());
        QVERIFY(s.show("features/auth/bind_email_screen.qml", QSize(360, 520)));
        s.type(QStringLiteral("change@corvane.example"));
        s.key(Qt::Key_Return); // no submit from the address
        // The same kind of pause: a request started by Return needs a moment to be recorded before
        // its absence means anything.
        QTest::qWait(50);
        QCOMPARE(s.world.sentTo(QStringLiteral("/auth/bind-email/send-code")), 0);
        s.click(s.named(QStringLiteral("mainButton")));
        // This button belongs to the code step, so its appearance shows that the send went
        // through.
        QTRY_VERIFY(s.named(QStringLiteral("changeEmailButton")));
        QVERIFY(s.tabTo(QStringLiteral("changeEmailButton")));
        s.key(Qt::Key_Space);
        QTRY_COMPARE(s.focusedField(), QStringLiteral("emailField"));
        QVERIFY(s.text(QStringLiteral("Получить код")));
        QVERIFY(s.tabTo(QStringLiteral("skipButton")));
        s.key(Qt::Key_Return);
        // Compared at once, without retrying: skipping waits for no answer, so the route has
        // changed by the time the key press returns.
        QCOMPARE(s.router.location(), QStringLiteral("/"));
    }

    void telegramWaiting_data() { bindEmailByKeyboard_data(); }
    void telegramWaiting()
    {
        QFETCH(QSize, size);
        Screen s(QStringLiteral("/bind-telegram"));
        QVERIFY(s.world.signIn(QStringLiteral("demo@corvane.example")));
        QVERIFY(s.show("features/auth/bind_telegram_screen.qml", size));
        // No key has been pressed yet; showing the screen is enough to open the first page.
        QTRY_COMPARE(s.world.launcher->opened.size(), 1);
        QTRY_VERIFY(s.text(QStringLiteral("Подтвердите в Telegram")));
        for (const char *t : {"Привязать Telegram", "Открыть снова"})
            QVERIFY2(s.text(QString::fromUtf8(t)), t);
        // The sentence may be part of a longer text, so all texts are joined and searched, not
        // matched whole.
        QVERIFY(s.texts().join(QLatin1Char('\n')).contains(QStringLiteral("Нажмите \"Log in\" — приложение получит результат автоматически.")));
        QTRY_COMPARE(s.focusedField(), QStringLiteral("reopenButton"));
        QVERIFY(s.inside(QStringLiteral("reopenButton")));
        s.screenshot(QStringLiteral("bind_telegram_%1x%2").arg(size.width()).arg(size.height()));

        s.key(Qt::Key_Return);
        QTRY_COMPARE(s.world.launcher->opened.size(), 2);
        // Each start asks for a new state, so reopening must not reuse the earlier address.
        QVERIFY(s.world.launcher->opened.at(0) != s.world.launcher->opened.at(1));
        QTRY_VERIFY(s.text(QStringLiteral("Открыть снова")));
        s.key(Qt::Key_Escape);
        QCOMPARE(s.router.location(), QStringLiteral("/settings"));
    }

    void telegramError()
    {
        Screen s(QStringLiteral("/bind-telegram"));
        QVERIFY(s.world.signIn(QStringLiteral("demo@corvane.example")));
        // Set before the window is shown, because the screen sends its request on its own as it
        // appears. It covers that one request, and the retry below succeeds.
        devFail(dev().base(), {{"path", "/api/auth/telegram-bind-token"}, {"status", 500}});
        QVERIFY(s.show("features/auth/bind_telegram_screen.qml", QSize(360, 520)));
        QTRY_VERIFY(s.text(QStringLiteral("Попробовать снова")));
        QVERIFY(s.texts().join(QLatin1Char('\n')).contains(QStringLiteral("Ошибка: ")));
        QVERIFY(!s.text(QStringLiteral("Открыть снова")));
        QTRY_COMPARE(s.focusedField(), QStringLiteral("retryButton"));
        s.screenshot(QStringLiteral("bind_telegram_error_360x520"));
        s.key(Qt::Key_Return);
        QTRY_VERIFY(s.text(QStringLiteral("Открыть снова")));
        // One page in all: the failed first attempt opened nothing and the retry opened this one.
        QCOMPARE(s.world.launcher->opened.size(), 1);
        s.click(s.named(QStringLiteral("backButton")));
        QCOMPARE(s.router.location(), QStringLiteral("/settings"));
    }
};

CORVANE_UI_TEST_MAIN(TestBindScreens)
#include "test_bind_screens.moc"
