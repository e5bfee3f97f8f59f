// The splash screen's real QML, offscreen: which animation plays, and when
// the gate opens relative to the frames on screen.

#include "features/splash/lottie_player.h"
#include "features/splash/splash_controller.h"
#include "core/services/state_controller.h"
#include "qml_harness.h"

using namespace corvane;
using namespace corvane::testing;

class SplashScreenTest : public QObject {
    Q_OBJECT

    static QUrl splashUrl() { return moduleUrl("features/splash/splash_screen.qml"); }

private slots:
    void initTestCase() { watchWarnings(); }
    void init() { capturedWarnings().clear(); }
    void cleanup() { QVERIFY2(capturedWarnings().isEmpty(), qPrintable(capturedWarnings().join('\n'))); }

    // The bundled animations load and gate where they should.
    void playsTheAnimationOfTheDay_data()
    {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QString>("asset");
        QTest::addColumn<int>("gateFrame");
        QTest::newRow("standard") << QDateTime(QDate(2026, 6, 1), QTime(12, 0)) << "splash.json" << 25;
        QTest::newRow("seasonal") << QDateTime(QDate(2026, 11, 20), QTime(9, 0)) << "splash_gta6.json" << 40;
    }
    void playsTheAnimationOfTheDay()
    {
        QFETCH(QDateTime, now);
        QFETCH(QString, asset);
        QFETCH(int, gateFrame);
        QmlHarness h(now);
        QVERIFY(h.show(splashUrl()));
        auto *player = h.find<LottiePlayer>(QStringLiteral("splashAnimation"));
        auto *controller = h.pageItem()->findChild<SplashController *>();
        QVERIFY(player && controller);
        QCOMPARE(player->source().fileName(), asset);
        QCOMPARE(player->status(), LottiePlayer::Ready);
        QVERIFY(player->isRunning());
        QVERIFY2(player->frameCount() > gateFrame, "the gate frame lies inside the animation");
        QCOMPARE(controller->gateFraction(), qreal(gateFrame) / player->frameCount());
        // 60 % of the width, centred, with the animation's aspect ratio.
        QCOMPARE(player->width(), 460 * 0.6);
        QCOMPARE(player->height(), player->width()); // the marks are square
        QCOMPARE(player->x() + player->width() / 2, 230.0);
        // A wide window: the canvas stays inside its height.
        h.view->resize(1920, 1080);
        QTRY_COMPARE(player->height(), 1080 * 0.8);
        QCOMPARE(player->y() + player->height() / 2, 540.0);
    }

    // 100 frames with gate frame 25: the gate opens on frame 25, a quarter
    // of the way through, not a frame earlier.
    void gateOpensOnTheGateFrame()
    {
        QmlHarness h;
        QVERIFY(h.show(splashUrl()));
        auto *player = h.find<LottiePlayer>(QStringLiteral("splashAnimation"));
        BoolState *gate = h.registry.splashGateProvider();
        player->setSource(dataUrl("splash_100_frames.json")); // 50 frames per second
        QCOMPARE(player->frameCount(), 100);
        QCOMPARE(player->duration(), 2000);
        QVERIFY(player->isRunning());

        h.clock->advance(490);
        QTRY_COMPARE(player->currentFrame(), 24);
        QVERIFY(!gate->value());

        // A wall clock set back a minute (a time sync) costs one tick at most.
        h.clock->advance(-60000);
        QSignalSpy tick(player->findChild<QTimer *>(), &QTimer::timeout);
        QVERIFY(tick.wait());
        h.clock->advance(10);
        QTRY_COMPARE(player->currentFrame(), 25);
        QCOMPARE(player->progress(), 0.25);
        QVERIFY(gate->value());
        QVERIFY(player->isRunning()); // the animation plays on after the gate
    }

    // Ten frames, gate frame 25: the gate waits for the end, which stays on
    // screen with nothing running any more.
    void shortAnimationOpensAtItsLastFrameAndRests()
    {
        QmlHarness h;
        QVERIFY(h.show(splashUrl()));
        auto *player = h.find<LottiePlayer>(QStringLiteral("splashAnimation"));
        BoolState *gate = h.registry.splashGateProvider();
        player->setSource(dataUrl("splash_10_frames.json"));
        QCOMPARE(player->frameCount(), 10);

        h.clock->advance(190);
        QTRY_COMPARE(player->currentFrame(), 9);
        QVERIFY(!gate->value());

        h.clock->advance(10);
        QTRY_VERIFY(gate->value());
        QCOMPARE(player->currentFrame(), 9);
        QVERIFY(!player->isRunning());

        h.clock->advance(5000);
        QCoreApplication::processEvents();
        QCOMPARE(player->progress(), 1.0);
        QCOMPARE(player->currentFrame(), 9);
    }

    // An animation that cannot be played does not hold the start: the gate
    // opens as if it had played.
    void brokenAnimationOpensTheGate_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("missing") << "no-such-animation.json";
        QTest::newRow("not an animation") << "host.qml";
    }
    void brokenAnimationOpensTheGate()
    {
        QFETCH(QString, file);
        QmlHarness h;
        QVERIFY(h.show(splashUrl()));
        auto *player = h.find<LottiePlayer>(QStringLiteral("splashAnimation"));
        BoolState *gate = h.registry.splashGateProvider();
        QVERIFY(player->isRunning());
        QVERIFY(!gate->value());
        player->setSource(dataUrl(qPrintable(file)));
        QCOMPARE(player->status(), LottiePlayer::Error);
        QVERIFY(gate->value());
        QVERIFY(!player->isRunning());
        // The player's own report is the one warning.
        QCOMPARE(capturedWarnings().size(), 1);
        QVERIFY2(capturedWarnings().first().contains(QLatin1String("cannot play")), qPrintable(capturedWarnings().first()));
        capturedWarnings().clear();
    }

    // The last frame of the standard mark is really drawn: a red shield.
    void endsOnTheDrawnMark()
    {
        QmlHarness h;
        QVERIFY(h.show(splashUrl()));
        auto *player = h.find<LottiePlayer>(QStringLiteral("splashAnimation"));
        h.clock->advance(player->duration());
        QTRY_VERIFY(!player->isRunning());
        const QImage shot = h.view->grabWindow();
        const QPointF centre = player->mapToScene(QPointF(player->width() / 2, player->height() / 2));
        const qreal scale = player->width() / 512;
        const QColor shield = shot.pixelColor((centre + QPointF(0, -80 * scale)).toPoint());
        QVERIFY2(shield.red() > 200 && shield.green() < 90, qPrintable(shield.name()));
        const QColor corner = shot.pixelColor(5, 5);
        QCOMPARE(corner.name(), QStringLiteral("#060607"));
    }
};

CORVANE_UI_TEST_MAIN(SplashScreenTest)
#include "test_splash_screen.moc"
