// The expiring token shared by the QR sign-in sheet and the share sheet: the
// count on a hand-set clock in both roundings and both endings, its timer,
// and the generations that drop answers about an older token.

#include "core/platform/clock.h"
#include "core/utils/expiring_token.h"

#include <QSignalSpy>
#include <QtTest>

using namespace corvane;
using namespace std::chrono_literals;

namespace {
const QDateTime kNoon(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC);
}

class ExpiringTokenTest : public QObject {
    Q_OBJECT

    ManualClock clock{kNoon};

    std::unique_ptr<ExpiringToken> make(ExpiringToken::Rounding r, ExpiringToken::Ending e)
    {
        auto t = std::make_unique<ExpiringToken>(r, e);
        t->setClock([this] { return clock.now(); });
        return t;
    }

private slots:
    void init() { clock.set(kNoon); }

    // Seconds left after the clock moved, for both ways of rounding.
    void counting_data()
    {
        QTest::addColumn<int>("rounding");
        QTest::addColumn<int>("validMs");
        QTest::addColumn<int>("passedMs");
        QTest::addColumn<int>("secondsLeft");
        const int nearest = int(ExpiringToken::Rounding::Nearest);
        const int truncated = int(ExpiringToken::Rounding::Truncated);
        QTest::newRow("nearest, one second") << nearest << 60000 << 1000 << 59;
        QTest::newRow("nearest, a late tick") << nearest << 60000 << 1004 << 59;
        QTest::newRow("nearest, an early tick") << nearest << 60000 << 996 << 59;
        QTest::newRow("truncated, whole seconds") << truncated << 300000 << 55000 << 245;
        QTest::newRow("truncated, cut down") << truncated << 300000 << 55900 << 244;
        QTest::newRow("past the expiry") << truncated << 300000 << 400000 << 0;
        QTest::newRow("nearest, past the expiry") << nearest << 1000 << 5000 << 0;
    }
    void counting()
    {
        QFETCH(int, rounding);
        QFETCH(int, validMs);
        QFETCH(int, passedMs);
        QFETCH(int, secondsLeft);
        auto t = make(ExpiringToken::Rounding(rounding), ExpiringToken::Ending::AtZero);
        t->start(QStringLiteral("tok"), clock.now().addMSecs(validMs));
        QCOMPARE(t->secondsLeft(), validMs / 1000);
        clock.advance(passedMs);
        t->tick();
        QCOMPARE(t->secondsLeft(), secondsLeft);
        QCOMPARE(t->countdownActive(), secondsLeft > 0);
    }

    // Ending at zero: the tick that reaches 0 stops the count and says so.
    // Ending a tick later: 0 shows first, the next tick ends it.
    void endings()
    {
        auto atZero = make(ExpiringToken::Rounding::Truncated, ExpiringToken::Ending::AtZero);
        QSignalSpy atZeroOut(atZero.get(), &ExpiringToken::ranOut);
        auto later = make(ExpiringToken::Rounding::Nearest, ExpiringToken::Ending::TickAfterZero);
        QSignalSpy laterOut(later.get(), &ExpiringToken::ranOut);
        atZero->start(QStringLiteral("a"), clock.now().addSecs(2));
        later->start(QStringLiteral("b"), clock.now().addSecs(2));

        clock.advance(2000);
        atZero->tick();
        later->tick();
        QCOMPARE(atZero->secondsLeft(), 0);
        QCOMPARE(later->secondsLeft(), 0);
        QCOMPARE(atZeroOut.count(), 1);
        QVERIFY(!atZero->countdownActive());
        QCOMPARE(laterOut.count(), 0);
        QVERIFY(later->countdownActive());

        later->tick();
        QCOMPARE(laterOut.count(), 1);
        QVERIFY(!later->countdownActive());
        // The token itself stays for the screen to show.
        QCOMPARE(later->token(), QStringLiteral("b"));
    }

    // A token that arrives already out of time has nothing to count.
    void arrivesExpired()
    {
        auto t = make(ExpiringToken::Rounding::Truncated, ExpiringToken::Ending::AtZero);
        t->start(QStringLiteral("old"), clock.now().addSecs(-60));
        QCOMPARE(t->secondsLeft(), 0);
        QVERIFY(!t->countdownActive());
    }

    // The timer drives the count (with a short tick) and stops at the end.
    void timerTicks()
    {
        auto t = make(ExpiringToken::Rounding::Nearest, ExpiringToken::Ending::AtZero);
        t->setTick(5ms);
        QSignalSpy out(t.get(), &ExpiringToken::ranOut);
        t->start(QStringLiteral("tok"), clock.now().addSecs(3));
        clock.advance(1000);
        QTRY_COMPARE(t->secondsLeft(), 2);
        clock.advance(2000);
        QTRY_COMPARE(out.count(), 1);
        QVERIFY(!t->countdownActive());
    }

    // Every renewal and every cancel makes the answers of before stale; a
    // renewal drops the old token and stops its count.
    void generations()
    {
        auto t = make(ExpiringToken::Rounding::Nearest, ExpiringToken::Ending::AtZero);
        const quint64 first = t->renew();
        QVERIFY(t->isCurrent(first));
        t->start(QStringLiteral("one"), clock.now().addSecs(60));
        QVERIFY(t->countdownActive());

        const quint64 second = t->renew();
        QVERIFY(!t->isCurrent(first));
        QVERIFY(t->isCurrent(second));
        QVERIFY(t->token().isEmpty());
        QVERIFY(!t->countdownActive());

        t->cancel();
        QVERIFY(!t->isCurrent(second));
    }
};

QTEST_GUILESS_MAIN(ExpiringTokenTest)
#include "test_expiring_token.moc"
