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

#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QElapsedTimer>

#include <functional>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

// A session bus of our own that can start no services.
struct PrivateBus {
    QTemporaryDir dir;
    QProcess daemon;
    QString address;
    QString name;

    explicit PrivateBus(const QString &connectionName) : name(connectionName)
    {
        QFile config(dir.filePath(QStringLiteral("bus.conf")));
        if (!config.open(QIODevice::WriteOnly))
            return;
        config.write(QStringLiteral("<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                                    "<policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                                    "<allow own=\"*\"/></policy></busconfig>")
                         .arg(dir.path())
                         .toUtf8());
        config.close();
        daemon.start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                      QStringLiteral("--config-file=") + config.fileName()});
        if (daemon.waitForReadyRead(10000))
            address = QString::fromUtf8(daemon.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        QDBusConnection::disconnectFromBus(name);
        daemon.terminate();
        daemon.waitForFinished(5000);
    }
    QDBusConnection bus() const { return QDBusConnection::connectToBus(address, name); }
    bool hasOwner(const QString &service) const
    {
        return bus().interface() && bus().interface()->isServiceRegistered(service).value();
    }
};

// Debian's real kwalletd5 on a private bus, its files in a folder of its
// own, started the way the PAM module starts it at login: the wallet
// "kdewallet" is created if need be and opened with a hash from a pipe, no
// dialog. Without `pamLogin` the wallet stays closed and the first open asks
// for its password in a dialog nobody answers (offscreen).
struct KWalletDaemon {
    QProcess process;
    bool start(const PrivateBus &bus, const QString &home, bool pamLogin)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        for (const char *var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "HOME"})
            env.insert(QString::fromLatin1(var), home + QLatin1Char('/') + QString::fromLatin1(var).toLower());
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        QStringList arguments;
        int hash[2] = {-1, -1};
        int listener = -1;
        const QString socketPath = home + QStringLiteral("/pam.sock");
        if (pamLogin) {
            env.insert(QStringLiteral("PAM_KWALLET5_LOGIN"), QStringLiteral("1"));
            if (::pipe(hash) != 0)
                return false;
            const QByteArray key(56, 'k'); // the PBKDF2 key size kwalletd reads
            if (::write(hash[1], key.constData(), key.size()) != key.size())
                return false;
            ::close(hash[1]);
            listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const QByteArray path = QFile::encodeName(socketPath);
            qstrncpy(address.sun_path, path.constData(), sizeof address.sun_path);
            if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
                || ::listen(listener, 1) != 0)
                return false;
            arguments << QStringLiteral("--pam-login") << QString::number(hash[0]) << QString::number(listener);
        }
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QStringLiteral("kwalletd5"), arguments);
        const bool started = process.waitForStarted(10000);
        if (pamLogin) {
            ::close(hash[0]);
            // The login's environment: none; closing the connection ends it.
            const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            qstrncpy(address.sun_path, QFile::encodeName(socketPath).constData(), sizeof address.sun_path);
            ::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address);
            ::close(client);
            ::close(listener);
        }
        return started && QTest::qWaitFor([&] { return bus.hasOwner(QStringLiteral("org.kde.kwalletd5")); }, 15000);
    }
    ~KWalletDaemon()
    {
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
    }
};

// A call to kwalletd's own interface, as earlier versions (QtKeychain) made them.
QVariant kwalletCall(const QDBusConnection &bus, const QString &method, const QVariantList &arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("org.kde.kwalletd5"), QStringLiteral("/modules/kwalletd5"),
                                                          QStringLiteral("org.kde.KWallet"), method);
    message.setArguments(arguments);
    const QDBusMessage reply = bus.call(message, QDBus::Block, 10000);
    return reply.arguments().value(0);
}
int walletHandle(const QDBusConnection &bus, const QString &app)
{
    return kwalletCall(bus, QStringLiteral("open"), {QStringLiteral("kdewallet"), qlonglong(0), app}).toInt();
}

} // namespace

// Named, for moc.
namespace keyring_fakes {

// A Secret Service whose only item is locked and whose unlock prompt never
// completes: a prompt nobody answers, which a real keyring gives without a
// display only by hanging in ways a test cannot steer.
class SilentPrompt : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Secret.Prompt")
public:
    int dismissed = 0;
public slots:
    void Prompt(const QString &) {}
    void Dismiss() { ++dismissed; }
};

class LockedSecrets : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Secret.Service")
public slots:
    QList<QDBusObjectPath> SearchItems(const QMap<QString, QString> &, QList<QDBusObjectPath> &locked)
    {
        locked = {QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/collection/login/1"))};
        return {};
    }
    QList<QDBusObjectPath> Unlock(const QList<QDBusObjectPath> &, QDBusObjectPath &prompt)
    {
        prompt = QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/prompt/1"));
        return {};
    }
};

} // namespace keyring_fakes

using keyring_fakes::LockedSecrets;
using keyring_fakes::SilentPrompt;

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
        PrivateBus privateBus(QStringLiteral("no-keyring"));
        QVERIFY(!privateBus.address.isEmpty());
        const QDBusConnection bus = privateBus.bus();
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

    // An unlock prompt that nobody answers ends the operation after the
    // prompt's limit with a reason, and is dismissed.
    void unansweredPromptHasALimit()
    {
        PrivateBus privateBus(QStringLiteral("silent-prompt"));
        QVERIFY(!privateBus.address.isEmpty());
        qDBusRegisterMetaType<QMap<QString, QString>>();
        QDBusConnection server = QDBusConnection::connectToBus(privateBus.address, QStringLiteral("silent-prompt-server"));
        const auto disconnect = qScopeGuard([] { QDBusConnection::disconnectFromBus(QStringLiteral("silent-prompt-server")); });
        LockedSecrets secrets;
        SilentPrompt prompt;
        QVERIFY(server.registerObject(QStringLiteral("/org/freedesktop/secrets"), &secrets, QDBusConnection::ExportAllSlots));
        QVERIFY(server.registerObject(QStringLiteral("/org/freedesktop/secrets/prompt/1"), &prompt, QDBusConnection::ExportAllSlots));
        QVERIFY(server.registerService(kSecrets));

        KeychainSecureStore store(QStringLiteral("corvane-test"), privateBus.bus());
        store.setKdeDesktop(false);
        store.setPromptLimit(std::chrono::milliseconds(300));
        QCOMPARE(failureOf(store.read(QStringLiteral("auth_token"), SecureOptions::Primary)),
                 QStringLiteral("secure store read failed: the keyring's prompt got no answer within 1 s"));
        QTRY_COMPARE(prompt.dismissed, 1);
    }

    // KDE's keyring is KWallet: the store speaks kwalletd's own interface,
    // where earlier versions kept their entries, on a KDE desktop and where
    // kwalletd is the only keyring (it then also serves the Secret Service,
    // whose searches do not show those entries).
    void kwalletIsTheKeyring_data()
    {
        QTest::addColumn<bool>("kdeDesktop");
        QTest::newRow("KDE desktop") << true;
        QTest::newRow("kwalletd the only keyring") << false;
    }
    void kwalletIsTheKeyring()
    {
        QFETCH(bool, kdeDesktop);
        if (QStandardPaths::findExecutable(QStringLiteral("kwalletd5")).isEmpty())
            QSKIP("needs kwalletd5 (libkf5wallet-bin)");
        QTemporaryDir home;
        PrivateBus privateBus(QStringLiteral("kwallet"));
        QVERIFY(!privateBus.address.isEmpty());
        KWalletDaemon kwalletd;
        QVERIFY(kwalletd.start(privateBus, home.path(), true));
        const QDBusConnection bus = privateBus.bus();
        const QString service = QStringLiteral("corvane-test");
        const QString key = QStringLiteral("auth_token");

        // An entry as an earlier version left it.
        const int handle = walletHandle(bus, service);
        QVERIFY(handle >= 0);
        QCOMPARE(kwalletCall(bus, QStringLiteral("writePassword"), {handle, service, key, QStringLiteral("old-token-Ω"), service}).toInt(), 0);

        KeychainSecureStore store(service, bus);
        store.setKdeDesktop(kdeDesktop);
        MemoryPreferences prefs;
        StorageService s(&store, &prefs);
        QCOMPARE(await(s.getToken()).value(), QStringLiteral("old-token-Ω"));
        QVERIFY(!await(KeychainSecureStore(service + QStringLiteral("-other"), bus).read(key, SecureOptions::Primary)));

        // Our writes are where an earlier version would look.
        await(s.saveToken(QStringLiteral("new-token")));
        await(s.saveProfileCache(QStringLiteral("{}")));
        QCOMPARE(kwalletCall(bus, QStringLiteral("readPassword"), {handle, service, key, service}).toString(), QStringLiteral("new-token"));
        QCOMPARE(await(s.getToken()).value(), QStringLiteral("new-token"));
        await(s.deleteToken());
        await(s.deleteToken()); // a missing entry is no failure
        QVERIFY(!kwalletCall(bus, QStringLiteral("hasEntry"), {handle, service, key, service}).toBool());
        QVERIFY(!await(s.hasToken()));
        await(store.removeAll(SecureOptions::Primary));
        QVERIFY(!await(s.getProfileCache()));
    }

    // A closed wallet is opened through kwalletd's password dialog; one that
    // nobody answers ends the operation after the prompt's limit, with a
    // reason, instead of holding it for good.
    void kwalletUnlockPromptHasALimit()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("kwalletd5")).isEmpty())
            QSKIP("needs kwalletd5 (libkf5wallet-bin)");
        QTemporaryDir home;
        PrivateBus privateBus(QStringLiteral("kwallet-closed"));
        QVERIFY(!privateBus.address.isEmpty());
        {
            KWalletDaemon login; // creates the wallet, then ends
            QVERIFY(login.start(privateBus, home.path(), true));
        }
        QVERIFY(QTest::qWaitFor([&] { return !privateBus.hasOwner(QStringLiteral("org.kde.kwalletd5")); }, 10000));
        KWalletDaemon kwalletd;
        QVERIFY(kwalletd.start(privateBus, home.path(), false));

        KeychainSecureStore store(QStringLiteral("corvane-test"), privateBus.bus());
        store.setKdeDesktop(true);
        store.setPromptLimit(std::chrono::milliseconds(400));
        QElapsedTimer took;
        took.start();
        QCOMPARE(failureOf(store.read(QStringLiteral("auth_token"), SecureOptions::Primary)),
                 QStringLiteral("secure store read failed: the wallet's unlock prompt got no answer within 1 s"));
        QVERIFY(took.elapsed() < 5000);
    }
};

QTEST_GUILESS_MAIN(KeyringTest)
#include "test_keyring.moc"
