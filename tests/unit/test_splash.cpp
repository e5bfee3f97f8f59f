/*
 * Tests which splash animation a date selects, how far it must play before the gate opens, and
 * that a later splash does not signal the gate again. The date picks an asset and a gate frame,
 * and that frame divided by the loaded frame count gives the playback fraction at which _checkGate
 * opens the gate. A manual clock in the registry fixes the date, so the day of the run does not
 * matter.
 */
#include "core/platform/clock.h"
#include "core/services/registry.h"
#include "core/services/state_controller.h"
#include "features/splash/splash_controller.h"

#include <QtTest>

using namespace corvane;

class SplashTest : public QObject {
    Q_OBJECT
private slots:
    // The seasonal window includes both of its days, in local time.
    void pickSplash_data()
    {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QString>("asset");
        QTest::addColumn<int>("gateFrame");
        const QString standard = QStringLiteral("assets/animations/splash.json");
        const QString seasonal = QStringLiteral("assets/animations/splash_gta6.json");
        const auto at = [](int day, QTime time) { return QDateTime(QDate(2026, 11, day), time, Qt::LocalTime); };
        QTest::newRow("the evening before") << at(17, QTime(23, 59)) << standard << 25;
        QTest::newRow("first day, midnight") << at(18, QTime(0, 0)) << seasonal << 40;
        QTest::newRow("in between") << at(22, QTime(12, 0)) << seasonal << 40;
        QTest::newRow("last second of the last day") << at(26, QTime(23, 59, 59)) << seasonal << 40;
        QTest::newRow("the day after") << at(27, QTime(0, 0)) << standard << 25;
        // This day lies within 18 to 26 November but in the next year, so the year has to be
        // compared too.
        QTest::newRow("a year later") << QDateTime(QDate(2027, 11, 20), QTime(12, 0)) << standard << 25;
    }
    void pickSplash()
    {
        QFETCH(QDateTime, now);
        QFETCH(QString, asset);
        QFETCH(int, gateFrame);
        Registry registry;
        registry.setClock(std::make_unique<ManualClock>(now));
        SplashController controller;
        controller.setRegistry(&registry);
        const SplashController::Splash splash = controller._pickSplash();
        QCOMPARE(splash.asset, asset);
        QCOMPARE(splash.gateFrame, gateFrame);
        // The same moment given in UTC is still judged by the local calendar.
        QCOMPARE(SplashController::pickFor(now.toUTC()).asset, asset);
    }

    void gateFraction_data()
    {
        QTest::addColumn<int>("gateFrame");
        QTest::addColumn<int>("frameCount");
        QTest::addColumn<double>("fraction");
        QTest::newRow("a quarter") << 25 << 100 << 0.25;
        // 25 / 10 would be 2.5, which playback cannot reach, so the fraction is capped at 1.
        QTest::newRow("shorter than the gate") << 25 << 10 << 1.0;
        // No frames would mean a division by zero; the answer is 1 instead.
        QTest::newRow("empty animation") << 25 << 0 << 1.0;
        QTest::newRow("seasonal") << 40 << 80 << 0.5;
    }
    void gateFraction()
    {
        QFETCH(int, gateFrame);
        QFETCH(int, frameCount);
        QFETCH(double, fraction);
        QCOMPARE(SplashController::gateFractionFor(gateFrame, frameCount), fraction);
    }

    // The gate opens once, at the fraction, and stays open for later splashes.
    void gateOpensOnceAndStaysOpen()
    {
        Registry registry;
        registry.setClock(std::make_unique<ManualClock>(QDateTime(QDate(2026, 6, 1), QTime(12, 0))));
        BoolState *gate = registry.splashGateProvider();
        // The spy is attached before any splash starts, so the final count covers both
        // controllers.
        QSignalSpy changes(gate, &BoolState::valueChanged);

        SplashController first;
        first.setRegistry(&registry);
        first.componentComplete();
        first._checkGate(0.9); // before load the fraction is 1
        QVERIFY(!gate->value());
        // June selects the standard splash with gate frame 25, so 100 frames put the gate at 25 /
        // 100 = 0.25. A progress of 0.24 stays below it, and exactly 0.25 opens it.
        first.animationLoaded(100);
        first._checkGate(0.24);
        QVERIFY(!gate->value());
        first._checkGate(0.25);
        QVERIFY(gate->value());
        QVERIFY(first.gateOpened());

        SplashController later;
        later.setRegistry(&registry);
        later.componentComplete();
        later.animationLoaded(100);
        // 0.5 is past the fraction as well, but the value is already true, so no second change is
        // signalled.
        later._checkGate(0.5);
        QVERIFY(gate->value());
        QCOMPARE(changes.count(), 1);
    }
};

QTEST_GUILESS_MAIN(SplashTest)
#include "test_splash.moc"
