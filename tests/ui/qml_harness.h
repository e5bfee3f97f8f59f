#pragma once

// Real QML in a real offscreen window: a host item that loads a page the way
// the root does (a Loader that fills the window), with the arrow-key focus
// navigator wired like the root's.

#include "registry_parts.h"

#include "core/platform/clock.h"
#include "core/services/registry.h"
#include "core/utils/client_font.h"
#include "router.h"

#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QSet>
#include <QtTest>

#include <functional>
#include <memory>

namespace corvane::testing {

// Every warning the run prints; QML warnings are bugs.
inline QStringList &capturedWarnings()
{
    static QStringList list;
    return list;
}

inline QtMessageHandler &testMessageHandler()
{
    static QtMessageHandler handler = nullptr;
    return handler;
}

// Logging categories whose warnings do not count (see watchWarnings).
inline QByteArray &exemptCategories()
{
    static QByteArray prefix;
    return prefix;
}

inline void captureMessages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const bool exempt = !exemptCategories().isEmpty() && context.category
        && QByteArray(context.category).startsWith(exemptCategories());
    if (type != QtDebugMsg && type != QtInfoMsg && !exempt)
        capturedWarnings() << message;
    if (testMessageHandler())
        testMessageHandler()(type, context, message);
}

// Call from initTestCase: QtTest installs its own handler when it starts, and
// this one goes in front of it. Categories starting with `exceptCategories`
// do not count: the services' own logs ("corvane.") report the failures a
// test causes on purpose.
inline void watchWarnings(const char *exceptCategories = nullptr)
{
    exemptCategories() = QByteArray(exceptCategories);
    testMessageHandler() = qInstallMessageHandler(captureMessages);
}

inline void prepareApplication()
{
    QQuickStyle::setStyle(QStringLiteral("Material"));
    corvane::useClientFont();
    for (const char *font : {":/fonts/material-icons.ttf", ":/fonts/material-icons-outlined.ttf"})
        QFontDatabase::addApplicationFont(QString::fromLatin1(font));
}

inline QUrl dataUrl(const char *name)
{
    // CTest names the checkout in the environment (see CORVANE_TEST_ENV).
    return QUrl::fromLocalFile(qEnvironmentVariable("CORVANE_SOURCE_DIR") + QStringLiteral("/tests/ui/data/")
                               + QLatin1String(name));
}

inline QUrl moduleUrl(const char *path)
{
    return QUrl(QStringLiteral("qrc:/qt/qml/Corvane/") + QLatin1String(path));
}

// Where pictures for review go: CORVANE_SCREENSHOT_DIR, else beside the test.
inline QString screenshotDir()
{
    QString dir = qEnvironmentVariable("CORVANE_SCREENSHOT_DIR");
    if (dir.isEmpty())
        dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    return dir;
}

// Whether the item and all its parents show, at a size.
inline bool shown(const QQuickItem *item)
{
    for (const QQuickItem *p = item; p; p = p->parentItem())
        if (!p->isVisible() || p->opacity() <= 0.01)
            return false;
    return item->width() > 0 && item->height() > 0;
}

// A window that shows one page at a time in the test host (see host.qml).
struct QmlWindow {
    std::unique_ptr<QQuickView> view;
    // Set on the host before it loads (see host.qml).
    QVariantMap hostProperties;
    // Runs on each new engine before anything loads (attach a router here).
    std::function<void(QQmlEngine *)> prepareEngine;
    // Behind the page; the view's own when not set.
    QColor color;

    // Shows `page` (a module or file URL) in a window of the given size, with
    // `registry` behind the QML. `bindRouter` sets the shell's location and
    // page from Router as the root does.
    bool show(Registry &registry, const QUrl &page, QSize size = QSize(460, 760), bool bindRouter = false)
    {
        view = std::make_unique<QQuickView>();
        // Where the module's qmldir lives (Qt 6.4 does not look there by itself).
        view->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        registry.attachTo(view->engine());
        if (prepareEngine)
            prepareEngine(view->engine());
        view->setResizeMode(QQuickView::SizeRootObjectToView);
        if (color.isValid())
            view->setColor(color);
        QVariantMap properties = hostProperties;
        properties.insert(QStringLiteral("bindRouter"), bindRouter);
        view->setInitialProperties(properties);
        view->setSource(dataUrl("host.qml"));
        if (view->status() != QQuickView::Ready)
            return false;
        view->resize(size);
        view->show();
        view->requestActivate(); // keys reach focused items of an active window only
        if (!QTest::qWaitForWindowExposed(view.get()) || !QTest::qWaitForWindowActive(view.get()))
            return false;
        host()->setProperty("source", page);
        view->grabWindow(); // one full frame: layouts are placed
        return pageItem() != nullptr;
    }

    QQuickItem *host() const { return view->rootObject(); }
    QQuickItem *pageItem() const { return host()->property("page").value<QQuickItem *>(); }

    // By objectName, through object children and the visual tree (items made
    // by a Repeater or a view have no object parent), the window's overlay
    // (dialogs) included.
    template<typename T = QQuickItem>
    T *find(const QString &name) const
    {
        return qobject_cast<T *>(findIn(view->contentItem(), name));
    }
    static QObject *findIn(QObject *root, const QString &name)
    {
        if (!root)
            return nullptr;
        if (root->objectName() == name)
            return root;
        for (QObject *child : root->children())
            if (QObject *found = findIn(child, name))
                return found;
        if (auto *item = qobject_cast<QQuickItem *>(root))
            for (QQuickItem *child : item->childItems())
                if (child->parent() != root)
                    if (QObject *found = findIn(child, name))
                        return found;
        return nullptr;
    }

    // The items that show, in the order of the visual tree.
    QList<QQuickItem *> visibleItems() const
    {
        QList<QQuickItem *> out;
        const std::function<void(QQuickItem *)> collect = [&](QQuickItem *item) {
            if (!item->isVisible() || item->opacity() <= 0.01)
                return;
            out << item;
            for (QQuickItem *child : item->childItems())
                collect(child);
        };
        collect(view->contentItem());
        return out;
    }
    // By objectName among the items that show only.
    QQuickItem *named(const QString &name) const
    {
        for (QQuickItem *item : visibleItems())
            if (item->objectName() == name)
                return item;
        return nullptr;
    }
    // The text item that shows exactly `text`.
    QQuickItem *text(const QString &text) const
    {
        for (QQuickItem *item : visibleItems())
            if (item->inherits("QQuickText") && item->property("text").toString() == text)
                return item;
        return nullptr;
    }
    // The texts that show, trimmed, empty ones left out.
    QStringList texts() const
    {
        QStringList out;
        for (QQuickItem *item : visibleItems())
            if (item->inherits("QQuickText")) {
                const QString text = item->property("text").toString().trimmed();
                if (!text.isEmpty())
                    out << text;
            }
        return out;
    }

    void press(int key, bool autoRepeat = false)
    {
        QKeyEvent ev(QEvent::KeyPress, key, Qt::NoModifier, QString(), autoRepeat);
        QGuiApplication::sendEvent(view.get(), &ev);
    }
    void release(int key)
    {
        QKeyEvent ev(QEvent::KeyRelease, key, Qt::NoModifier);
        QGuiApplication::sendEvent(view.get(), &ev);
    }
    void tap(int key)
    {
        press(key);
        release(key);
    }
    // A key press and release as QtTest sends them.
    void key(int k) { QTest::keyClick(view.get(), Qt::Key(k)); }
    void click(QQuickItem *item)
    {
        QVERIFY(item);
        const QPointF c = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, c.toPoint());
    }
    QQuickItem *focused() const { return view->activeFocusItem(); }

    static QRectF sceneRect(const QQuickItem *item)
    {
        return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    }

    // Animations and QML timers that run now, by objectName (or class name),
    // sorted; the window's overlay (dialogs) included.
    QStringList runningTickers() const
    {
        QStringList out;
        QSet<QObject *> seen;
        const std::function<void(QObject *)> walk = [&](QObject *o) {
            if (seen.contains(o))
                return;
            seen.insert(o);
            if ((o->inherits("QQuickAbstractAnimation") || o->inherits("QQmlTimer")) && o->property("running").toBool())
                out << (o->objectName().isEmpty() ? QString::fromLatin1(o->metaObject()->className()) : o->objectName());
            for (QObject *child : o->children())
                walk(child);
            if (auto *item = qobject_cast<QQuickItem *>(o))
                for (QQuickItem *child : item->childItems())
                    walk(child);
        };
        walk(view->contentItem());
        out.sort();
        return out;
    }

    // Frames drawn while the event loop runs for `ms`.
    int framesDuring(int ms)
    {
        int frames = 0;
        const auto c = QObject::connect(view.get(), &QQuickWindow::afterRendering, [&frames] { ++frames; });
        QTest::qWait(ms);
        QObject::disconnect(c);
        return frames;
    }

    // Saves the window as `name`.png in screenshotDir() for review.
    void screenshot(const QString &name)
    {
        QCoreApplication::processEvents();
        const QImage shot = view->grabWindow();
        QVERIFY(!shot.isNull());
        QVERIFY(shot.save(screenshotDir() + QLatin1Char('/') + name + QStringLiteral(".png")));
    }
};

// A screen's window as the signed-in app has it: `World`'s registry (a
// member `registry` that points to it) and a router that starts at
// `location` behind the QML, on the dark background.
template<typename World>
struct ScreenWindow : QmlWindow {
    World world;
    Router router;

    explicit ScreenWindow(const QString &location)
        : router(Router::Session{[] { return false; }, [] { return true; }, [] { return true; }}, location)
    {
        prepareEngine = [this](QQmlEngine *engine) { router.attachTo(engine); };
        color = QColor(0x08, 0x08, 0x08);
    }
    // The QML goes before the registry and router it reads.
    ~ScreenWindow() { view.reset(); }

    bool show(const char *page, QSize size) { return QmlWindow::show(*world.registry, moduleUrl(page), size); }
};

// A window with a registry of its own on a manual clock.
struct QmlHarness : QmlWindow {
    Registry registry;
    ManualClock *clock;

    explicit QmlHarness(const QDateTime &now = QDateTime(QDate(2026, 6, 1), QTime(12, 0)))
    {
        clock = give<ManualClock>(registry, &Registry::setClock, now);
    }
    // The QML goes before the registry it reads.
    ~QmlHarness() { view.reset(); }

    bool show(const QUrl &page, QSize size = QSize(460, 760), bool bindRouter = false)
    {
        return QmlWindow::show(registry, page, size, bindRouter);
    }
};

} // namespace corvane::testing

// A QtTest main with the Material style, the icon fonts and warning capture.
#define CORVANE_UI_TEST_MAIN(TestClass)                                                                                \
    Q_IMPORT_QML_PLUGIN(CorvanePlugin)                                                                                 \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        QGuiApplication app(argc, argv);                                                                               \
        corvane::testing::prepareApplication();                                                                        \
        TestClass test;                                                                                                \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }
