#pragma once

// Real QML in a real offscreen window: a host item that loads a page the way
// the root does (a Loader that fills the window), with the arrow-key focus
// navigator wired like the root's, and a registry of its own.

#include "core/platform/clock.h"
#include "core/services/registry.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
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

inline void captureMessages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        capturedWarnings() << message;
    if (testMessageHandler())
        testMessageHandler()(type, context, message);
}

// Call from initTestCase: QtTest installs its own handler when it starts, and
// this one goes in front of it.
inline void watchWarnings()
{
    testMessageHandler() = qInstallMessageHandler(captureMessages);
}

inline void prepareApplication()
{
    QQuickStyle::setStyle(QStringLiteral("Material"));
    for (const char *font : {":/fonts/material-icons.woff2", ":/fonts/material-icons-outlined.woff2"})
        QFontDatabase::addApplicationFont(QString::fromLatin1(font));
}

inline QUrl dataUrl(const char *name)
{
    return QUrl::fromLocalFile(QStringLiteral(CORVANE_TEST_SOURCE_DIR "/tests/ui/data/") + QLatin1String(name));
}

inline QUrl moduleUrl(const char *path)
{
    return QUrl(QStringLiteral("qrc:/qt/qml/Corvane/") + QLatin1String(path));
}

struct QmlHarness {
    Registry registry;
    ManualClock *clock;
    std::unique_ptr<QQuickView> view;
    // Set on the host before it loads (see host.qml).
    QVariantMap hostProperties;
    // Runs on each new engine before anything loads (attach a router here).
    std::function<void(QQmlEngine *)> prepareEngine;

    explicit QmlHarness(const QDateTime &now = QDateTime(QDate(2026, 6, 1), QTime(12, 0)))
    {
        auto c = std::make_unique<ManualClock>(now);
        clock = c.get();
        registry.setClock(std::move(c));
    }

    // Shows `page` (a module or file URL) in a window of the given size.
    // `bindRouter` sets the shell's location and page from Router as the root does.
    bool show(const QUrl &page, QSize size = QSize(460, 760), bool bindRouter = false)
    {
        view = std::make_unique<QQuickView>();
        // Where the module's qmldir lives (Qt 6.4 does not look there by itself).
        view->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
        registry.attachTo(view->engine());
        if (prepareEngine)
            prepareEngine(view->engine());
        view->setResizeMode(QQuickView::SizeRootObjectToView);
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
    // by a Repeater or a view have no object parent).
    template<typename T = QQuickItem>
    T *find(const QString &name) const
    {
        return qobject_cast<T *>(findIn(host(), name));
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
    void click(QQuickItem *item)
    {
        const QPointF c = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, c.toPoint());
    }
    QQuickItem *focused() const { return view->activeFocusItem(); }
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
