// The shell with its floating tab bar at the window sizes that matter, saved
// as PNGs for review (CORVANE_SCREENSHOT_DIR, else beside the test). Run
// under xvfb-run with QT_QPA_PLATFORM=xcb to see the blur, which the
// software renderer leaves out.

#include "core/services/state_controller.h"
#include "qml_harness.h"

using namespace corvane;
using namespace corvane::testing;

class ShellScreenshotTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { watchWarnings(); }
    void init() { capturedWarnings().clear(); }
    void cleanup() { QVERIFY2(capturedWarnings().isEmpty(), qPrintable(capturedWarnings().join('\n'))); }

    void layoutHoldsAtEverySize_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("focus"); // which focus look the shot shows
        QTest::newRow("460x760") << QSize(460, 760) << "";
        QTest::newRow("360x520") << QSize(360, 520) << "";
        QTest::newRow("800x600") << QSize(800, 600) << "";
        QTest::newRow("1920x1080") << QSize(1920, 1080) << "";
        QTest::newRow("keyboard focus") << QSize(460, 760) << "keyboard";
        QTest::newRow("television") << QSize(1920, 1080) << "tv";
    }
    void layoutHoldsAtEverySize()
    {
        QFETCH(QSize, size);
        QFETCH(QString, focus);
        QmlHarness h;
        h.registry.isTvProvider()->setValue(focus == QLatin1String("tv"));
        QVERIFY(h.show(moduleUrl("features/shell/main_shell.qml"), size));
        h.pageItem()->setProperty("location", QStringLiteral("/locations"));
        h.pageItem()->setProperty("pageUrl", dataUrl("demo_page.qml"));
        QTRY_VERIFY(h.find(QStringLiteral("shellContent"))->property("current").value<QQuickItem *>());

        // The capsule floats 10 px above the bottom, 18 px from the sides of a
        // narrow window and centred at most 560 px wide on a wide one.
        auto *capsule = h.find(QStringLiteral("tabCapsule"));
        const QRectF bar = capsule->mapRectToScene(QRectF(0, 0, capsule->width(), capsule->height()));
        const qreal width = qMin(size.width() - 36, 560);
        QCOMPARE(bar, QRectF((size.width() - width) / 2, size.height() - 10 - 54, width, 54));
        // Every label fits its tab on one line.
        for (int i = 0; i < 4; ++i) {
            auto *tab = h.find(QStringLiteral("tab%1").arg(i));
            auto *label = tab->findChild<QQuickItem *>(QStringLiteral("tabLabel"));
            QVERIFY2(label->width() <= tab->width() - 6, qPrintable(label->property("text").toString()));
            QCOMPARE(label->property("lineCount").toInt(), 1);
        }

        if (focus == QLatin1String("keyboard"))
            h.tap(Qt::Key_Escape);
        if (!focus.isEmpty())
            QTRY_VERIFY(h.find(QStringLiteral("tab1"))->hasActiveFocus());
        QCoreApplication::processEvents();
        const QImage shot = h.view->grabWindow();
        QVERIFY(!shot.isNull());
        // The selected tab's icon is drawn in the accent red.
        auto *tab = h.find(QStringLiteral("tab1"));
        const QRectF tabRect = tab->mapRectToScene(QRectF(0, 0, tab->width(), tab->height()));
        bool red = false;
        for (int y = int(tabRect.top()); y < int(tabRect.bottom()) && !red; ++y)
            for (int x = int(tabRect.left()); x < int(tabRect.right()) && !red; ++x) {
                const QColor c = shot.pixelColor(x, y);
                red = c.red() > 200 && c.green() < 90 && c.blue() < 90;
            }
        QVERIFY(red);

        const QString suffix = focus.isEmpty() ? QString() : QLatin1Char('_') + focus;
        QVERIFY(shot.save(QStringLiteral("%1/shell_%2x%3%4.png").arg(screenshotDir()).arg(size.width()).arg(size.height()).arg(suffix)));
    }
};

CORVANE_UI_TEST_MAIN(ShellScreenshotTest)
#include "test_shell_screenshot.moc"
