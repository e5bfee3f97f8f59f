// The auth session with the real backend client against the development
// service: restore at start, token sign-in, heartbeat, automatic sign-out and
// logout.

#include "client_fixture.h"
#include "coro_test.h"
#include "service_process.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

// Expected text for the "device limit" row of loginWithToken, where the service answers
// DEVICE_LIMIT_REACHED:3. The figure after the colon has to turn up in the brackets, so the 3 here
// and the 3 in that row must change together.
const QString kDeviceLimitText = QStringLiteral(
    "Достигнут лимит устройств (3). Войдите на другом устройстве и удалите лишние в разделе \"Устройства\".");

// Two adjacent raw literals that the compiler joins into one JSON object. The e-mail and plan name
// differ from those of the accounts newToken() creates (user1@, user2@ and so on), so a test that
// sees them knows the profile came from the cache and not from the service.
const QString kCachedProfile = QStringLiteral(
    R"({"id":"u-cached","email":"cached@corvane.example","vlessUuid":"v","subscription":)"
    R"({"isActive":true,"endDate":"2030-01-01T00:00:00Z","planName":"Кэш","daysLeft":9}})");

// Counts exact matches among the paths recorded from HttpClient::sending. Those are relative to
// the API base, so there is no /api prefix here, while the devFail rules spell the path out with
// it.
int heartbeatsSent(const QStringList &paths)
{
    return int(paths.count(QStringLiteral("/devices/heartbeat")));
}

} // namespace

// One development service serves the whole run, while each test builds its own ClientFixture.
// State left in the service is therefore shared between tests, and state left in the client's
// stores is not.
class AuthSessionTest : public QObject {
    Q_OBJECT

    DevServer dev;
    // Grows over the whole run and is not set back by init(), so each newToken() call signs in
    // under an address not used before: user1, then user2.
    int m_accounts = 0;

    // A fresh account signed in on a device of its own; its session token.
    QString newToken()
    {
        const QString email = QStringLiteral("user%1@corvane.example").arg(++m_accounts);
        const QString token = signInByCode(dev.base(), email).value("token").toString();
        // QVERIFY expands to a plain return, which does not compile in a function that returns a
        // QString. Aborting also keeps a test from going on with an empty token and failing
        // somewhere misleading.
        if (token.isEmpty())
            qFatal("no token from the development service");
        return token;
    }

private slots:
    // When this check fails Qt Test skips the test functions, so a missing service gives one clear
    // failure instead of one per test.
    void initTestCase() { QVERIFY2(dev.start(), "the development service did not start"); }
    // Qt Test calls this before each test function and also before each data row. Several rows add
    // devFail rules without a count and none takes its rule back, so the rows that follow depend
    // on this reset.
    void init() { devRequest(dev.base(), "POST", QStringLiteral("/dev/reset")); }

    void restoreWithoutToken()
    {
        ClientFixture fx(dev.apiBase());
        QStringList sent;
        // Connected before the notifier is requested, so a request sent as early as its creation
        // would be recorded too.
        connect(fx.api()->http(), &HttpClient::sending, this, [&](const HttpRequest &r) { sent << r.path; });
        AuthNotifier *auth = fx.auth();
        // Loading is the initial state, before any restore has been asked for. The restore has to
        // clear it even when there is no token and so nothing to do.
        QVERIFY(auth->state().isLoading());
        QCOMPARE(await(auth->tryAutoLogin()), false);
        QVERIFY(!auth->state().isLoading());
        QVERIFY(!auth->isSignedIn());
        QVERIFY(sent.isEmpty());
    }

    // The result and the fate of the token are separate expectations. With no cache, an
    // unreachable backend or a 500 fails the restore but keeps the token for a later try, while a
    // 401 or DEVICE_REMOVED drops it. The heartbeat is expected only where the profile really
    // loaded.
    void restoreBranches_data()
    {
        QTest::addColumn<QString>("backend"); // ok, down, 401, removed, 500
        QTest::addColumn<QString>("cache");   // none, good, broken
        QTest::addColumn<bool>("result");
        QTest::addColumn<bool>("tokenKept");
        QTest::addColumn<bool>("heartbeat");

        QTest::newRow("profile loads") << "ok" << "none" << true << true << true;
        QTest::newRow("backend down, cache") << "down" << "good" << true << true << false;
        QTest::newRow("backend down, no cache") << "down" << "none" << false << true << false;
        QTest::newRow("401, no cache") << "401" << "none" << false << false << false;
        // With a readable cached profile a single 401 neither fails the restore nor costs the
        // token; compare the row above, where the same answer without a cache does both.
        QTest::newRow("401, cache first") << "401" << "good" << true << true << false;
        // An unreadable cache counts as no cache: the expectations equal those of "401, no cache".
        QTest::newRow("401, broken cache") << "401" << "broken" << false << false << false;
        QTest::newRow("DEVICE_REMOVED, no cache") << "removed" << "none" << false << false << false;
        QTest::newRow("500, no cache") << "500" << "none" << false << true << false;
    }
    void restoreBranches()
    {
        QFETCH(QString, backend);
        QFETCH(QString, cache);
        QFETCH(bool, result);
        QFETCH(bool, tokenKept);
        QFETCH(bool, heartbeat);

        // Only the client is pointed at the closed port. newToken() below still talks to the
        // development service, so the "down" rows hold a genuine token.
        ClientFixture fx(backend == QLatin1String("down") ? closedPortBase() : dev.apiBase());
        // This token was not issued by the service, so the 401 is the service's own answer and
        // needs no devFail rule.
        fx.setToken(backend == QLatin1String("401") ? QStringLiteral("no-such-session") : newToken());
        if (cache == QLatin1String("good"))
            fx.secure->entries.insert(securekeys::profileCache, kCachedProfile);
        if (cache == QLatin1String("broken"))
            fx.secure->entries.insert(securekeys::profileCache, QStringLiteral("{not json"));
        if (backend == QLatin1String("removed"))
            devFail(dev.base(), QJsonObject{{"path", "/api/auth/profile"}, {"status", 403}, {"error", "DEVICE_REMOVED"}});
        if (backend == QLatin1String("500"))
            devFail(dev.base(), QJsonObject{{"path", "/api/auth/profile"}, {"status", 500}});

        AuthNotifier *auth = fx.auth();
        QCOMPARE(await(auth->tryAutoLogin()), result);
        QCOMPARE(auth->isSignedIn(), result);
        QVERIFY(!auth->state().isLoading());
        QCOMPARE(fx.hasToken(), tokenKept);
        QCOMPARE(auth->heartbeatActive(), heartbeat);
        // Token and cached profile go together. In the broken-cache row an entry was put in
        // beforehand, so this also shows that it gets deleted.
        if (!tokenKept)
            QVERIFY(!fx.hasProfileCache());
        // Only a fresh profile marks the sign-in.
        QCOMPARE(fx.prefs->getBool(prefs::isLoggedIn).value_or(false), heartbeat);
        if (cache == QLatin1String("good") && result) {
            QCOMPARE(auth->email(), QStringLiteral("cached@corvane.example"));
            QCOMPARE(auth->planName(), QStringLiteral("Кэш"));
        }
        // This row starts without a cache, so an entry found now was written by the restore
        // itself.
        if (backend == QLatin1String("ok")) {
            QVERIFY(fx.hasProfileCache());
            QVERIFY(auth->state().subscription().has_value());
        }
    }

    // A locked (failing) or hanging keyring at start: signed out with a clear
    // error for the sign-in screen, nothing sent, the stored token kept.
    void keyringUnavailableAtStart_data()
    {
        QTest::addColumn<bool>("hangs");
        QTest::newRow("keyring refuses") << false;
        QTest::newRow("keyring hangs") << true;
    }
    void keyringUnavailableAtStart()
    {
        QFETCH(bool, hangs);
        ClientFixture fx(dev.apiBase());
        QStringList sent;
        connect(fx.api()->http(), &HttpClient::sending, this, [&](const HttpRequest &r) { sent << r.path; });
        // Any text will do as the token, since no request may go out to have it checked.
        fx.setToken(QStringLiteral("kept"));
        // The 600 ms delay plays the hang, so it must outlast the time limits the fixture leaves
        // in force. Raising those limits above it would turn this row into a merely slow,
        // successful read.
        if (hangs)
            fx.secure->setDelay(MemorySecureStore::Op::Read, 600);
        else
            fx.secure->failNext(MemorySecureStore::Op::Read);
        AuthNotifier *auth = fx.auth();
        QCOMPARE(await(auth->restoreSession()), false);
        QVERIFY(!auth->state().isLoading());
        QVERIFY(!auth->isSignedIn());
        QCOMPARE(auth->error(), AuthNotifier::keyringUnavailableText);
        QVERIFY(sent.isEmpty());
        QVERIFY(fx.hasToken());
    }

    // The start-up restore gives up after its limit and leaves the loading
    // state; a restore that completes later still updates the session.
    void startupRestoreIsBounded_data()
    {
        QTest::addColumn<bool>("storeHangs");
        QTest::newRow("backend hangs") << false;
        QTest::newRow("secure store hangs") << true;
    }
    void startupRestoreIsBounded()
    {
        QFETCH(bool, storeHangs);
        ClientFixture fx(dev.apiBase());
        fx.setToken(newToken());
        // The limits are spaced so that only startupLimit can end the wait: 300 ms, against 600 ms
        // for a hung request, 800 ms for the slow store read, 2 s for the store limit and 5 s for
        // the other two. The abandoned work then still finishes inside the 5 s allowed at the end.
        fx.api()->setReceiveTimeout(600ms);
        fx.api()->setStoreReadLimit(2s);
        AuthNotifier *auth = fx.auth();
        AuthTimings t = auth->timings();
        t.tokenCheckLimit = 5s;
        t.profileLimit = 5s;
        t.startupLimit = 300ms;
        // t is a copy, so the new limits count only once handed back, and that has to happen
        // before restoreSession() starts.
        auth->setTimings(t);
        // With a count of 1 only the first profile request hangs. It times out after 600 ms and
        // the retry is answered normally.
        if (storeHangs)
            fx.secure->setDelay(MemorySecureStore::Op::Read, 800);
        else
            devFail(dev.base(), QJsonObject{{"path", "/api/auth/profile"}, {"hang", true}, {"count", 1}});

        QElapsedTimer timer;
        timer.start();
        QCOMPARE(await(auth->restoreSession()), false);
        // The bound leaves a slow machine 700 ms over the 300 ms limit. The false result above
        // already shows that the restore was abandoned, as token and backend are good and a
        // finished one would return true.
        QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(!auth->state().isLoading());
        QVERIFY(!auth->isSignedIn());

        // The abandoned restore goes on: the retried profile arrives.
        QTRY_VERIFY_WITH_TIMEOUT(auth->isSignedIn(), 5000);
        QVERIFY(!auth->state().isLoading());
    }

    void loginWithToken_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QJsonObject>("rule");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("error");

        QTest::newRow("accepted") << "ok" << QJsonObject() << true << QString();
        // Device registration is not a condition for signing in: its failure changes neither the
        // result nor the error text.
        QTest::newRow("registration fails") << "ok"
                                            << QJsonObject{{"path", "/api/devices/register"}, {"status", 500}}
                                            << true << QString();
        QTest::newRow("device limit")
            << "ok"
            << QJsonObject{{"path", "/api/auth/profile"}, {"status", 403}, {"error", "DEVICE_LIMIT_REACHED:3"}}
            << false << kDeviceLimitText;
        // The message follows the error code and not the status: this row sends DEVICE_REMOVED
        // with a 401, restoreBranches sends it with a 403.
        QTest::newRow("device removed, 401")
            << "ok" << QJsonObject{{"path", "/api/auth/profile"}, {"status", 401}, {"error", "DEVICE_REMOVED"}}
            << false << QStringLiteral("Это устройство было удалено. Войдите снова.");
        QTest::newRow("backend text shown as is")
            << "ok" << QJsonObject{{"path", "/api/auth/profile"}, {"status", 410}, {"error", "Ссылка истекла"}} << false
            << QStringLiteral("Ссылка истекла");
        QTest::newRow("backend down") << "down" << QJsonObject() << false << QStringLiteral("Нет соединения с сервером");
    }
    // Sign-in is all or nothing. The single result column decides token, cached profile, heartbeat
    // and sign-in flag alike, so a refused token must leave none of them behind.
    void loginWithToken()
    {
        QFETCH(QString, backend);
        QFETCH(QJsonObject, rule);
        QFETCH(bool, result);
        QFETCH(QString, error);

        ClientFixture fx(backend == QLatin1String("down") ? closedPortBase() : dev.apiBase());
        const QString token = backend == QLatin1String("down") ? QStringLiteral("t") : newToken();
        // Added after newToken(), so the rule cannot disturb the sign-in that supplies the token.
        if (!rule.isEmpty())
            devFail(dev.base(), rule);
        AuthNotifier *auth = fx.auth();
        QList<bool> loading;
        connect(auth, &AuthNotifier::changed, this, [&] { loading << auth->isLoading(); });

        QCOMPARE(await(auth->loginWithToken(token)), result);
        // The first change announced must already show loading. value(0) yields false on an empty
        // list, so a missing signal fails the comparison instead of reading out of range.
        QCOMPARE(loading.value(0), true);
        QVERIFY(!auth->isLoading());
        QCOMPARE(auth->isSignedIn(), result);
        QCOMPARE(auth->error(), error);
        QCOMPARE(fx.hasToken(), result);
        QCOMPARE(fx.hasProfileCache(), result);
        QCOMPARE(auth->heartbeatActive(), result);
        QCOMPARE(fx.prefs->getBool(prefs::isLoggedIn).value_or(false), result);
        // Must be down again after a failed sign-in as well as after a successful one.
        QVERIFY(!fx.api()->suppress401());
        // A refused token during sign-in never counts toward the automatic sign-out.
        QCOMPARE(fx.api()->unauthorizedCount(), 0);
    }

    // The router must leave the main screens at once: the signed-out state is
    // out while the secure store is still deleting.
    void logoutPublishesFirst()
    {
        ClientFixture fx(dev.apiBase());
        AuthNotifier *auth = fx.auth();
        QVERIFY(await(auth->loginWithToken(newToken())));
        const QString deviceId = fx.prefs->getString(prefs::deviceId).value();
        fx.secure->entries.insert(securekeys::vpnConfigCache, QStringLiteral("{\"config\":{}}"));
        // Slows each deletion so that there is a moment when the signed-out state is published and
        // the token is still stored.
        fx.secure->setDelay(MemorySecureStore::Op::Remove, 150);

        bool tokenPresentWhenSignedOut = false;
        connect(auth, &AuthNotifier::stateChanged, this, [&](const AuthState &) {
            if (!auth->isSignedIn())
                tokenPresentWhenSignedOut = fx.hasToken();
        });
        // A QCoro task runs at once up to its first suspension. The checks below run before
        // control returns to the event loop, so they see just what logout() did synchronously.
        auto running = auth->logout();
        QVERIFY(!auth->isSignedIn());
        QVERIFY(!auth->isLoading());
        QVERIFY(tokenPresentWhenSignedOut);
        QVERIFY(!auth->heartbeatActive());

        await(std::move(running));
        QVERIFY(!fx.hasToken());
        QVERIFY(!fx.hasProfileCache());
        // The next account never gets this one's tunnel credentials.
        QVERIFY(!fx.secure->entries.contains(securekeys::vpnConfigCache));
        // The flag is written as false, not removed; loginFromResponse shows the other case, where
        // it has no value at all.
        QCOMPARE(fx.prefs->getBool(prefs::isLoggedIn), std::optional<bool>(false));
        // The device id outlives the session, so the next sign-in on this installation keeps the
        // same one.
        QCOMPARE(fx.prefs->getString(prefs::deviceId), std::optional<QString>(deviceId));
        // The channel failed (no engine); logout went on regardless.
        QCOMPARE(fx.channel->calls, QStringList{QStringLiteral("clearWidgetData")});
    }

    // A secure store that never finishes a deletion does not hold logout up.
    void logoutWithHangingStore()
    {
        ClientFixture fx(dev.apiBase());
        AuthNotifier *auth = fx.auth();
        QVERIFY(await(auth->loginWithToken(newToken())));
        // Twice the 1500 ms allowed below, so waiting out even one deletion would fail the test,
        // while three limits of 300 ms come to 900 ms.
        fx.secure->setDelay(MemorySecureStore::Op::Remove, 3000);
        QElapsedTimer t;
        t.start();
        await(auth->logout());
        QVERIFY2(t.elapsed() < 1500, qPrintable(QString::number(t.elapsed()))); // three 300 ms limits
        QVERIFY(!auth->isSignedIn());
    }

    void heartbeatRunsWhileSignedIn()
    {
        ClientFixture fx(dev.apiBase());
        QStringList sent;
        connect(fx.api()->http(), &HttpClient::sending, this, [&](const HttpRequest &r) { sent << r.path; });
        AuthNotifier *auth = fx.auth();
        QVERIFY(await(auth->loginWithToken(newToken())));
        QCOMPARE(heartbeatsSent(sent), 0); // the first beat waits a whole interval
        // Two beats show that the timer repeats; one could come from a single shot.
        QTRY_VERIFY_WITH_TIMEOUT(heartbeatsSent(sent) >= 2, 3000);

        await(auth->logout());
        const int afterLogout = heartbeatsSent(sent);
        // Must be longer than one heartbeat interval, or a timer still running after logout would
        // go unnoticed.
        QTest::qWait(350);
        QCOMPARE(heartbeatsSent(sent), afterLogout);
    }

    // Three requests answered 401 at the same time end the session like three
    // in a row; the heartbeat and the sign-in flag are left as they were.
    void concurrentUnauthorizedSignsOut()
    {
        ClientFixture fx(dev.apiBase());
        AuthNotifier *auth = fx.auth();
        QVERIFY(await(auth->loginWithToken(newToken())));
        devFail(dev.base(), QJsonObject{{"path", "/api/auth/profile"}, {"status", 401}, {"count", 3}});
        fx.secure->entries.insert(securekeys::vpnConfigCache, QStringLiteral("{\"config\":{}}"));

        // All three refreshes start before the first co_await, so they overlap; awaiting each one
        // as it is called would send them in turn. The notifier comes in as a parameter because
        // parameters are copied into the coroutine frame and lambda captures are not.
        auto all = [](AuthNotifier *a) -> QCoro::Task<> {
            auto one = a->refreshProfile();
            auto two = a->refreshProfile();
            auto three = a->refreshProfile();
            co_await std::move(one);
            co_await std::move(two);
            co_await std::move(three);
        };
        await(all(auth));
        // Polled, because the sign-out may complete only after the three refreshes have returned.
        QTRY_VERIFY_WITH_TIMEOUT(!auth->isSignedIn(), 2000);
        QVERIFY(!fx.hasToken());
        QVERIFY(!fx.hasProfileCache());
        QTRY_VERIFY(!fx.secure->entries.contains(securekeys::vpnConfigCache));
        QVERIFY(auth->heartbeatActive());
        QCOMPARE(fx.prefs->getBool(prefs::isLoggedIn), std::optional<bool>(true));
    }

    // A refresh that answers after logout must not bring the session back.
    void refreshAfterLogoutIsDropped()
    {
        ClientFixture fx(dev.apiBase());
        AuthNotifier *auth = fx.auth();
        QVERIFY(await(auth->loginWithToken(newToken())));
        // The 300 ms delay keeps the answer back until logout has begun. The refresh is started
        // but not awaited before logout, then awaited last, so its late profile has every chance
        // to be applied or cached.
        devFail(dev.base(), QJsonObject{{"path", "/api/auth/profile"}, {"delayMs", 300}});
        auto refresh = auth->refreshProfile();
        await(auth->logout());
        await(std::move(refresh));
        QVERIFY(!auth->isSignedIn());
        QVERIFY(!fx.hasProfileCache());
    }

    void loginFromResponse()
    {
        ClientFixture fx(dev.apiBase());
        AuthNotifier *auth = fx.auth();
        const QJsonObject data = signInByCode(dev.base(), QStringLiteral("code@corvane.example"));

        await(auth->loginFromResponse(data));
        QVERIFY(auth->isSignedIn());
        QCOMPARE(auth->email(), QStringLiteral("code@corvane.example"));
        QVERIFY(auth->state().subscription().has_value());
        QVERIFY(auth->heartbeatActive());
        // Storing is its caller's work.
        QVERIFY(!fx.hasToken());
        QVERIFY(!fx.prefs->getBool(prefs::isLoggedIn).has_value());

        // An answer without subscription keeps the one already held.
        QJsonObject noSubscription = data;
        // An explicit JSON null, not a missing key.
        noSubscription.insert("subscription", QJsonValue::Null);
        await(auth->loginFromResponse(noSubscription));
        QVERIFY(auth->state().subscription().has_value());
        QVERIFY(!auth->state().error());

        // Without the user object the answer cannot be used: the general error text appears, and
        // loading must still end.
        QJsonObject broken = data;
        broken.remove("user");
        await(auth->loginFromResponse(broken));
        QCOMPARE(auth->error(), QStringLiteral("Произошла ошибка. Попробуйте снова."));
        QVERIFY(!auth->isLoading());
    }

    // The session token must never reach a log line or the preferences file.
    void tokenStaysSecret()
    {
        // Static because a message handler is a plain function pointer: the lambda may not
        // capture, but it can reach a static local.
        static QStringList lines;
        lines.clear();
        // Switches on all message levels of these categories, so debug lines are searched for the
        // token too.
        QLoggingCategory::setFilterRules(QStringLiteral("corvane.*=true"));
        const auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &msg) {
            lines << msg;
        });

        QTemporaryDir dir;
        const QString prefsPath = dir.filePath(QStringLiteral("prefs.ini"));
        const QString token = newToken();
        {
            // The inner scope destroys the fixture and its preferences before the file is read
            // back, and while the handler is still collecting lines.
            ClientFixture fx(dev.apiBase(), std::make_unique<SettingsPreferences>(prefsPath));
            fx.api()->setReceiveTimeout(300ms);
            AuthNotifier *auth = fx.auth();
            await(auth->loginWithToken(token));
            QTest::qWait(250); // a couple of heartbeats
            await(auth->refreshProfile());
            // The hang and the 401 rule below steer the client through its timeout and refusal
            // paths, where a request is likely to be logged in detail.
            devFail(dev.base(), QJsonObject{{"path", "/api/auth/profile"}, {"hang", true}, {"count", 1}});
            await(auth->refreshProfile());
            devFail(dev.base(), QJsonObject{{"path", "/api/auth/profile"}, {"status", 401}, {"count", 1}});
            await(auth->tryAutoLogin());
            await(auth->logout());
            // The altered token contains the real one, so a log line quoting the rejected value
            // would be caught by the search below.
            await(auth->loginWithToken(token + QStringLiteral("x")));
        }
        // Put back before the checks, since a failing QVERIFY returns at once and would leave the
        // handler installed for whatever runs next.
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules(QString());

        QVERIFY2(lines.size() > 5, "the flows above should have logged something");
        for (const QString &line : lines)
            QVERIFY2(!line.contains(token), qPrintable(line));
        QFile file(prefsPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray stored = file.readAll();
        // Proves that the preferences did reach the file; without it, an empty file would pass the
        // token check that follows.
        QVERIFY(stored.contains("is_logged_in"));
        QVERIFY(!stored.contains(token.toUtf8()));
    }
};

// Runs on a QCoreApplication: the network and the timers need an event loop but no display. The
// .moc include after it is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(AuthSessionTest)
#include "auth_session_test.moc"
