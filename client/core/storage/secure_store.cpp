/*
 * Reads, writes and deletes text secrets over D-Bus, either through the Secret Service interface
 * or through kwalletd's own. KeychainSecureStore's read, write and remove check the connection,
 * register the marshalled types, let keyringKWallet pick the backend afresh, and then run the
 * matching coroutine for that backend. Helpers report trouble by throwing PlainFailure through
 * fail(), and the store methods rethrow it with the operation's name in front. Where the Secret
 * Service wants the user's consent it hands back a prompt path, which runPrompt follows to an
 * answer or a time limit. MemorySecureStore does the same job on an in-memory map, with delays and
 * failures set per operation.
 */
#include "secure_store.h"

#include "../platform/async.h"
#include "../platform/failure.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QMap>
#include <QStringDecoder>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <climits>

// The Secret Service client is our own, over QtDBus: libsecret would load GIO,
// GObject, gcrypt and three GLib threads into every client only to read the
// session token at start.

namespace corvane::secret_service {

// The Secret struct of the API: (oayays).
struct Secret {
    QDBusObjectPath session;
    // Empty in a "plain" session; readSecret refuses a secret that arrives with parameters.
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

// The order of the fields is the wire format: object path, two byte arrays and a string make
// (oayays), the signature readSecret demands of the GetSecret reply. operator>> has to keep the
// same order.
QDBusArgument &operator<<(QDBusArgument &arg, const Secret &secret)
{
    arg.beginStructure();
    arg << secret.session << secret.parameters << secret.value << secret.contentType;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, Secret &secret)
{
    arg.beginStructure();
    arg >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    arg.endStructure();
    return arg;
}

using Attributes = QMap<QString, QString>;

// Receives a prompt's Completed signal, or the service leaving the bus.
class PromptWaiter : public QObject {
    Q_OBJECT
public:
    // Set by whichever of the three slots runs first. The later ones return at once, so a single
    // outcome is recorded and the latch fires once.
    bool done = false;
    bool dismissed = false;
    bool gone = false;
    // Filled by completed() alone; it stays default when the service left or the time ran out.
    QDBusVariant result;
    AsyncLatch latch;

    bool listen(QDBusConnection bus, const QString &prompt)
    {
        // Bus and path are kept so that the destructor can take down exactly the connection made
        // here.
        m_bus = bus;
        m_prompt = prompt;
        return bus.connect(service(), prompt, interface(), QStringLiteral("Completed"), this,
                           SLOT(completed(bool, QDBusVariant)));
    }

    ~PromptWaiter() override
    {
        // The path stays empty until listen() ran, and then there is no connection to undo.
        if (!m_prompt.isEmpty())
            m_bus.disconnect(service(), m_prompt, interface(), QStringLiteral("Completed"), this,
                             SLOT(completed(bool, QDBusVariant)));
    }

    static QString service() { return QStringLiteral("org.freedesktop.secrets"); }
    static QString interface() { return QStringLiteral("org.freedesktop.Secret.Prompt"); }

public slots:
    // listen() and the destructor name this slot as text in SLOT(), so a change to its name or
    // parameters shows up as a failed connect at run time, not as a compile error.
    void completed(bool wasDismissed, const QDBusVariant &value)
    {
        if (done)
            return;
        done = true;
        dismissed = wasDismissed;
        result = value;
        latch.fire();
    }

    void serviceGone()
    {
        if (done)
            return;
        done = true;
        gone = true;
        latch.fire();
    }

    void timeUp()
    {
        if (done)
            return;
        done = true;
        timedOut = true;
        latch.fire();
    }

public:
    bool timedOut = false;

private:
    // QDBusConnection has no default constructor, so the member needs a name here until listen()
    // assigns the bus in use.
    QDBusConnection m_bus{QString()};
    QString m_prompt;
};

} // namespace corvane::secret_service

// Must stand at global scope, which is why the namespace closes above and opens again below. It
// lets a Secret travel in a QVariant.
Q_DECLARE_METATYPE(corvane::secret_service::Secret)

namespace corvane {

namespace {

using secret_service::Attributes;
using secret_service::Secret;

const QString kService = secret_service::PromptWaiter::service();
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
// The trailing slash counts: without it checkedPath would also accept the service's own path and
// siblings such as "/org/freedesktop/secretsfoo".
const QString kPathPrefix = QStringLiteral("/org/freedesktop/secrets/");
const QString kLoginCollection = QStringLiteral("/org/freedesktop/secrets/collection/login");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kCollectionInterface = QStringLiteral("org.freedesktop.Secret.Collection");
const QString kItemInterface = QStringLiteral("org.freedesktop.Secret.Item");
const QString kSessionInterface = QStringLiteral("org.freedesktop.Secret.Session");
const QString kPromptInterface = secret_service::PromptWaiter::interface();
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// The bus and how long a prompt may wait for the user.
struct Ring {
    QDBusConnection bus;
    std::chrono::milliseconds promptLimit;
};

// Rounds up and never shows 0: 1500 ms gives (1500 + 999) / 1000 = 2, and 0 ms gives 1.
QString seconds(std::chrono::milliseconds limit)
{
    return QString::number(std::max<qint64>(1, (limit.count() + 999) / 1000));
}

// Long enough for the bus to start gnome-keyring on demand (about a second),
// short enough that a hung keyring fails the start instead of stalling it.
// A bus with no Secret Service at all answers at once.
constexpr int kCallTimeoutMs = 5000;

// Has to run before a Secret or an Attributes map is marshalled, since QtDBus cannot stream a
// custom type it has not been told of. The static initialiser makes repeated calls cheap, so each
// entry point simply calls it.
void registerTypes()
{
    static const bool registered = [] {
        qDBusRegisterMetaType<Secret>();
        qDBusRegisterMetaType<Attributes>();
        return true;
    }();
    Q_UNUSED(registered);
}

// Being noreturn, it can end a branch that gives no value, such as the default case in
// readWalletSecret.
[[noreturn]] void fail(const QString &reason)
{
    throw PlainFailure(reason);
}

// Turns the error names a user can act on into plain sentences. Any other error keeps its D-Bus
// name and message, so that the cause is not lost.
QString describeError(const QDBusMessage &reply)
{
    const QString name = reply.errorName();
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
        || name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return QStringLiteral("no Secret Service (org.freedesktop.secrets) on the session bus; is a keyring such as gnome-keyring installed?");
    if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply")
        || name == QLatin1String("org.freedesktop.DBus.Error.Timeout"))
        return QStringLiteral("the Secret Service did not answer");
    if (name == QLatin1String("org.freedesktop.DBus.Error.Disconnected"))
        return QStringLiteral("not connected to the D-Bus session bus");
    if (name == QLatin1String("org.freedesktop.Secret.Error.IsLocked"))
        return QStringLiteral("the keyring is locked");
    return QStringLiteral("%1: %2").arg(name, reply.errorMessage());
}

QDBusMessage methodCall(const QString &path, const QString &interface, const QString &method,
                        const QVariantList &arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(kService, path, interface, method);
    message.setArguments(arguments);
    return message;
}

// One call, awaited without blocking the event loop; an error reply raises.
// The reply must carry exactly the D-Bus signature `signature`.
QCoro::Task<QDBusMessage> call(QDBusConnection bus, QDBusMessage message, QString signature)
{
    // When the limit passes, QtDBus delivers a NoReply error as the reply, so a timeout takes the
    // same path as an error sent by the service.
    QDBusPendingCall pending = bus.asyncCall(message, kCallTimeoutMs);
    QDBusPendingCallWatcher watcher(pending);
    if (!watcher.isFinished())
        co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished);
    const QDBusMessage reply = pending.reply();
    if (reply.type() == QDBusMessage::ErrorMessage)
        fail(describeError(reply));
    // Because the whole signature is compared, callers may use arguments().at(n) without checking
    // count or types. "aoo", for example, promises a list of paths at 0 and one path at 1; an
    // empty signature means a reply without arguments.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != signature)
        fail(QStringLiteral("unexpected reply to %1 from the Secret Service (signature \"%2\", expected \"%3\")")
                 .arg(message.member(), reply.signature(), signature));
    co_return reply;
}

// Object paths the service hands out live below its own path; "/" means none
// where `noneAllowed`.
QDBusObjectPath checkedPath(const QVariant &value, const char *what, bool noneAllowed = false)
{
    // A variant of another type yields an empty path, which then fails the prefix test below.
    const QString path = value.value<QDBusObjectPath>().path();
    // A caller that allows "none" gets "/" back unchanged and must compare with it before using
    // the path.
    if (noneAllowed && path == QLatin1String("/"))
        return QDBusObjectPath(path);
    if (!path.startsWith(kPathPrefix))
        fail(QStringLiteral("the Secret Service gave an invalid %1 path \"%2\"").arg(QLatin1String(what), path));
    return QDBusObjectPath(path);
}

QList<QDBusObjectPath> checkedPaths(const QVariant &value, const char *what)
{
    // QtDBus may deliver an array of object paths still packed in a QDBusArgument; qdbus_cast
    // unpacks it where a plain value() would not.
    QList<QDBusObjectPath> paths = qdbus_cast<QList<QDBusObjectPath>>(value);
    // One bad path rejects the whole list, so callers never work on part of an answer.
    for (const QDBusObjectPath &path : paths)
        checkedPath(QVariant::fromValue(path), what);
    return paths;
}

void checkConnected(const QDBusConnection &bus)
{
    if (!bus.isConnected())
        fail(QStringLiteral("not connected to the D-Bus session bus"));
}

// Both the search and the creation of items build on these three attributes. Changing one would
// leave the items already stored out of reach of reads and removals.
Attributes itemAttributes(const QString &service, const QString &key)
{
    return {{QStringLiteral("user"), key}, {QStringLiteral("server"), service},
            {QStringLiteral("type"), QStringLiteral("plaintext")}};
}

// Shows a prompt (unlock, create, delete) and waits for the user's answer.
// Gives the prompt's result; a dismissed prompt raises `dismissedReason`.
QCoro::Task<QDBusVariant> runPrompt(Ring ring, QDBusObjectPath prompt, QString dismissedReason)
{
    // Refers to this coroutine's own copy of the ring, so it stays valid across each co_await.
    // With a Ring taken by reference that would depend on the caller's lifetime.
    const QDBusConnection &bus = ring.bus;
    secret_service::PromptWaiter waiter;
    // Subscribes before Prompt is called: a quick answer may be signalled before the reply to that
    // call has been handled, and would be missed otherwise.
    if (!waiter.listen(bus, prompt.path()))
        fail(QStringLiteral("cannot listen to the keyring prompt"));
    // If the keyring exits with its dialog open, no Completed signal will come. This ends the wait
    // then, instead of leaving it to the timer.
    QDBusServiceWatcher watcher(kService, bus, QDBusServiceWatcher::WatchForUnregistration);
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceUnregistered, &waiter,
                     &secret_service::PromptWaiter::serviceGone);
    // No window to attach the prompt to: "".
    const QDBusMessage request = methodCall(prompt.path(), kPromptInterface, QStringLiteral("Prompt"), {QString()});
    co_await call(bus, request, QString());
    // A prompt nobody answers (no one at the screen, a dialog hidden behind
    // others) must not hold the caller for good.
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &waiter, &secret_service::PromptWaiter::timeUp);
    // Started once the service has accepted the Prompt call, so the time that call took is not
    // charged to the user.
    limit.start(ring.promptLimit);
    // The answer can have come in while call() was suspended; the outcome is then already recorded
    // and there is nothing to wait for.
    if (!waiter.done)
        co_await waiter.latch.wait();
    if (waiter.timedOut) {
        // Asks the service to take the unanswered dialog down. The reply is not awaited, since the
        // operation fails either way.
        bus.send(methodCall(prompt.path(), kPromptInterface, QStringLiteral("Dismiss")));
        fail(QStringLiteral("the keyring's prompt got no answer within %1 s").arg(seconds(ring.promptLimit)));
    }
    if (waiter.gone)
        fail(QStringLiteral("the Secret Service left the bus while its prompt was open"));
    if (waiter.dismissed)
        fail(dismissedReason);
    co_return waiter.result;
}

// Returns normally when the service needed no prompt or the user did not dismiss it; a dismissed,
// unanswered or orphaned prompt raises.
QCoro::Task<> unlock(Ring ring, QList<QDBusObjectPath> objects)
{
    const QDBusConnection &bus = ring.bus;
    // An empty list costs no bus call. deleteItems relies on this when none of its items is
    // locked.
    if (objects.isEmpty())
        co_return;
    const QDBusMessage request = methodCall(kServicePath, kServiceInterface, QStringLiteral("Unlock"), {QVariant::fromValue(objects)});
    const QDBusMessage reply = co_await call(bus, request, QStringLiteral("aoo"));
    // The objects unlocked without a prompt are checked for their form only; the second value
    // decides whether the user has to be asked.
    checkedPaths(reply.arguments().at(0), "object");
    const QDBusObjectPath prompt = checkedPath(reply.arguments().at(1), "prompt", true);
    if (prompt.path() != QLatin1String("/"))
        co_await runPrompt(ring, prompt, QStringLiteral("the keyring stayed locked"));
}

struct Found {
    QList<QDBusObjectPath> unlocked;
    QList<QDBusObjectPath> locked;
    QList<QDBusObjectPath> all() const { return unlocked + locked; }
};

QCoro::Task<Found> search(QDBusConnection bus, Attributes attributes)
{
    const QDBusMessage request = methodCall(kServicePath, kServiceInterface, QStringLiteral("SearchItems"), {QVariant::fromValue(attributes)});
    const QDBusMessage reply = co_await call(bus, request, QStringLiteral("aoao"));
    // The reply lists unlocked items first and locked ones second, the same order as the members
    // of Found.
    co_return Found{checkedPaths(reply.arguments().at(0), "item"), checkedPaths(reply.arguments().at(1), "item")};
}

// A transfer session, closed when this goes.
class Session {
public:
    Session(QDBusConnection bus, QDBusObjectPath path) : m_bus(std::move(bus)), m_path(std::move(path)) {}
    // Not copyable, because each copy would send its own Close for the same session.
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    // A destructor cannot co_await, so Close is sent without waiting for a reply. It also goes out
    // when an exception unwinds the coroutine that holds the session.
    ~Session() { m_bus.send(methodCall(m_path.path(), kSessionInterface, QStringLiteral("Close"))); }
    const QDBusObjectPath &path() const { return m_path; }

private:
    QDBusConnection m_bus;
    QDBusObjectPath m_path;
};

QCoro::Task<QDBusObjectPath> openSession(QDBusConnection bus)
{
    // "plain", no key exchange: the secret travels only over the user's own
    // session bus to the keyring daemon, as with libsecret when no key
    // exchange is negotiated, and no crypto library is loaded for it.
    const QDBusMessage request = methodCall(kServicePath, kServiceInterface, QStringLiteral("OpenSession"),
                   {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
    // The reply is a variant for the key exchange, unused with "plain", followed by the session
    // path; hence index 1.
    const QDBusMessage reply = co_await call(bus, request, QStringLiteral("vo"));
    co_return checkedPath(reply.arguments().at(1), "session");
}

QCoro::Task<bool> isLocked(QDBusConnection bus, QDBusObjectPath collection)
{
    const QDBusMessage request = methodCall(collection.path(), kPropertiesInterface, QStringLiteral("Get"),
                   {kCollectionInterface, QStringLiteral("Locked")});
    const QDBusMessage reply = co_await call(bus, request, QStringLiteral("v"));
    const QVariant locked = reply.arguments().at(0).value<QDBusVariant>().variant();
    // The type is checked because toBool() converts silently: a string "no", for instance, would
    // count as true.
    if (locked.metaType().id() != QMetaType::Bool)
        fail(QStringLiteral("the Secret Service gave a collection's Locked property as %1")
                 .arg(QLatin1String(locked.metaType().name())));
    co_return locked.toBool();
}

// The collection new items go to: the "default" alias, else the login
// keyring, unlocked.
QCoro::Task<QDBusObjectPath> writableCollection(Ring ring)
{
    const QDBusConnection &bus = ring.bus;
    const QDBusMessage request = methodCall(kServicePath, kServiceInterface, QStringLiteral("ReadAlias"), {QStringLiteral("default")});
    const QDBusMessage reply = co_await call(bus, request, QStringLiteral("o"));
    // "/" here means that no collection carries the alias.
    QDBusObjectPath collection = checkedPath(reply.arguments().at(0), "collection", true);
    const bool fallback = collection.path() == QLatin1String("/");
    if (fallback)
        collection = QDBusObjectPath(kLoginCollection);
    bool locked = false;
    try {
        locked = co_await isLocked(bus, collection);
    } catch (const PlainFailure &) {
        // The login path was assumed, not given by the service, so a failed look at it is reported
        // as having no default collection. For a collection the service named itself, the original
        // reason is passed on.
        if (fallback)
            fail(QStringLiteral("the keyring has no default collection"));
        throw;
    }
    if (locked) {
        QList<QDBusObjectPath> objects;
        objects.append(collection);
        co_await unlock(ring, objects);
    }
    co_return collection;
}

QCoro::Task<> deleteItem(Ring ring, QDBusObjectPath item)
{
    const QDBusConnection &bus = ring.bus;
    const QDBusMessage request = methodCall(item.path(), kItemInterface, QStringLiteral("Delete"));
    const QDBusMessage reply =
        co_await call(bus, request, QStringLiteral("o"));
    // "/" means the item is already deleted; any other path is a prompt that has to be completed
    // first.
    const QDBusObjectPath prompt = checkedPath(reply.arguments().at(0), "prompt", true);
    if (prompt.path() != QLatin1String("/"))
        co_await runPrompt(ring, prompt, QStringLiteral("the keyring prompt was dismissed"));
}

// Deletes every item of `found` but `keep`.
QCoro::Task<> deleteItems(Ring ring, Found found, QDBusObjectPath keep = {})
{
    // Taken out before the unlock, so that the user is not asked to unlock an item that will stay.
    // The default `keep` is an empty path, which equals no found item, since checkedPaths lets
    // only paths below the service's own through.
    found.locked.removeAll(keep);
    // All locked items go into one Unlock call, which gives back at most one prompt for the lot.
    co_await unlock(ring, found.locked);
    // With unlocked {A, B}, locked {C} and keep A, C is unlocked above, and then B and C are
    // deleted here. The first deletion that fails ends the loop and leaves the rest.
    for (const QDBusObjectPath &item : found.all()) {
        if (item != keep)
            co_await deleteItem(ring, item);
    }
}

QCoro::Task<std::optional<QString>> readSecret(Ring ring, QString service, QString key)
{
    const QDBusConnection &bus = ring.bus;
    checkConnected(bus);
    registerTypes();
    const Found found = co_await search(bus, itemAttributes(service, key));
    // No item at all is a normal answer, kept apart from a failure: the caller gets nullopt.
    if (found.unlocked.isEmpty() && found.locked.isEmpty())
        co_return std::nullopt;
    // An unlocked copy wins even if locked ones exist too, so that a read prompts only when it has
    // no other choice.
    const QDBusObjectPath item = found.unlocked.isEmpty() ? found.locked.first() : found.unlocked.first();
    if (found.unlocked.isEmpty()) {
        QList<QDBusObjectPath> objects;
        objects.append(item);
        co_await unlock(ring, objects);
    }
    // Opened after any unlock prompt, so no session stands open while the user decides. It must
    // live until GetSecret has answered, because that call names it.
    const Session session(bus, co_await openSession(bus));
    const QDBusMessage request = methodCall(item.path(), kItemInterface, QStringLiteral("GetSecret"), {QVariant::fromValue(session.path())});
    const QDBusMessage reply = co_await call(bus, request, QStringLiteral("(oayays)"));
    const auto secret = qdbus_cast<Secret>(reply.arguments().at(0));
    if (!secret.parameters.isEmpty())
        fail(QStringLiteral("the Secret Service sent the secret encrypted over a plain session"));
    // Stateless makes a sequence cut off at the end count as an error instead of being held for a
    // next call. ConvertInitialBom keeps a leading byte order mark as a character, so the text
    // comes back as it was written.
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // decode() gives a lazy object, and storing it in a QString is what runs the conversion.
    // hasError() tells something only after that, so the type here must not become auto.
    QString text = decode(secret.value);
    if (decode.hasError())
        fail(QStringLiteral("the stored secret is not UTF-8 text"));
    co_return text;
}

// The new item is created first and older copies go last, so a failure before the deletions leaves
// those copies as they were. A failure during them is raised although the new secret is already
// stored.
QCoro::Task<> writeSecret(Ring ring, QString service, QString key, QString value)
{
    const QDBusConnection &bus = ring.bus;
    checkConnected(bus);
    registerTypes();
    const QDBusObjectPath collection = co_await writableCollection(ring);
    const Session session(bus, co_await openSession(bus));
    Attributes attributes = itemAttributes(service, key);
    // Added on creation only. Searches go by the three basic attributes and match items that carry
    // more, so entries with and without a schema are both found.
    attributes.insert(QStringLiteral("xdg:schema"), QStringLiteral("org.qt.keychain"));
    const QVariantMap properties{
        {QStringLiteral("org.freedesktop.Secret.Item.Label"), QStringLiteral("%1: %2").arg(service, key)},
        {QStringLiteral("org.freedesktop.Secret.Item.Attributes"), QVariant::fromValue(attributes)}};
    const Secret secret{session.path(), {}, value.toUtf8(), QStringLiteral("text/plain")};
    // The final true asks the service to replace an item with the same attributes instead of
    // adding a second one.
    const QDBusMessage request = methodCall(collection.path(), kCollectionInterface, QStringLiteral("CreateItem"),
                   {properties, QVariant::fromValue(secret), true});
    const QDBusMessage reply = co_await call(bus, request, QStringLiteral("oo"));
    // The service gives either the item at once or "/" with a prompt to complete, so both paths
    // may be "none" at this point.
    QDBusObjectPath item = checkedPath(reply.arguments().at(0), "item", true);
    const QDBusObjectPath prompt = checkedPath(reply.arguments().at(1), "prompt", true);
    if (prompt.path() != QLatin1String("/")) {
        const QDBusVariant result =
            co_await runPrompt(ring, prompt, QStringLiteral("the keyring prompt was dismissed"));
        // After a prompt the new item's path arrives as the prompt's result. "/" is not accepted
        // any more, since the item must exist by now.
        item = checkedPath(result.variant(), "item");
    } else if (item.path() == QLatin1String("/")) {
        fail(QStringLiteral("the Secret Service created no item"));
    }
    // An older copy elsewhere (another collection, other attributes such as
    // no schema) would otherwise still be found by a read.
    co_await deleteItems(ring, co_await search(bus, itemAttributes(service, key)), item);
}

QCoro::Task<> removeSecret(Ring ring, QString service, QString key)
{
    const QDBusConnection &bus = ring.bus;
    checkConnected(bus);
    registerTypes();
    // With nothing found this does nothing and succeeds, so removing a missing key is not an
    // error.
    co_await deleteItems(ring, co_await search(bus, itemAttributes(service, key)));
}

// ---- KWallet's own interface ----------------------------------------------------------------------------
//
// On KDE Plasma the keyring is KWallet. Earlier versions (QtKeychain) kept
// their entries there through kwalletd's own interface: folder = service,
// key = key, application = service, text as a "password" entry. kwalletd's
// Secret Service interface does not show those entries, so on KDE the store
// speaks this interface and finds them.

const QString kBusService = QStringLiteral("org.freedesktop.DBus");
const QString kBusPath = QStringLiteral("/org/freedesktop/DBus");
const QString kKWalletInterface = QStringLiteral("org.kde.KWallet");

struct KWalletd {
    QString name; // its bus name
    QString path;
};

const KWalletd kKWalletd5{QStringLiteral("org.kde.kwalletd5"), QStringLiteral("/modules/kwalletd5")};
const KWalletd kKWalletd6{QStringLiteral("org.kde.kwalletd6"), QStringLiteral("/modules/kwalletd6")};

QString describeKWalletError(const QDBusMessage &reply)
{
    const QString name = reply.errorName();
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
        || name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return QStringLiteral("KWallet (kwalletd) left the session bus");
    // openWallet compares with the text returned here to recognise a timeout, so the two strings
    // have to change together.
    if (name == QLatin1String("org.freedesktop.DBus.Error.NoReply")
        || name == QLatin1String("org.freedesktop.DBus.Error.Timeout"))
        return QStringLiteral("KWallet did not answer");
    return QStringLiteral("%1: %2").arg(name, reply.errorMessage());
}

// One call to any service, awaited; an error reply raises (`describe` gives
// its text), and so does a reply of another signature.
QCoro::Task<QDBusMessage> callOther(QDBusConnection bus, QDBusMessage message, QString signature, int timeoutMs,
                                    QString (*describe)(const QDBusMessage &))
{
    // Works like call(), but the caller sets the time limit and the wording of errors: opening a
    // wallet waits for a person, and the bus daemon and kwalletd fail in other ways than the
    // Secret Service.
    QDBusPendingCall pending = bus.asyncCall(message, timeoutMs);
    QDBusPendingCallWatcher watcher(pending);
    if (!watcher.isFinished())
        co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished);
    const QDBusMessage reply = pending.reply();
    if (reply.type() == QDBusMessage::ErrorMessage)
        fail(describe(reply));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != signature)
        fail(QStringLiteral("unexpected reply to %1 from %2 (signature \"%3\", expected \"%4\")")
                 .arg(message.member(), message.service(), reply.signature(), signature));
    co_return reply;
}

QString describeBusError(const QDBusMessage &reply)
{
    if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Disconnected"))
        return QStringLiteral("not connected to the D-Bus session bus");
    return QStringLiteral("%1: %2").arg(reply.errorName(), reply.errorMessage());
}

// The unique name that owns `name` now, or empty.
QCoro::Task<QString> ownerOf(QDBusConnection bus, QString name)
{
    // Asking for the mere existence first makes an absent name a plain "no" instead of an error
    // reply. A failure of this first call is raised.
    QDBusMessage request = QDBusMessage::createMethodCall(kBusService, kBusPath, kBusService, QStringLiteral("NameHasOwner"));
    request.setArguments({name});
    const QDBusMessage has = co_await callOther(bus, request, QStringLiteral("b"), kCallTimeoutMs, describeBusError);
    if (!has.arguments().at(0).toBool())
        co_return QString();
    request = QDBusMessage::createMethodCall(kBusService, kBusPath, kBusService, QStringLiteral("GetNameOwner"));
    request.setArguments({name});
    try {
        const QDBusMessage owner = co_await callOther(bus, request, QStringLiteral("s"), kCallTimeoutMs, describeBusError);
        co_return owner.arguments().at(0).toString();
    } catch (const PlainFailure &) {
        // Any failure of the second call counts as no owner, a timeout included.
        co_return QString(); // gone in between
    }
}

QCoro::Task<QStringList> activatableNames(QDBusConnection bus)
{
    const QDBusMessage request =
        QDBusMessage::createMethodCall(kBusService, kBusPath, kBusService, QStringLiteral("ListActivatableNames"));
    const QDBusMessage reply = co_await callOther(bus, request, QStringLiteral("as"), kCallTimeoutMs, describeBusError);
    co_return reply.arguments().at(0).toStringList();
}

// kwalletd when it is the keyring to use, else nothing (the Secret Service).
// On a KDE desktop a running or startable kwalletd is; elsewhere only a
// running kwalletd that is the sole keyring (it may serve the Secret Service
// itself). A GNOME user with kwalletd installed keeps the Secret Service.
QCoro::Task<std::optional<KWalletd>> keyringKWallet(QDBusConnection bus, bool kdeDesktop)
{
    const QString secrets = co_await ownerOf(bus, kService);
    for (const KWalletd &daemon : {kKWalletd5, kKWalletd6}) {
        const QString owner = co_await ownerOf(bus, daemon.name);
        // Unique names show whether both services are one process. Outside KDE, kwalletd at :1.20
        // is used if the Secret Service is at :1.20 too or has no owner, but not if it is at
        // :1.30. On KDE a running kwalletd is enough. Version 5 is tried before 6.
        if (!owner.isEmpty() && (kdeDesktop || secrets.isEmpty() || secrets == owner))
            co_return daemon;
    }
    // Reached when no running kwalletd was chosen. On KDE, a Secret Service that is already
    // running then goes before starting a kwalletd.
    if (!kdeDesktop || !secrets.isEmpty())
        co_return std::nullopt;
    const QStringList startable = co_await activatableNames(bus);
    // Nothing is started here; the first call addressed to the chosen name makes the bus start the
    // daemon.
    for (const KWalletd &daemon : {kKWalletd5, kKWalletd6})
        if (startable.contains(daemon.name))
            co_return daemon;
    co_return std::nullopt;
}

struct WalletEntry {
    QDBusConnection bus;
    KWalletd daemon;
    // Given by kwalletd's open; stays -1 until then, and openWallet never returns an entry with a
    // negative one.
    int handle = -1;
    QString folder; // and the application name
    QString key;
};

// The arguments that name the entry: handle, folder, key, application.
QVariantList entryArguments(const WalletEntry &w)
{
    return {w.handle, w.folder, w.key, w.folder};
}

// Takes the entry by reference, so it has to outlive the awaited call. The callers keep it as a
// local in their own coroutine frame.
QCoro::Task<QDBusMessage> walletCall(const WalletEntry &w, QString method, QVariantList arguments, QString signature,
                                     int timeoutMs = kCallTimeoutMs)
{
    QDBusMessage request = QDBusMessage::createMethodCall(w.daemon.name, w.daemon.path, kKWalletInterface, method);
    request.setArguments(arguments);
    co_return co_await callOther(w.bus, request, signature, timeoutMs, describeKWalletError);
}

// Opens the user's wallet. kwalletd answers once it is open, which may take
// the user's password first: that wait has the prompt's limit.
QCoro::Task<WalletEntry> openWallet(Ring ring, KWalletd daemon, QString folder, QString key)
{
    // An entry without a handle is enough for the next two calls, which use only its bus and
    // daemon.
    WalletEntry w{ring.bus, daemon, -1, folder, key};
    const QDBusMessage name = co_await walletCall(w, QStringLiteral("networkWallet"), QVariantList(), QStringLiteral("s"));
    const QString wallet = name.arguments().at(0).toString();
    // No window to attach a dialog to: 0; the application is the folder's owner.
    const QVariantList openArguments{wallet, qlonglong(0), folder};
    QDBusMessage opened;
    try {
        // The D-Bus timeout is an int of milliseconds, so a longer limit is capped: 30 days are
        // 2,592,000,000 ms, above INT_MAX at 2,147,483,647.
        opened = co_await walletCall(w, QStringLiteral("open"), openArguments, QStringLiteral("i"),
                                     int(std::min<qint64>(ring.promptLimit.count(), INT_MAX)));
    } catch (const PlainFailure &failure) {
        // For this one call a missing answer means that the user did not react, so the general
        // text gives way to one that names the prompt and its limit.
        if (failure.message() == QLatin1String("KWallet did not answer"))
            fail(QStringLiteral("the wallet's unlock prompt got no answer within %1 s").arg(seconds(ring.promptLimit)));
        throw;
    }
    w.handle = opened.arguments().at(0).toInt();
    // kwalletd reports a refused or cancelled opening as a negative handle in a normal reply, not
    // as a D-Bus error.
    if (w.handle < 0)
        fail(QStringLiteral("the wallet stayed closed"));
    co_return w;
}

QCoro::Task<bool> walletHasEntry(const WalletEntry &w)
{
    const QDBusMessage reply =
        co_await walletCall(w, QStringLiteral("hasEntry"), entryArguments(w), QStringLiteral("b"));
    co_return reply.arguments().at(0).toBool();
}

QCoro::Task<std::optional<QString>> readWalletSecret(Ring ring, KWalletd daemon, QString service, QString key)
{
    const WalletEntry w = co_await openWallet(ring, daemon, service, key);
    // Asked before the type, so that a missing entry becomes nullopt and is not mistaken for one
    // of an unreadable form.
    if (!co_await walletHasEntry(w))
        co_return std::nullopt;
    const QDBusMessage type =
        co_await walletCall(w, QStringLiteral("entryType"), entryArguments(w), QStringLiteral("i"));
    // The numbers are those of KWallet's EntryType. Its others, such as 0 for unknown and 3 for a
    // map, end in the default case.
    enum { Password = 1, Stream = 2 };
    switch (type.arguments().at(0).toInt()) {
    case Password: {
        const QDBusMessage reply = co_await walletCall(w, QStringLiteral("readPassword"),
                                                       entryArguments(w), QStringLiteral("s"));
        co_return reply.arguments().at(0).toString();
    }
    case Stream: { // written as bytes: UTF-8 text
        const QDBusMessage reply = co_await walletCall(w, QStringLiteral("readEntry"),
                                                       entryArguments(w), QStringLiteral("ay"));
        QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // As in readSecret, the conversion happens on this assignment, and hasError() must come
        // after it.
        QString text = decode(reply.arguments().at(0).toByteArray());
        if (decode.hasError())
            fail(QStringLiteral("the stored secret is not UTF-8 text"));
        co_return text;
    }
    default:
        fail(QStringLiteral("the wallet holds the entry in another form than text"));
    }
}

QCoro::Task<> writeWalletSecret(Ring ring, KWalletd daemon, QString service, QString key, QString value)
{
    const WalletEntry w = co_await openWallet(ring, daemon, service, key);
    // Not built by entryArguments, because writePassword wants the value between the key and the
    // application name.
    const QVariantList arguments{w.handle, w.folder, w.key, value, w.folder};
    const QDBusMessage reply = co_await walletCall(w, QStringLiteral("writePassword"), arguments, QStringLiteral("i"));
    // kwalletd signals a refusal by a nonzero number in an ordinary reply, so callOther alone
    // would let it pass as success.
    if (reply.arguments().at(0).toInt() != 0)
        fail(QStringLiteral("the wallet refused the entry"));
}

QCoro::Task<> removeWalletSecret(Ring ring, KWalletd daemon, QString service, QString key)
{
    const WalletEntry w = co_await openWallet(ring, daemon, service, key);
    // A missing entry counts as removed, the same result removeSecret gives on the other backend.
    if (!co_await walletHasEntry(w))
        co_return;
    const QDBusMessage reply =
        co_await walletCall(w, QStringLiteral("removeEntry"), entryArguments(w), QStringLiteral("i"));
    if (reply.arguments().at(0).toInt() != 0)
        fail(QStringLiteral("the wallet did not remove the entry"));
}

bool onKdeDesktop()
{
    // The variable is a colon-separated list, and whole elements are compared without regard to
    // case: "KDE" and "foo:kde" match, "KDE-foo" does not. Unset, it gives one empty element and
    // so false.
    const QStringList desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'));
    return desktops.contains(QStringLiteral("KDE"), Qt::CaseInsensitive);
}

// Gives, for example, "secure store read failed: the keyring is locked".
QString failedText(const char *op, const PlainFailure &failure)
{
    return QStringLiteral("secure store %1 failed: %2").arg(QLatin1String(op), failure.message());
}

} // namespace

// The keys removeAll deletes on a real keyring. A key stored under a name not listed here survives
// removeAll, so a new one has to be added.
const QStringList &KeychainSecureStore::knownKeys()
{
    static const QStringList keys{QStringLiteral("auth_token"), QStringLiteral("profile_cache"),
                                  QStringLiteral("vpn_cfg_cached_config_normal")};
    return keys;
}

KeychainSecureStore::KeychainSecureStore(QString service)
    : KeychainSecureStore(std::move(service), QDBusConnection::sessionBus())
{
}

// The desktop is determined once, at construction, while the choice of keyring that uses it is
// made again for each operation.
KeychainSecureStore::KeychainSecureStore(QString service, QDBusConnection bus)
    : m_service(std::move(service)), m_bus(std::move(bus)), m_kdeDesktop(onKdeDesktop())
{
}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key, SecureOptions)
{
    try {
        checkConnected(m_bus);
        registerTypes();
        // The prompt limit is copied at this point, so a change made while the operation runs does
        // not affect it.
        const Ring ring{m_bus, m_promptLimit};
        if (const std::optional<KWalletd> wallet = co_await keyringKWallet(m_bus, m_kdeDesktop))
            co_return co_await readWalletSecret(ring, *wallet, m_service, key);
        co_return co_await readSecret(ring, m_service, key);
    } catch (const PlainFailure &failure) {
        // Only PlainFailure gets the prefix; other exceptions leave the method unchanged.
        throw PlainFailure(failedText("read", failure));
    }
}

QCoro::Task<> KeychainSecureStore::write(QString key, QString value, SecureOptions)
{
    try {
        checkConnected(m_bus);
        registerTypes();
        const Ring ring{m_bus, m_promptLimit};
        if (const std::optional<KWalletd> wallet = co_await keyringKWallet(m_bus, m_kdeDesktop))
            co_await writeWalletSecret(ring, *wallet, m_service, key, value);
        else
            co_await writeSecret(ring, m_service, key, value);
    } catch (const PlainFailure &failure) {
        throw PlainFailure(failedText("write", failure));
    }
}

QCoro::Task<> KeychainSecureStore::remove(QString key, SecureOptions)
{
    try {
        checkConnected(m_bus);
        registerTypes();
        const Ring ring{m_bus, m_promptLimit};
        if (const std::optional<KWalletd> wallet = co_await keyringKWallet(m_bus, m_kdeDesktop))
            co_await removeWalletSecret(ring, *wallet, m_service, key);
        else
            co_await removeSecret(ring, m_service, key);
    } catch (const PlainFailure &failure) {
        throw PlainFailure(failedText("delete", failure));
    }
}

// Goes on after a failure, so that one key that cannot be deleted does not keep the others in
// place. If the first and third of the three keys fail, the second is still removed and the first
// error is raised at the end.
QCoro::Task<> KeychainSecureStore::removeAll(SecureOptions options)
{
    std::exception_ptr first;
    for (const QString &key : knownKeys()) {
        try {
            co_await remove(key, options);
        } catch (...) {
            // Later errors are dropped in favour of the first.
            if (!first)
                first = std::current_exception();
        }
    }
    if (first)
        std::rethrow_exception(first);
}

// Runs ahead of the work in each MemorySecureStore operation. Since it throws before the caller
// touches `entries`, an injected failure leaves them unchanged.
QCoro::Task<> MemorySecureStore::enter(Op op, const QString &key)
{
    // Logged before the delay and the failure, so the log shows calls in the order they began,
    // including those that fail.
    log.append({op, key});
    if (const int ms = m_delays.value(op); ms > 0) {
        // Counts the operations that are waiting in their delay at the moment.
        ++m_pending;
        co_await delay(std::chrono::milliseconds(ms));
        --m_pending;
    }
    // Each failure uses up one count: with 2 set, the next two operations of this kind throw and
    // the third succeeds. The count is read after the delay, so a failing call takes as long as a
    // good one.
    if (m_failures.value(op) > 0) {
        m_failures[op] -= 1;
        throw PlainFailure(QStringLiteral("injected secure store failure"));
    }
}

QCoro::Task<std::optional<QString>> MemorySecureStore::read(QString key, SecureOptions)
{
    co_await enter(Op::Read, key);
    // Keeps a missing key (nullopt) apart from a stored empty text.
    if (!entries.contains(key))
        co_return std::nullopt;
    co_return entries.value(key);
}

QCoro::Task<> MemorySecureStore::write(QString key, QString value, SecureOptions)
{
    co_await enter(Op::Write, key);
    // Stored only after the delay, so a read that finishes in the meantime still sees the old
    // value.
    entries.insert(key, value);
}

QCoro::Task<> MemorySecureStore::remove(QString key, SecureOptions)
{
    co_await enter(Op::Remove, key);
    entries.remove(key);
}

QCoro::Task<> MemorySecureStore::removeAll(SecureOptions)
{
    // Logged as a single "*" entry. It does not go through remove(), so delays and failures set
    // for Op::Remove have no effect here, and it clears all entries, not just the known keys.
    co_await enter(Op::RemoveAll, QStringLiteral("*"));
    entries.clear();
}

} // namespace corvane

#include "secure_store.moc"
