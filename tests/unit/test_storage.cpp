#include "core/platform/failure.h"
#include "core/storage/preferences.h"
#include "core/storage/secure_store.h"
#include "core/storage/storage_service.h"

#include "coro_test.h"
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace corvane;
using Op = MemorySecureStore::Op;

class StorageTest : public QObject {
    Q_OBJECT
private slots:
    void tokenRoundTrip()
    {
        MemorySecureStore store;
        MemoryPreferences prefs;
        StorageService s(&store, &prefs);
        QVERIFY(!corvane::testing::await(s.hasToken()));
        corvane::testing::await(s.saveToken(QString()));
        QVERIFY(corvane::testing::await(s.hasToken())); // an empty text still counts
        corvane::testing::await(s.saveToken(QStringLiteral("t1")));
        QCOMPARE(corvane::testing::await(s.getToken()).value(), QStringLiteral("t1"));
        corvane::testing::await(s.deleteToken());
        QVERIFY(!corvane::testing::await(s.hasToken()));
        QVERIFY(!corvane::testing::await(s.getToken()).has_value());
    }

    // The three recovery steps of a secure write and what each costs.
    void safeWriteRecovery_data()
    {
        QTest::addColumn<int>("failedWrites");
        QTest::addColumn<bool>("othersKept");
        QTest::addColumn<bool>("throws");
        QTest::newRow("first write works") << 0 << true << false;
        QTest::newRow("retry after delete works") << 1 << true << false;
        QTest::newRow("only after wiping everything") << 2 << false << false;
        QTest::newRow("store is broken") << 3 << false << true;
    }

    void safeWriteRecovery()
    {
        QFETCH(int, failedWrites);
        QFETCH(bool, othersKept);
        QFETCH(bool, throws);
        MemorySecureStore store;
        MemoryPreferences prefs;
        StorageService s(&store, &prefs);
        store.entries.insert(securekeys::authToken, QStringLiteral("token"));
        store.entries.insert(securekeys::vpnConfigCache, QStringLiteral("{}"));
        store.failNext(Op::Write, failedWrites);
        bool threw = false;
        try {
            corvane::testing::await(s.saveProfileCache(QStringLiteral("{\"id\":1}")));
        } catch (const Failure &) {
            threw = true;
        }
        QCOMPARE(threw, throws);
        QCOMPARE(store.entries.contains(securekeys::authToken), othersKept);
        QCOMPARE(store.entries.contains(securekeys::vpnConfigCache), othersKept);
        if (!throws)
            QCOMPARE(store.entries.value(securekeys::profileCache), QStringLiteral("{\"id\":1}"));
    }

    void safeWriteIgnoresFailedDeletes()
    {
        MemorySecureStore store;
        MemoryPreferences prefs;
        StorageService s(&store, &prefs);
        // The first delete fails, so step 2 runs; its two deletes fail too and are ignored.
        store.failNext(Op::Remove, 3);
        corvane::testing::await(s.saveToken(QStringLiteral("abc")));
        QCOMPARE(store.entries.value(securekeys::authToken), QStringLiteral("abc"));
        const QList<Op> ops{Op::Remove, Op::Remove, Op::Remove, Op::Write};
        QCOMPARE(store.log.count(), ops.count());
        for (int i = 0; i < ops.count(); ++i)
            QCOMPARE(store.log.at(i).first, ops.at(i));
    }

    void readFailuresReachCaller()
    {
        MemorySecureStore store;
        MemoryPreferences prefs;
        StorageService s(&store, &prefs);
        store.failNext(Op::Read);
        QVERIFY_THROWS_EXCEPTION(Failure, corvane::testing::await(s.getToken()));
        store.failNext(Op::Remove);
        QVERIFY_THROWS_EXCEPTION(Failure, corvane::testing::await(s.deleteProfileCache()));
    }

    void deviceIdIsStable()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("prefs.ini"));
        QString first;
        {
            SettingsPreferences prefs(file);
            MemorySecureStore store;
            StorageService s(&store, &prefs);
            first = corvane::testing::await(s.getDeviceId());
            QVERIFY(QRegularExpression(QStringLiteral(
                        "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                        .match(first)
                        .hasMatch());
            QCOMPARE(corvane::testing::await(s.getDeviceId()), first);
            // Signing out removes secrets only.
            corvane::testing::await(s.deleteToken());
            corvane::testing::await(s.deleteProfileCache());
        }
        SettingsPreferences again(file);
        MemorySecureStore store;
        StorageService s(&store, &again);
        QCOMPARE(corvane::testing::await(s.getDeviceId()), first);
    }

    void deviceIdFailure()
    {
        MemoryPreferences prefs;
        prefs.failing = true;
        MemorySecureStore store;
        StorageService s(&store, &prefs);
        QVERIFY_THROWS_EXCEPTION(Failure, corvane::testing::await(s.getDeviceId()));
    }

    void preferenceTypesSurviveReload()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("prefs.ini"));
        {
            SettingsPreferences p(file);
            p.setBool(prefs::autoMode, false);
            p.setInt(prefs::lastSeenBuild, 12);
            p.setString(prefs::preferredServerId, QStringLiteral("de-1"));
            p.setString(prefs::vpnCrashLog, QStringLiteral("[x] a, b; \"c\" = d"));
            p.setStringList(prefs::enabledServices, {QStringLiteral("youtube"), QStringLiteral("a,b")});
            p.setStringList(prefs::knownServices, {});
        }
        SettingsPreferences p(file);
        QCOMPARE(p.getBool(prefs::autoMode), std::optional<bool>(false));
        QCOMPARE(p.getInt(prefs::lastSeenBuild), std::optional<int>(12));
        QCOMPARE(p.getString(prefs::preferredServerId).value(), QStringLiteral("de-1"));
        QCOMPARE(p.getString(prefs::vpnCrashLog).value(), QStringLiteral("[x] a, b; \"c\" = d"));
        QCOMPARE(p.getStringList(prefs::enabledServices).value(), QStringList({"youtube", "a,b"}));
        QCOMPARE(p.getStringList(prefs::knownServices).value(), QStringList());
        // Missing keys and values of another type read as nothing.
        QVERIFY(!p.getBool(prefs::killSwitch).has_value());
        QVERIFY(!p.getBool(prefs::preferredServerId).has_value());
        QVERIFY(!p.getString(prefs::autoMode).has_value());
        p.remove(prefs::autoMode);
        QVERIFY(!p.contains(prefs::autoMode));
    }
};

QTEST_GUILESS_MAIN(StorageTest)
#include "test_storage.moc"
