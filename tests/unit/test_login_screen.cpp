// The real sign-in QML in an offscreen window: both layouts at the window
// sizes that matter, without a console warning, and saved as PNGs for review
// (CORVANE_SCREENSHOT_DIR, else beside the test).

#include "test_login_fixture.h"

#include "core/utils/client_font.h"

#include <QDir>
#include <QTemporaryFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QSignalSpy>
#include <QtTest>

// Pulls the statically linked Corvane QML plugin into the binary. Without a reference to it the
// linker may drop it, and the host's "import Corvane" would not resolve.
Q_IMPORT_QML_PLUGIN(CorvanePlugin)

using namespace corvane;
using namespace corvane::testing;

namespace {

// Shared by the message handler, which is a plain function with no context argument, and by init()
// and cleanup(), which empty and check it around each data row.
QStringList &warnings()
{
    static QStringList list;
    return list;
}

// Installed in place of the current handler, so debug and info messages vanish, while warnings and
// worse are both kept for cleanup() and echoed to stderr, where they stay readable next to the
// failing test.
void capture(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg) {
        warnings() << message;
        fprintf(stderr, "%s\n", qPrintable(message));
    }
}

// Keys go to the window and so to whichever item has focus, so the caller must focus the input
// first. The text must be Latin-1: toLatin1() turns any other character into a zero.
void typeInto(QWindow *window, const QString &text)
{
    for (const QChar c : text)
        QTest::keyClick(window, c.toLatin1());
}

QString shotDir()
{
    QString dir = qEnvironmentVariable("CORVANE_SCREENSHOT_DIR");
    if (dir.isEmpty())
        dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    // Saving an image does not create directories, so the path is made here. mkpath() also
    // succeeds when it already exists, so calling this for each picture is harmless.
    QDir().mkpath(dir);
    return dir;
}

} // namespace

// One service and one host file serve the whole run, while each test makes its own client and then
// its view. That order matters: locals are destroyed in reverse, so the view and its engine go
// before the registry attached to them. Since the service outlives each test, the addresses that
// get a code carry a prefix of their own per test, such as "screen460" and "back460".
class LoginScreenTest : public QObject {
    Q_OBJECT

    DevServer dev;
    // The name exists only after open() has replaced the XXXXXX part. The file stays on disk after
    // close() and is removed with this object, so show() can load it in every test.
    QTemporaryFile m_host{QDir::tempPath() + QStringLiteral("/login-host-XXXXXX.qml")};

    // Returns null when the host or page fails to load or the window is not exposed in time, so
    // callers check the result before using it. The registry and import path are set before the
    // source, because loading the host resolves its imports at once.
    std::unique_ptr<QQuickView> show(SignInClient &client, const QString &page, QSize size)
    {
        auto view = std::make_unique<QQuickView>();
        client.registry->attachTo(view->engine());
        view->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        // The root item takes the view's size and the Loader fills the root, so the size passed in
        // is the size at which the page picks its layout.
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        view->setColor(Qt::black);
        view->resize(size);
        // A host that loads the page as the root window does, through a Loader.
        view->setSource(QUrl::fromLocalFile(m_host.fileName()));
        if (view->status() == QQuickView::Ready)
            view->rootObject()->setProperty("source", QUrl(QStringLiteral("qrc:/qt/qml/Corvane/") + page));
        // The view's status covers the host alone. A page that fails inside the Loader leaves the
        // host Ready but its "page" property null, so both are tested. The errors listed below are
        // the host's; a page error reaches the message handler as a warning.
        if (view->status() != QQuickView::Ready || !view->rootObject()->property("page").value<QObject *>()) {
            for (const QQmlError &e : view->errors())
                qWarning().noquote() << e.toString();
            return nullptr;
        }
        view->show();
        if (!QTest::qWaitForWindowExposed(view.get()))
            return nullptr;
        return view;
    }

    static QQuickItem *named(QQuickView &view, const QString &name)
    {
        return findNamed(view.contentItem(), name);
    }
    // Depth-first search that returns the first match. isVisible() also accounts for hidden
    // ancestors, so an item of that name in a hidden branch is passed over. Null can therefore
    // mean that the item is not part of the current layout or step, and tests poll on that.
    static QQuickItem *findNamed(QQuickItem *item, const QString &name)
    {
        if (item->objectName() == name && item->isVisible())
            return item;
        for (QQuickItem *c : item->childItems())
            if (QQuickItem *found = findNamed(c, name))
                return found;
        return nullptr;
    }

    // Texts of visible items, the window's overlay (popups) included.
    static QList<QString> visibleTexts(QQuickItem *root)
    {
        QList<QString> out;
        collectTexts(root->window()->contentItem(), out);
        return out;
    }
    // Opacity is an item's own value and is not inherited, so stopping at a transparent item is
    // what keeps its children out. Matching goes by class name, and a text input is not a
    // QQuickText, so typed text is never collected.
    static void collectTexts(QQuickItem *item, QList<QString> &out)
    {
        if (!item->isVisible() || item->opacity() <= 0)
            return;
        if (item->inherits("QQuickText"))
            out << item->property("text").toString();
        for (QQuickItem *c : item->childItems())
            collectTexts(c, out);
    }

private slots:
    void initTestCase()
    {
        // The style has to be chosen before any QML that imports Qt Quick Controls is loaded,
        // hence ahead of the first show().
        QQuickStyle::setStyle(QStringLiteral("Material"));
        corvane::useClientFont();
        for (const char *font : {":/fonts/material-icons.ttf", ":/fonts/material-icons-outlined.ttf"})
            QFontDatabase::addApplicationFont(QString::fromLatin1(font));
        qInstallMessageHandler(capture);
        QVERIFY2(dev.start(), "the development service did not start");
        QVERIFY(m_host.open());
        // The root exposes "source" for show() to set and "page" for it to check. The Loader has
        // focus, so the page receives the keys first, and the root sees those left unaccepted.
        // Left, Up, Right and Down have consecutive key codes, so the range test covers exactly
        // the four arrows. "accepted" takes the navigator's result.
        m_host.write("import QtQuick\nimport QtQuick.Controls.Material\nimport Corvane\n"
                     "Item {\n    property url source\n    readonly property Item page: loader.item\n"
                     "    Material.theme: Material.Dark\n    Material.accent: Theme.accent\n"
                     "    Loader { id: loader; anchors.fill: parent; focus: true; source: parent.source }\n"
                     // Arrow keys that no control took move the focus, as at the root.
                     "    FocusNavigator { id: navigator }\n"
                     "    Keys.onPressed: event => { if (event.key >= Qt.Key_Left && event.key <= Qt.Key_Down)\n"
                     "        event.accepted = navigator.move(loader, event.key) }\n}\n");
        // Flushes the buffered text, so that the engine reads the complete file when it opens it
        // by name.
        m_host.close();
    }
    void init() { warnings().clear(); }
    // Runs after every data row, so a single console warning fails a row whose own checks all
    // passed.
    void cleanup() { QVERIFY2(warnings().isEmpty(), qPrintable(warnings().join('\n'))); }

    // Over 800 px two panes (QR beside e-mail), up to 800 one column with
    // the QR tile and the legal footer.
    void layoutsByWidth_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("wide");
        QTest::newRow("460x760") << QSize(460, 760) << false;
        QTest::newRow("360x520") << QSize(360, 520) << false;
        // This row and the next pin the boundary: 800 is still narrow, 801 is already wide.
        QTest::newRow("800x600") << QSize(800, 600) << false;
        QTest::newRow("801x600") << QSize(801, 600) << true;
        QTest::newRow("1280x800") << QSize(1280, 800) << true;
        QTest::newRow("1920x1080") << QSize(1920, 1080) << true;
    }
    void layoutsByWidth()
    {
        QFETCH(QSize, size);
        QFETCH(bool, wide);
        SignInClient client(dev.apiBase());
        auto view = show(client, QStringLiteral("features/auth/login_screen.qml"), size);
        QVERIFY(view);
        const QList<QString> texts = visibleTexts(view->rootObject());
        // Comparing with the flag checks both directions: at 801 px the text must be there, at 800
        // px it must be absent. The QR sign-in text is expected in both layouts.
        QCOMPARE(texts.contains(QStringLiteral("Войти по Email")), wide);
        QCOMPARE(texts.contains(QStringLiteral("Показать мой QR")), wide);
        QCOMPARE(texts.contains(QStringLiteral("Войти по QR-коду")), true);
        QCOMPARE(texts.contains(QStringLiteral("Условиями использования")), !wide);
        QCOMPARE(texts.contains(QStringLiteral("или")), !wide);
        QVERIFY(named(*view, QStringLiteral("emailField")));
        view->grabWindow().save(shotDir() + QStringLiteral("/login-%1x%2.png").arg(size.width()).arg(size.height()));
    }

    // The code step in both layouts; in the narrow one the sixth digit
    // submits by itself, in the wide one only Enter does.
    void codeStepSubmits_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("narrow") << QSize(460, 760);
        QTest::newRow("wide") << QSize(1280, 800);
    }
    void codeStepSubmits()
    {
        QFETCH(QSize, size);
        const bool wide = size.width() > 800;
        SignInClient client(dev.apiBase());
        auto view = show(client, QStringLiteral("features/auth/login_screen.qml"), size);
        QVERIFY(view);
        const QString email = QStringLiteral("screen%1@corvane.example").arg(size.width());
        auto *field = named(*view, QStringLiteral("emailField"));
        QVERIFY(field);
        field->forceActiveFocus();
        typeInto(view.get(), email);
        // The wide layout is submitted with a click on the centre of its button, converted to
        // window coordinates; the narrow one with Enter in the field.
        if (wide) {
            auto *button = named(*view, QStringLiteral("mainButton"));
            QVERIFY(button);
            QTest::mouseClick(view.get(), Qt::LeftButton, {},
                              button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
        } else {
            QTest::keyClick(view.get(), Qt::Key_Return);
        }
        // The request is answered asynchronously, so the confirmation is awaited before the code
        // is looked up for this address.
        QTRY_VERIFY_WITH_TIMEOUT(visibleTexts(view->rootObject()).contains(QStringLiteral("Код отправлен на ") + email), 5000);
        QTRY_VERIFY(named(*view, QStringLiteral("codeField"))->hasActiveFocus());
        const QString code = latestCode(dev.base(), email);
        typeInto(view.get(), code);
        if (wide) {
            // Runs the event loop for a moment, so that a submit triggered by the sixth digit
            // would have been recorded before the count is compared with zero.
            QTest::qWait(100);
            QCOMPARE(client.sentTo(QStringLiteral("/auth/verify-code")), 0);
            view->grabWindow().save(shotDir() + QStringLiteral("/login-code-%1x%2.png").arg(size.width()).arg(size.height()));
            QTest::keyClick(view.get(), Qt::Key_Return);
        }
        QTRY_VERIFY_WITH_TIMEOUT(client.auth()->isSignedIn(), 5000);
        // Exactly one request in either layout: a digit and Enter that both submitted would make
        // it two.
        QCOMPARE(client.sentTo(QStringLiteral("/auth/verify-code")), 1);
    }

    // Back (Escape) on the sign-in screen: the first press takes keyboard
    // focus off the control that holds it, input or button; with nothing
    // focused the press closes the application.
    void escapeLeavesControlThenQuits_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("codeStep");
        QTest::addColumn<QString>("focused"); // objectName; empty: nothing focused

        const QSize narrow(460, 760), wide(1280, 800);
        QTest::newRow("narrow, nothing") << narrow << false << QString();
        QTest::newRow("narrow, e-mail input") << narrow << false << QStringLiteral("emailField");
        QTest::newRow("narrow, QR tile") << narrow << false << QStringLiteral("qrLoginTile");
        QTest::newRow("narrow, code input") << narrow << true << QStringLiteral("codeField");
        QTest::newRow("narrow, change e-mail") << narrow << true << QStringLiteral("changeEmailButton");
        QTest::newRow("wide, nothing") << wide << false << QString();
        QTest::newRow("wide, e-mail input") << wide << false << QStringLiteral("emailField");
        QTest::newRow("wide, main button") << wide << false << QStringLiteral("mainButton");
        QTest::newRow("wide, code input") << wide << true << QStringLiteral("codeField");
    }
    void escapeLeavesControlThenQuits()
    {
        QFETCH(QSize, size);
        QFETCH(bool, codeStep);
        QFETCH(QString, focused);
        SignInClient client(dev.apiBase());
        auto view = show(client, QStringLiteral("features/auth/login_screen.qml"), size);
        QVERIFY(view);
        // Keyboard focus belongs to the active window, so activation is awaited before any focus
        // check.
        view->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(view.get()));
        // Qt.quit() in QML emits this engine signal. A plain QQuickView does not connect it to the
        // application, so it can be counted while the test process keeps running.
        QSignalSpy quit(view->engine(), &QQmlEngine::quit);
        if (codeStep) {
            const QString email = QStringLiteral("back%1@corvane.example").arg(size.width());
            named(*view, QStringLiteral("emailField"))->forceActiveFocus();
            typeInto(view.get(), email);
            if (QQuickItem *button = named(*view, QStringLiteral("mainButton"))) // the wide layout sends by its button
                QTest::mouseClick(view.get(), Qt::LeftButton, {},
                                  button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
            else
                QTest::keyClick(view.get(), Qt::Key_Return);
            // named() gives null until the code step is shown, so the item is awaited first and
            // only then dereferenced.
            QTRY_VERIFY_WITH_TIMEOUT(named(*view, QStringLiteral("codeField")), 5000);
            QTRY_VERIFY(named(*view, QStringLiteral("codeField"))->hasActiveFocus());
        }
        // With nothing focused, the single Escape at the end must quit. Otherwise the Escape in
        // the other branch must leave the count at 0, and the one at the end brings it to 1.
        if (focused.isEmpty()) {
            // As the screen starts: no control holds the focus.
            QVERIFY(!view->activeFocusItem() || !view->activeFocusItem()->inherits("QQuickTextInput"));
        } else {
            QQuickItem *control = named(*view, focused);
            QVERIFY(control);
            control->forceActiveFocus(Qt::TabFocusReason);
            QVERIFY(control->hasActiveFocus());
            QTest::keyClick(view.get(), Qt::Key_Escape);
            QCOMPARE(quit.count(), 0);
            QVERIFY(!control->hasActiveFocus());
            // Some item must still hold the focus, or the next Escape would have no receiver in
            // the page, but it may be neither a text input nor a button.
            QQuickItem *now = view->activeFocusItem();
            QVERIFY(now);
            QVERIFY2(!now->inherits("QQuickTextInput") && !now->inherits("QQuickAbstractButton"),
                     now->metaObject()->className());
            // A second look: focus did not come back by itself.
            QTest::qWait(50);
            QVERIFY(!control->hasActiveFocus());
        }
        QTest::keyClick(view.get(), Qt::Key_Escape);
        QCOMPARE(quit.count(), 1);
    }

    // A television field that was typed into and left is entered again on
    // its frame: Left and Right do not move the caret, Enter starts typing
    // instead of submitting.
    void arrowsLandOnFieldFrames_data()
    {
        QTest::addColumn<bool>("codeStep");
        QTest::newRow("e-mail") << false;
        QTest::newRow("code") << true;
    }
    void arrowsLandOnFieldFrames()
    {
        QFETCH(bool, codeStep);
        SignInClient client(dev.apiBase());
        auto view = show(client, QStringLiteral("features/auth/login_screen.qml"), QSize(1280, 800));
        QVERIFY(view);
        view->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(view.get()));
        const QString email = QStringLiteral("arrows%1@corvane.example").arg(int(codeStep));
        // The named item is the inner text input; its parent is the frame, which takes focus
        // separately. Enter on the frame moves into the input.
        QQuickItem *input = named(*view, QStringLiteral("emailField"));
        input->parentItem()->forceActiveFocus(Qt::TabFocusReason);
        QTest::keyClick(view.get(), Qt::Key_Return);
        QVERIFY(input->hasActiveFocus());
        typeInto(view.get(), codeStep ? email : QStringLiteral("a@b.c"));
        if (codeStep) {
            QQuickItem *button = named(*view, QStringLiteral("mainButton"));
            QTest::mouseClick(view.get(), Qt::LeftButton, {},
                              button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
            QTRY_VERIFY_WITH_TIMEOUT(named(*view, QStringLiteral("codeField")), 5000);
            input = named(*view, QStringLiteral("codeField"));
            QTRY_VERIFY(input->hasActiveFocus()); // focused on appearance
            typeInto(view.get(), QStringLiteral("12"));
        }
        QQuickItem *field = input->parentItem();
        const int caret = input->property("cursorPosition").toInt();
        // At position 0 Left could not move the caret, and the comparison in the loop would prove
        // nothing.
        QVERIFY(caret > 0);

        // The first round leaves a field entered by the typing above; the second leaves one
        // entered again with Enter at the end of the first.
        for (int round = 0; round < 2; ++round) {
            QTest::keyClick(view.get(), Qt::Key_Down); // out of the field
            QVERIFY(!field->hasActiveFocus());
            QTest::keyClick(view.get(), Qt::Key_Up); // and back: onto its frame
            QVERIFY(field->hasActiveFocus());
            // A focus scope counts as focused while its child is, so the input is checked too, to
            // tell the frame from typing.
            QVERIFY2(!input->hasActiveFocus(), qPrintable(QString::number(round)));
            QTest::keyClick(view.get(), Qt::Key_Left);
            QCOMPARE(input->property("cursorPosition").toInt(), caret);
            QVERIFY(!input->hasActiveFocus());
            // Forcing focus on a scope normally hands it to the child that last had it. Here it
            // must stay on the frame, even though the input was used before.
            field->forceActiveFocus(Qt::TabFocusReason);
            QVERIFY(!input->hasActiveFocus());
            QTest::keyClick(view.get(), Qt::Key_Return);
            QVERIFY(input->hasActiveFocus());
        }
        // Enter only ever started typing: no code was checked or sent.
        QCOMPARE(client.sentTo(QStringLiteral("/auth/verify-code")), 0);
        QVERIFY(!visibleTexts(view->rootObject()).contains(QStringLiteral("Введите 6-значный код")));
        // The code row's one request comes from the button click that opened the code step; the
        // e-mail row sends none.
        QCOMPARE(client.sentTo(QStringLiteral("/auth/send-code")), codeStep ? 1 : 0);
    }

    // The narrow layout's QR sheet keeps 24 px of inner spacing on every side.
    void qrSheetSpacing()
    {
        SignInClient client(dev.apiBase());
        auto view = show(client, QStringLiteral("features/auth/login_screen.qml"), QSize(460, 760));
        QVERIFY(view);
        QQuickItem *tile = named(*view, QStringLiteral("qrLoginTile"));
        QVERIFY(tile);
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, tile->mapToScene(QPointF(tile->width() / 2, tile->height() / 2)).toPoint());
        QObject *sheet = nullptr;
        // The sheet is a popup, not an item, so it is found through the object tree, repeatedly
        // until it exists. "opened" turns true only after the enter transition, when the geometry
        // has settled.
        QTRY_VERIFY((sheet = view->rootObject()->findChild<QObject *>(QStringLiteral("qrLoginSheet"))));
        QTRY_VERIFY(sheet->property("opened").toBool());
        auto *frame = sheet->property("background").value<QQuickItem *>();
        auto *content = sheet->property("contentItem").value<QQuickItem *>();
        QVERIFY(frame && content);
        // Both rectangles are mapped to the scene, so their edges can be subtracted. With the
        // frame's top at 400, the content must start at 424. QRectF's right and bottom are true
        // edges, without the one-pixel offset of QRect.
        const QRectF box = frame->mapRectToScene(QRectF(0, 0, frame->width(), frame->height()));
        const QRectF inner = content->mapRectToScene(QRectF(0, 0, content->width(), content->height()));
        QCOMPARE(inner.top() - box.top(), 24.0);
        QCOMPARE(inner.left() - box.left(), 24.0);
        QCOMPARE(box.right() - inner.right(), 24.0);
        QCOMPARE(box.bottom() - inner.bottom(), 24.0);
        view->grabWindow().save(shotDir() + QStringLiteral("/login-qr-sheet.png"));
    }

    // The sixth character of the code drops keyboard focus as it submits.
    void sixthCodeCharacterDropsFocus()
    {
        SignInClient client(dev.apiBase());
        auto view = show(client, QStringLiteral("features/auth/login_screen.qml"), QSize(460, 760));
        QVERIFY(view);
        view->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(view.get()));
        const QString email = QStringLiteral("sixth@corvane.example");
        named(*view, QStringLiteral("emailField"))->forceActiveFocus();
        typeInto(view.get(), email);
        QTest::keyClick(view.get(), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(named(*view, QStringLiteral("codeField")), 5000);
        QQuickItem *code = named(*view, QStringLiteral("codeField"));
        QTRY_VERIFY(code->hasActiveFocus());
        // Five characters must leave the focus alone, which shows that the sixth one causes the
        // drop.
        typeInto(view.get(), QStringLiteral("12345"));
        QVERIFY(code->hasActiveFocus());
        typeInto(view.get(), QStringLiteral("6"));
        // Checked without waiting, so the focus has to go while the key press is handled, not when
        // the reply arrives. The code is made up, since the test needs the request to be sent and
        // not a successful sign-in.
        QVERIFY(!code->hasActiveFocus());
        QVERIFY(view->activeFocusItem() && !view->activeFocusItem()->inherits("QQuickTextInput"));
        QTRY_COMPARE_WITH_TIMEOUT(client.sentTo(QStringLiteral("/auth/verify-code")), 1, 5000);
    }
};

QTEST_MAIN(LoginScreenTest)
#include "test_login_screen.moc"
