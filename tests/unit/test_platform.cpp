/*
 * Checks the settings loader, the coroutine timeout helper and the texts of failures. Settings are
 * built from defaults, then a JSON file, then environment values, each overriding the one before,
 * and bad input must throw. The timeout tests run real short delays on the event loop, with limits
 * far enough from the delays that a slow machine does not change the outcome.
 */
#include "core/platform/async.h"
#include "core/platform/failure.h"
#include "core/platform/settings.h"

#include "coro_test.h"
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

using namespace corvane;
using namespace std::chrono_literals;

namespace {
QCoro::Task<int> valueAfter(int ms, int value)
{
    co_await delay(std::chrono::milliseconds(ms));
    co_return value;
}
// Throws after the wait, so the failure is stored in the suspended task and surfaces in whoever
// awaits it, not at the call.
QCoro::Task<int> failAfter(int ms)
{
    co_await delay(std::chrono::milliseconds(ms));
    throw PlainFailure(QStringLiteral("boom"));
}
} // namespace

class PlatformTest : public QObject {
    Q_OBJECT
private slots:
    void settingsOverrides()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("c.json"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("{\"apiBase\":\"http://127.0.0.1:1/api/\",\"probeHost\":\"probe.test\"}");
        // Closing writes out the buffered text; load opens the file by its path and would
        // otherwise find it empty.
        f.close();
        // Starts empty and is handed to load, so the variables of the machine running the test are
        // not in it.
        QProcessEnvironment env;
        env.insert(QStringLiteral("CORVANE_PROBE_HOST"), QStringLiteral("localhost"));
        env.insert(QStringLiteral("CORVANE_ENGINE_SOCKET"), QStringLiteral("/tmp/x.sock"));
        const AppSettings s = AppSettings::load({QStringLiteral("corvane"), QStringLiteral("--config"), file}, env);
        // The slash at the end of the configured address is dropped: ".../api/" becomes ".../api".
        QCOMPARE(s.apiBase, QStringLiteral("http://127.0.0.1:1/api"));
        QCOMPARE(s.probeHost, QStringLiteral("localhost")); // environment wins over the file
        QCOMPARE(s.resolvedEngineSocket(), QStringLiteral("/tmp/x.sock"));
        QCOMPARE(AppSettings().coreCommand, QStringLiteral("v2ray -config {config}"));
        QCOMPARE(AppSettings().healthIntervalMs, 30000);
    }

    void healthIntervalFromFileAndEnvironment()
    {
        AppSettings s;
        // Both sources are applied to one object in turn, so 1500 from the environment replaces
        // 2000 from the JSON. Environment values are text and must parse as a number, hence the
        // refusal of "soon".
        s.applyJson("{\"healthIntervalMs\":2000}");
        QCOMPARE(s.healthIntervalMs, 2000);
        QProcessEnvironment env;
        env.insert(QStringLiteral("CORVANE_HEALTH_INTERVAL_MS"), QStringLiteral("1500"));
        s.applyEnvironment(env);
        QCOMPARE(s.healthIntervalMs, 1500);
        env.insert(QStringLiteral("CORVANE_HEALTH_INTERVAL_MS"), QStringLiteral("soon"));
        QVERIFY_THROWS_EXCEPTION(PlainFailure, s.applyEnvironment(env));
    }

    void settingsRejectBadInput_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("not json") << QByteArray("{nope");
        QTest::newRow("not an object") << QByteArray("[1]");
        QTest::newRow("wrong type") << QByteArray("{\"apiBase\":5}");
        QTest::newRow("file scheme") << QByteArray("{\"apiBase\":\"file:///etc/passwd\"}");
        QTest::newRow("no host") << QByteArray("{\"webBase\":\"https://\"}");
        // A quoted number is refused in JSON, although the environment variable for the same
        // setting is text by nature.
        QTest::newRow("health interval as text") << QByteArray("{\"healthIntervalMs\":\"5000\"}");
        QTest::newRow("health interval too short") << QByteArray("{\"healthIntervalMs\":10}");
        // Valid JSON and a finite double, but far outside the range of an int, so the range has to
        // be checked before converting.
        QTest::newRow("health interval huge") << QByteArray("{\"healthIntervalMs\":1e300}");
        QTest::newRow("health interval fraction") << QByteArray("{\"healthIntervalMs\":1500.5}");
    }

    void settingsRejectBadInput()
    {
        QFETCH(QByteArray, json);
        AppSettings s;
        QVERIFY_THROWS_EXCEPTION(PlainFailure, s.applyJson(json));
    }

    void timeoutGivesUpButTaskGoesOn()
    {
        auto inner = std::make_shared<int>(0);
        // The pointer is passed as a parameter because parameters are copied into the coroutine
        // frame. A capture would live in the temporary lambda, which is gone after this statement
        // while the coroutine still waits.
        auto task = [](std::shared_ptr<int> out) -> QCoro::Task<int> {
            co_await delay(std::chrono::milliseconds(150));
            *out = 7;
            co_return 7;
        }(inner);
        const auto r = corvane::testing::await(withTimeout(std::move(task), std::chrono::milliseconds(20)));
        QVERIFY(!r.has_value());
        // Keeps the event loop running until the remaining delay has fired. The 20 ms limit passed
        // long before the 150 ms wait ended, so a 7 here proves the task was not cancelled.
        QTRY_COMPARE(*inner, 7); // the abandoned task still completes
    }

    void timeoutPassesResultAndFailure()
    {
        QCOMPARE(corvane::testing::await(withTimeout(valueAfter(5, 3), std::chrono::milliseconds(1000))).value(), 3);
        QCOMPARE(corvane::testing::await(withTimeout(valueAfter(0, 4), std::chrono::milliseconds(1000))).value(), 4);
        // A failure inside the limit is rethrown to the caller; it does not turn into the empty
        // result that stands for a timeout.
        QVERIFY_THROWS_EXCEPTION(PlainFailure, corvane::testing::await(withTimeout(failAfter(5), std::chrono::milliseconds(1000))));
    }

    void failureTexts()
    {
        QCOMPARE(PlatformFailure(QStringLiteral("E"), QStringLiteral("m")).text(), QStringLiteral("PlatformException: E — m"));
        QCOMPARE(PlainFailure(QStringLiteral("m")).text(), QStringLiteral("Exception: m"));
        // Binding to the base type keeps the temporary alive and hides its real type, so
        // failureText has to find the failure's own text from the dynamic type.
        const std::exception &e = PlatformFailure(QStringLiteral("E"), QStringLiteral("m"));
        QCOMPARE(failureText(e), QStringLiteral("PlatformException: E — m"));
    }
};

QTEST_GUILESS_MAIN(PlatformTest)
#include "test_platform.moc"
