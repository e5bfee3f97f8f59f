// The real system keyring, inside the private D-Bus session that scripts/test starts.

#include "coro_test.h"
#include "core/storage/preferences.h"
#include "core/storage/secure_store.h"
#include "core/platform/failure.h"
#include "core/storage/storage_service.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using namespace corvane;
using corvane::testing::await;

namespace {

// libsecret's own command-line client, standing in for entries written by
// earlier versions of the client. The secret goes in on stdin.
QString secretTool(const QStringList &arguments, const QByteArray &input = {})
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"), arguments);
    tool.write(input);
    tool.closeWriteChannel();
    if (!tool.waitForFinished(20000))
        qFatal("secret-tool did not finish");
    return QString::fromUtf8(tool.readAllStandardOutput());
}

QStringList oldAttributes(const QString &service, const QString &key)
{
    return {QStringLiteral("user"), key, QStringLiteral("server"), service, QStringLiteral("type"),
            QStringLiteral("plaintext")};
}

// The message of the failure `task` ends with, or "" if it succeeds.
template<typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        await(std::move(task));
    } catch (const PlainFailure &failure) {
        return failure.message();
    }
    return QString();
}

const QString kSecrets = QStringLiteral("org.freedesktop.secrets");
const QString kLogin = QStringLiteral("/org/freedesktop/secrets/collection/login");

QDBusMessage callSecrets(const QString &path, const QString &interface, const QString &method,
                         const QVariantList &arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(kSecrets, path, interface, method);
    message.setArguments(arguments);
    return QDBusConnection::sessionBus().call(message);
}

// Locking needs no prompt; unlocking again does, so this goes through
// gnome-keyring's own interface with the password the tests unlock with.
bool setLoginLocked(bool locked)
{
    const QVariantList collections{QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(kLogin)})};
    if (locked)
        return callSecrets(QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("org.freedesktop.Secret.Service"),
                           QStringLiteral("Lock"), collections)
                   .type() == QDBusMessage::ReplyMessage;
    const QDBusMessage session =
        callSecrets(QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("org.freedesktop.Secret.Service"),
                    QStringLiteral("OpenSession"), {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
    if (session.type() != QDBusMessage::ReplyMessage)
        return false;
    // The test sessions unlock with `echo | gnome-keyring-daemon --unlock`.
    for (const QByteArray &secret : {QByteArray("\n"), QByteArray()}) {
        QDBusArgument password;
        password.beginStructure();
        password << session.arguments().at(1).value<QDBusObjectPath>() << QByteArray() << secret
                 << QStringLiteral("text/plain");
        password.endStructure();
        const QDBusMessage reply = callSecrets(
            QStringLiteral("/org/freedesktop/secrets"), QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
            QStringLiteral("UnlockWithMasterPassword"),
            {QVariant::fromValue(QDBusObjectPath(kLogin)), QVariant::fromValue(password)});
        if (reply.type() == QDBusMessage::ReplyMessage)
            return true;
    }
    return false;
}

} // namespace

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

    // Entries stored by earlier versions (QtKeychain over libsecret) keep
    // working both ways, so an update leaves the user signed in.
    void sharesEntriesWithEarlierVersions()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("secret-tool")).isEmpty())
            QSKIP("needs secret-tool (libsecret-tools)");
        const QString service = QStringLiteral("corvane-test-old-%1").arg(QCoreApplication::applicationPid());
        const QString key = QStringLiteral("auth_token");
        KeychainSecureStore store(service);
        await(store.removeAll(SecureOptions::Primary));

        secretTool(QStringList{QStringLiteral("store"), QStringLiteral("--label=x")} + oldAttributes(service, key),
                   QStringLiteral("old-token-Ω").toUtf8());
        QCOMPARE(await(store.read(key, SecureOptions::Primary)).value(), QStringLiteral("old-token-Ω"));
        // Another service's entry with the same key is not ours.
        QVERIFY(!await(KeychainSecureStore(service + QStringLiteral("-other")).read(key, SecureOptions::Primary)));

        // A write replaces the old entry: neither side finds the old value again.
        await(store.write(key, QStringLiteral("new-token-Ω"), SecureOptions::Primary));
        QCOMPARE(secretTool(QStringList{QStringLiteral("lookup")} + oldAttributes(service, key)),
                 QStringLiteral("new-token-Ω"));
        QCOMPARE(await(store.read(key, SecureOptions::Primary)).value(), QStringLiteral("new-token-Ω"));

        await(store.remove(key, SecureOptions::Primary));
        QCOMPARE(secretTool(QStringList{QStringLiteral("lookup")} + oldAttributes(service, key)), QString());
        QVERIFY(!await(store.read(key, SecureOptions::Primary)));
    }

    // A locked keyring asks to be unlocked through the service's prompt. Here
    // no prompt can show (no display), so it ends dismissed.
    void lockedKeyringStaysLocked()
    {
        const QString service = QStringLiteral("corvane-test-locked-%1").arg(QCoreApplication::applicationPid());
        KeychainSecureStore store(service);
        await(store.write(QStringLiteral("auth_token"), QStringLiteral("t"), SecureOptions::Primary));
        QVERIFY(setLoginLocked(true));
        auto unlockAgain = qScopeGuard([] { QVERIFY(setLoginLocked(false)); });

        QCOMPARE(failureOf(store.read(QStringLiteral("auth_token"), SecureOptions::Primary)),
                 QStringLiteral("secure store read failed: the keyring stayed locked"));
        QCOMPARE(failureOf(store.write(QStringLiteral("auth_token"), QStringLiteral("u"), SecureOptions::Primary)),
                 QStringLiteral("secure store write failed: the keyring stayed locked"));
        QCOMPARE(failureOf(store.remove(QStringLiteral("auth_token"), SecureOptions::Primary)),
                 QStringLiteral("secure store delete failed: the keyring stayed locked"));

        unlockAgain.dismiss();
        QVERIFY(setLoginLocked(false));
        QCOMPARE(await(store.read(QStringLiteral("auth_token"), SecureOptions::Primary)).value(), QStringLiteral("t"));
        await(store.removeAll(SecureOptions::Primary));
    }

    // A bus without a Secret Service (no keyring installed) fails each
    // operation with a clear reason instead of waiting.
    void noSecretService()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A bus of our own that can start no services.
        QFile config(dir.filePath(QStringLiteral("bus.conf")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(QStringLiteral("<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                                    "<policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                                    "<allow own=\"*\"/></policy></busconfig>")
                         .arg(dir.path())
                         .toUtf8());
        config.close();
        QProcess daemon;
        daemon.start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                      QStringLiteral("--config-file=") + config.fileName()});
        QVERIFY(daemon.waitForReadyRead(10000));
        const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
        const auto stop = qScopeGuard([&] {
            QDBusConnection::disconnectFromBus(QStringLiteral("no-keyring"));
            daemon.terminate();
            daemon.waitForFinished(5000);
        });
        const QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("no-keyring"));
        QVERIFY(bus.isConnected());

        const struct {
            const char *name;
            QDBusConnection bus;
            QString reason;
        } buses[] = {
            {"no service", bus, QStringLiteral("no Secret Service (org.freedesktop.secrets) on the session bus")},
            {"no bus", QDBusConnection(QStringLiteral("never-connected")),
             QStringLiteral("not connected to the D-Bus session bus")},
        };
        for (const auto &c : buses) {
            KeychainSecureStore store(QStringLiteral("corvane-test"), c.bus);
            const struct {
                const char *op;
                std::function<QCoro::Task<>()> run;
            } ops[] = {
                {"read",
                 [&]() -> QCoro::Task<> { co_await store.read(QStringLiteral("auth_token"), SecureOptions::Primary); }},
                {"write", [&] { return store.write(QStringLiteral("auth_token"), QStringLiteral("t"), SecureOptions::Primary); }},
                {"delete", [&] { return store.remove(QStringLiteral("auth_token"), SecureOptions::Primary); }},
                {"delete", [&] { return store.removeAll(SecureOptions::Primary); }},
            };
            for (const auto &op : ops) {
                const QString message = failureOf(op.run());
                QVERIFY2(message.startsWith(QStringLiteral("secure store %1 failed: %2").arg(QLatin1String(op.op), c.reason)),
                         qPrintable(QStringLiteral("%1, %2: \"%3\"").arg(QLatin1String(c.name), QLatin1String(op.op), message)));
            }
        }
    }
};

QTEST_GUILESS_MAIN(KeyringTest)
#include "test_keyring.moc"
