/*
 * Tests the stored token and caches, the device id and the preferences file, above all what
 * survives when a write fails. StorageService works on two stores that each test supplies: a
 * secure one in memory, which can be told to fail its next operations and logs them, and
 * preferences in memory or in an INI file. Coroutine calls run through await, which passes a
 * Failure on to the test. To prove that data reached the disk, tests open a second preferences
 * object on the same file.
 */
#include "core/platform/failure.h"
#include "core/storage/preferences.h"
#include "core/storage/secure_store.h"
#include "core/storage/storage_service.h"

#include "coro_test.h"
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace corvane;
using Op = MemorySecureStore::Op;

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Makes a folder read-only even for root (who ignores permission bits): the
// immutable flag. False when the file system cannot do it.
bool setReadOnly(const QString &folder, bool on)
{
    // Without root, clearing the write bit is enough. The execute bit stays because it lets files
    // inside the folder be reached.
    if (geteuid() != 0)
        return QFile::setPermissions(folder, on ? QFileDevice::ReadOwner | QFileDevice::ExeOwner
                                                : QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        // The set call replaces all flags at once, so the current ones are read first and just the
        // immutable bit is changed. A file system without these flags, or a process that may not
        // change them, fails one of the calls and gives false.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

} // namespace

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

    // The three recovery steps of a secure write and what each costs. Writing
    // a cache never costs the session token.
    void safeWriteRecovery_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("failedWrites");
        QTest::addColumn<bool>("tokenKept");
        QTest::addColumn<bool>("cacheKept");
        QTest::addColumn<bool>("throws");
        const QString profile = securekeys::profileCache;
        const QString token = securekeys::authToken;
        // failedWrites is how many write attempts fail in a row. Each of the three steps ends in
        // one attempt, so 0 to 2 failures still end in success, at a rising cost, while 3 use up
        // the steps and throw.
        QTest::newRow("first write works") << profile << 0 << true << true << false;
        QTest::newRow("retry after delete works") << profile << 1 << true << true << false;
        QTest::newRow("cache: only after clearing the caches") << profile << 2 << true << false << false;
        QTest::newRow("cache: store is broken") << profile << 3 << true << false << true;
        // The old token is wiped here too, yet tokenKept is true: the key being written is the
        // token itself, and the third write puts it back with the new text.
        QTest::newRow("token: only after wiping everything") << token << 2 << true << false << false;
        QTest::newRow("token: store is broken") << token << 3 << false << false << true;
    }

    void safeWriteRecovery()
    {
        QFETCH(QString, key);
        QFETCH(int, failedWrites);
        QFETCH(bool, tokenKept);
        QFETCH(bool, cacheKept);
        QFETCH(bool, throws);
        MemorySecureStore store;
        MemoryPreferences prefs;
        StorageService s(&store, &prefs);
        // Both entries are put in directly, not through the service, so the recovery steps have
        // something to lose.
        store.entries.insert(securekeys::authToken, QStringLiteral("token"));
        store.entries.insert(securekeys::vpnConfigCache, QStringLiteral("{}"));
        store.failNext(Op::Write, failedWrites);
        bool threw = false;
        try {
            corvane::testing::await(s._safeWrite(key, QStringLiteral("{\"id\":1}")));
        } catch (const Failure &) {
            threw = true;
        }
        QCOMPARE(threw, throws);
        QCOMPARE(store.entries.contains(securekeys::authToken), tokenKept);
        QCOMPARE(store.entries.contains(securekeys::vpnConfigCache), cacheKept);
        if (!throws)
            QCOMPARE(store.entries.value(key), QStringLiteral("{\"id\":1}"));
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
        // Failed operations are logged too. The first failed delete skips that step's write, and
        // the two ignored deletes are still followed by one, which succeeds.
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
        // A failed read throws instead of returning an empty optional, so a broken store can be
        // told from a missing token.
        store.failNext(Op::Read);
        QVERIFY_THROWS_EXCEPTION(Failure, corvane::testing::await(s.getToken()));
        // A delete asked for directly reports its failure, unlike the deletes inside a secure
        // write.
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
            // The pattern is a random UUID in lower case without braces: 4 marks the version, and
            // 8, 9, a or b the variant.
            QVERIFY(QRegularExpression(QStringLiteral(
                        "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                        .match(first)
                        .hasMatch());
            QCOMPARE(corvane::testing::await(s.getDeviceId()), first);
            // Signing out removes secrets only.
            corvane::testing::await(s.deleteToken());
            corvane::testing::await(s.deleteProfileCache());
        }
        // The first preferences object is gone by now, so this one has to read the file. The
        // secure store is new and empty, so the id cannot come from there.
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

    // A write into a read-only folder fails, later reads still work, and once
    // the folder is writable again so do writes, without a new store.
    void preferencesRecoverAfterFailedWrite()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("corvane"));
        SettingsPreferences p(folder + QStringLiteral("/preferences.ini"));
        // This write also creates the folder, which setReadOnly needs; the test itself makes just
        // the parent.
        p.setString(prefs::deviceId, QStringLiteral("id-1"));
        if (!setReadOnly(folder, true))
            QSKIP("this file system cannot make a folder read-only for root");
        // A failed check leaves the function early, so a destructor restores write access. It is
        // declared after dir and therefore runs before dir's own, which can then delete the
        // folder.
        struct Restore {
            QString folder;
            ~Restore() { setReadOnly(folder, false); }
        } restore{folder};

        QVERIFY_THROWS_EXCEPTION(Failure, p.setBool(prefs::killSwitch, true));
        QCOMPARE(p.getString(prefs::deviceId).value(), QStringLiteral("id-1"));
        QVERIFY(!p.getBool(prefs::killSwitch).has_value()); // the failed value is not pretended
        QVERIFY_THROWS_EXCEPTION(Failure, p.remove(prefs::deviceId));
        QCOMPARE(p.getString(prefs::deviceId).value(), QStringLiteral("id-1"));

        QVERIFY(setReadOnly(folder, false));
        p.setString(prefs::preferredServerId, QStringLiteral("de-1"));
        QCOMPARE(p.getString(prefs::preferredServerId).value(), QStringLiteral("de-1"));
        // The next successful write does not carry the failed one with it.
        SettingsPreferences again(folder + QStringLiteral("/preferences.ini"));
        QCOMPARE(again.getString(prefs::preferredServerId).value(), QStringLiteral("de-1"));
        QCOMPARE(again.getString(prefs::deviceId).value(), QStringLiteral("id-1"));
        QVERIFY(!again.getBool(prefs::killSwitch).has_value());
        QFile file(folder + QStringLiteral("/preferences.ini"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // A getter could also report nothing for a value it cannot read as a bool, so the raw
        // bytes are searched for the key name.
        QVERIFY(!file.readAll().contains(prefs::killSwitch.toUtf8()));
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
            // Commas, semicolons, quotes and equals signs can have a meaning in INI text, so this
            // value comes back intact just when they are escaped.
            p.setString(prefs::vpnCrashLog, QStringLiteral("[x] a, b; \"c\" = d"));
            // The second item contains a comma, so a plain comma-joined list would come back as
            // three items instead of two.
            p.setStringList(prefs::enabledServices, {QStringLiteral("youtube"), QStringLiteral("a,b")});
            // An empty list must come back as a present but empty value, not as a missing key.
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
        // INI values are plain text, so refusing a stored bool as a string means that its type has
        // to survive the reload as well.
        QVERIFY(!p.getString(prefs::autoMode).has_value());
        p.remove(prefs::autoMode);
        QVERIFY(!p.contains(prefs::autoMode));
    }
};

QTEST_GUILESS_MAIN(StorageTest)
#include "test_storage.moc"
