// The real system keyring, inside the private D-Bus session that scripts/test starts.

#include "coro_test.h"
#include "core/storage/preferences.h"
#include "core/storage/secure_store.h"
#include "core/storage/storage_service.h"

#include <QtTest>

using namespace corvane;
using corvane::testing::await;

class KeyringTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("needs a private D-Bus session with an unlocked keyring (run through scripts/test)");
    }

    void roundTrip()
    {
        KeychainSecureStore store(QStringLiteral("corvane-test-%1").arg(QCoreApplication::applicationPid()));
        MemoryPreferences prefs;
        StorageService s(&store, &prefs);
        await(store.removeAll(SecureOptions::Primary));
        QVERIFY(!await(s.hasToken()));
        await(s.saveToken(QStringLiteral("secret-token-Ω")));
        await(s.saveProfileCache(QStringLiteral("{\"id\":\"u\"}")));
        QCOMPARE(await(s.getToken()).value(), QStringLiteral("secret-token-Ω"));
        // Overwrite goes through the delete-then-write path.
        await(s.saveToken(QStringLiteral("second")));
        QCOMPARE(await(s.getToken()).value(), QStringLiteral("second"));
        await(s.deleteToken());
        QVERIFY(!await(s.hasToken()));
        await(s.deleteToken()); // deleting a missing entry is not a failure
        QCOMPARE(await(s.getProfileCache()).value(), QStringLiteral("{\"id\":\"u\"}"));
        await(store.removeAll(SecureOptions::Fallback));
        QVERIFY(!await(s.getProfileCache()).has_value());
    }

    void emptyTextIsAValue()
    {
        KeychainSecureStore store(QStringLiteral("corvane-test-empty-%1").arg(QCoreApplication::applicationPid()));
        MemoryPreferences prefs;
        StorageService s(&store, &prefs);
        await(s.saveVpnConfigCache(QString()));
        const auto cached = await(s.getVpnConfigCache());
        QVERIFY(cached.has_value());
        QCOMPARE(*cached, QString());
        await(store.removeAll(SecureOptions::Primary));
    }
};

QTEST_GUILESS_MAIN(KeyringTest)
#include "test_keyring.moc"
