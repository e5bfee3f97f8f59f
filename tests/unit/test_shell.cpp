/*
 * Checks the arithmetic of the sliding tab marker, the mapping between routes and tab numbers, and
 * the start-up update check. Where a test has a _data slot, Qt Test runs the slot of the same name
 * once for each of its rows. Nothing is drawn, so a main without a GUI is enough.
 */
#include "core/services/registry.h"
#include "features/shell/main_shell_controller.h"
#include "tab_locations.h"

#include <QtTest>

using namespace corvane;

class ShellTest : public QObject {
    Q_OBJECT
private slots:
    void pillGeometry_data()
    {
        QTest::addColumn<double>("barWidth");
        QTest::addColumn<double>("progress");
        QTest::addColumn<double>("index");
        QTest::addColumn<QList<double>>("expected"); // top, height, radius, width, left
        // Four tabs on a 400 px bar give slots of 100 px. The pill keeps 3 px free on each side,
        // so it is 94 wide and starts at 100 * index + 3.
        QTest::newRow("at rest on the first tab") << 400.0 << 1.0 << 0.0 << QList<double>{3, 46, 23, 94, 3};
        QTest::newRow("at rest on the last tab") << 400.0 << 1.0 << 3.0 << QList<double>{3, 46, 23, 94, 303};
        QTest::newRow("start of a slide") << 400.0 << 0.0 << 1.0 << QList<double>{3, 46, 23, 94, 103};
        // Half-way: 16 px wider, 4 px lower, centred on the fractional index.
        QTest::newRow("half-way") << 400.0 << 0.5 << 1.5 << QList<double>{5, 42, 21, 110, 145};
        // Slots are 81 px here, so the pill is 81 - 6 + 16 = 91 wide around a centre of 40.5. Its
        // left edge, 40.5 - 45.5 = -5, is not clamped to the bar.
        QTest::newRow("narrow bar") << 324.0 << 0.5 << 0.0 << QList<double>{5, 42, 21, 91, -5};
    }
    void pillGeometry()
    {
        QFETCH(double, barWidth);
        QFETCH(double, progress);
        QFETCH(double, index);
        QFETCH(QList<double>, expected);
        const PillRect r = corvane::pillGeometry(barWidth, progress, index);
        const QList<double> got{r.top, r.height, r.radius, r.width, r.left};
        for (int i = 0; i < got.size(); ++i)
            QVERIFY2(qAbs(got[i] - expected[i]) < 1e-9, qPrintable(QStringLiteral("value %1: %2").arg(i).arg(got[i])));
    }

    // The pill's index eases in and out between the slide's ends.
    void pillLayoutEasesTheIndex()
    {
        PillLayout pill;
        pill.setBarWidth(400);
        pill.setFromIndex(0);
        pill.setToIndex(2);
        const QList<std::pair<double, double>> points{{0, 0}, {0.5, 1}, {1, 2}};
        for (const auto &[progress, index] : points) {
            pill.setProgress(progress);
            QCOMPARE(pill.index(), index);
        }
        pill.setProgress(0.2);
        // A straight line would give 0.2 * 2 = 0.4, so the index must be below half of that, 0.2.
        // The check at 0.8 mirrors this with a floor of 1.8.
        QVERIFY(pill.index() < 0.4 * 0.5); // slow start
        pill.setProgress(0.8);
        QVERIFY(pill.index() > 2 - 0.4 * 0.5); // slow end
    }

    void locationToIndex_data()
    {
        // This call also declares the columns, so it must come before the rows added here.
        testing::addTabLocationRows();
        // A path that no tab claims falls back to 0, the same answer as for "/", so 0 alone does
        // not prove a match.
        QTest::newRow("only exact matches") << "/settings/x" << 0;
        QTest::newRow("nothing yet") << "" << 0;
    }
    void locationToIndex()
    {
        QFETCH(QString, location);
        QFETCH(int, index);
        QCOMPARE(MainShellController::locationToIndex(location), index);
    }

    void tabLocations()
    {
        const QStringList expected{"/", "/locations", "/devices", "/settings"};
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(MainShellController::tabLocation(i), expected[i]);
            QCOMPARE(MainShellController::locationToIndex(expected[i]), i);
        }
        QCOMPARE(MainShellController::tabLocation(-1), QString());
        QCOMPARE(MainShellController::tabLocation(4), QString());
        QCOMPARE(MainShellController::_navBarHeight(false), 64.0);
        QCOMPARE(MainShellController::_navBarHeight(true), 49.0);
    }

    void updateCheckOncePerRegistry()
    {
        Registry registry;
        const auto start = [](Registry *r) {
            auto c = std::make_unique<MainShellController>();
            c->setRegistry(r);
            c->componentComplete();
            return c;
        };
        // Each shell is a temporary that dies at the end of its statement, so the second one can
        // learn of the first check through the registry but not from the earlier controller.
        QVERIFY(start(&registry)->ranUpdateCheck());
        QVERIFY(!start(&registry)->ranUpdateCheck()); // a later shell of the same process
        Registry other;
        QVERIFY(start(&other)->ranUpdateCheck());
    }
};

QTEST_GUILESS_MAIN(ShellTest)
#include "test_shell.moc"
