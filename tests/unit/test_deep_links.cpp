// App links: which links turn into which action, how a link waits for the
// session and the window, and the hand-over from a later start over the
// private local socket.

#include "core/platform/app_links.h"
#include "core/services/deep_link_service.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace corvane;
using Kind = LinkAction::Kind;

// QTest::addColumn and QFETCH carry values through QVariant, which has to know the optional type.
// The macro specialises a Qt template, so it stands at global scope, outside the unnamed namespace
// below.
Q_DECLARE_METATYPE(std::optional<LinkAction>)

namespace {

// Handed to the service and to parse as the one https host whose links count. The table rows spell
// the host out again, so a change here has to be made there too.
const QString kStore = QStringLiteral("store.corvane.example");
// Contains lower-case letters on purpose: the upper-case row below builds its link with toUpper(),
// which would change nothing in a value made of digits alone.
const QString kUuid = QStringLiteral("0f1e2d3c-4b5a-4697-8a7b-6c5d4e3f2a10");

// Returns the optional rather than a bare LinkAction because QTest checks at run time that a
// streamed value has exactly the type of its column.
std::optional<LinkAction> act(Kind kind, const QString &token = {}) { return LinkAction{kind, token}; }
const std::optional<LinkAction> none;

// The rest of the client as the service sees it, recording what it is asked.
struct FakeClient {
    // The defaults describe a settled client: restore finished, nobody signed in, window present,
    // prompts accepted. A test changes just the flags it is about.
    bool loading = false;
    bool signedIn = false;
    bool mounted = true;
    bool telegram = true;
    bool loginResult = true;
    bool accept = true;
    // One list for all callbacks, so a comparison checks the order of the calls and the absence of
    // others as well as their text.
    QStringList calls;

    DeepLinkService::Deps deps()
    {
        // The callbacks capture this and read the flags when called, so a test can change the
        // client while the service runs. The client must therefore outlive the service.
        DeepLinkService::Deps d;
        d.isLoading = [this] { return loading; };
        d.isSignedIn = [this] { return signedIn; };
        // The coroutine awaits nothing, so the call is recorded and the result is ready before
        // control returns to the service. The result decides whether the service goes on to the
        // home screen.
        d.loginWithToken = [this](QString token) -> QCoro::Task<bool> {
            calls << QStringLiteral("login ") + token;
            co_return loginResult;
        };
        // The bare co_return is what makes this lambda a coroutine and so gives it a Task to
        // return.
        d.refreshProfile = [this]() -> QCoro::Task<> {
            calls << QStringLiteral("refresh");
            co_return;
        };
        d.hasTelegram = [this] { return telegram; };
        d.go = [this](const QString &location) { calls << QStringLiteral("go ") + location; };
        d.connectFromControlCenter = [this]() -> QCoro::Task<> {
            calls << QStringLiteral("connect");
            co_return;
        };
        // A null context means there is no window yet; the address of root stands for a window
        // that is there.
        d.context = [this]() -> QObject * { return mounted ? &root : nullptr; };
        d.showSuccess = [this](const QString &text) { calls << QStringLiteral("notice ") + text; };
        // Just the title is recorded. The other two strings of the prompt can change without
        // touching the expected lists.
        d.confirm = [this](QString title, QString, QString) -> QCoro::Task<bool> {
            calls << QStringLiteral("ask ") + title;
            co_return accept;
        };
        return d;
    }
    // A QObject member also makes the struct impossible to copy, so the this pointers held by the
    // callbacks cannot end up pointing at a discarded copy.
    QObject root;
};

// A socket file nobody listens on, as a crashed run leaves it.
bool leaveStaleSocket(const QString &path)
{
    // bind() creates the file and close() does not remove it. Without a listen() in between, a
    // later connect to it is refused, which is how a dead owner looks from outside. bind() also
    // fails if the path is taken, so the path must be free beforehand.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // qstrncpy cuts a path that does not fit into sun_path and still ends it with a zero. The
    // socket would then be bound under a shorter name, and the exists check on the full path would
    // return false.
    qstrncpy(addr.sun_path, QFile::encodeName(path).constData(), sizeof(addr.sun_path));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok && QFileInfo::exists(path);
}

// With polls one millisecond apart, even the tests that use up all the polls end well inside the
// three-second waits. Whatever else the struct holds keeps its default, including how often is
// polled.
DeepLinkTimings fastTimings()
{
    DeepLinkTimings t;
    t.poll = std::chrono::milliseconds(1);
    t.qrDelay = std::chrono::milliseconds(1);
    return t;
}

} // namespace

// The parse table calls a static function and needs no client. The other link tests put a
// FakeClient behind a real service, and the last two claim real sockets in temporary folders.
class DeepLinksTest : public QObject {
    Q_OBJECT

    // Feeds one link through a fresh service and waits until it is dealt with.
    QStringList run(FakeClient &client, const QString &link)
    {
        // Declared before the service so that it is destroyed after it: the service is given a
        // pointer to it.
        AppLinks links;
        DeepLinkService service(client.deps(), &links, kStore, fastTimings());
        service.init();
        // The spy has to exist before the link is delivered, since a link may be dealt with inside
        // deliver() itself.
        QSignalSpy handled(&service, &DeepLinkService::linkHandled);
        // Strict mode stops QUrl from repairing a malformed link, so the service gets it as
        // written.
        links.deliver(QUrl(link, QUrl::StrictMode));
        // wait() returns on the next emission, not on one already recorded. Without the isEmpty()
        // test, a link finished at once would cost the full three seconds.
        if (handled.isEmpty() && !handled.wait(3000))
            qWarning() << "link never finished";
        // Navigation queued "after the next frame".
        QCoreApplication::processEvents();
        // The second pass runs what was queued during the first, so a navigation posted from a
        // posted call is still recorded before the list is returned.
        QCoreApplication::processEvents();
        return client.calls;
    }

private slots:
    // The first group of rows must give an action, the second none. Most refused rows differ from
    // an accepted link in one respect, so a failure points at the rule that changed.
    void parseTable_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<std::optional<LinkAction>>("action");
        // One character over the limit and made of a permitted letter, so its length is the sole
        // ground for refusing it.
        const QString longToken(DeepLinkService::kMaxTokenLength + 1, QLatin1Char('a'));

        QTest::newRow("join") << "corvane://join?token=" + kUuid << act(Kind::Join, kUuid);
        // Eight characters are enough for a token here, while three are refused further down. The
        // table leaves open where between them the limit lies.
        QTest::newRow("join, trailing slash") << "corvane://join/?token=abcdef12" << act(Kind::Join, "abcdef12");
        // QUrl lower-cases scheme and host while parsing, but not the query, so the case of a
        // token is kept.
        QTest::newRow("scheme and host in upper case") << "CORVANE://JOIN?token=abcdef12" << act(Kind::Join, "abcdef12");
        QTest::newRow("qr-login") << "corvane://qr-login?token=0123456789abcdef" << act(Kind::QrLogin, "0123456789abcdef");
        QTest::newRow("auth, base64url token") << "corvane://auth?token=Ab_c-D.e~F0123" << act(Kind::TokenSignIn, "Ab_c-D.e~F0123");
        // The token is judged and returned decoded: %2D is a hyphen, so abc%2Ddef12 becomes
        // abc-def12.
        QTest::newRow("percent-encoded token") << "corvane://join?token=abc%2Ddef12" << act(Kind::Join, "abc-def12");
        QTest::newRow("bind-telegram-done") << "corvane://bind-telegram-done" << act(Kind::BindTelegramDone);
        QTest::newRow("cc-connect") << "corvane://cc-connect" << act(Kind::Connect);
        // The token sits one level deeper in a store link: the referrer value decodes to
        // "token=<uuid>", which is read as a query of its own.
        QTest::newRow("store referral") << "https://store.corvane.example/apps?id=x&referrer=token%3D" + kUuid
                                        << act(Kind::Join, kUuid);
        // %26 is an encoded ampersand. The outer query has to be split first, giving one referrer
        // value, "utm=mail&token=<uuid>", which is then split into two pairs.
        QTest::newRow("store referral among other values")
            << "https://store.corvane.example/?referrer=utm%3Dmail%26token%3D" + kUuid << act(Kind::Join, kUuid);
        // Parameters a link does not use are passed over; the token is checked as ever.
        QTest::newRow("join with utm parameters")
            << "corvane://join?utm_source=mail&token=abcdef12&utm_campaign=spring" << act(Kind::Join, "abcdef12");
        // The value of next is dropped. An action holds a kind and a token, so a link cannot name
        // the screen to open.
        QTest::newRow("qr-login with a parameter after the token")
            << "corvane://qr-login?token=0123456789abcdef&next=/settings" << act(Kind::QrLogin, "0123456789abcdef");
        QTest::newRow("auth with an empty extra parameter") << "corvane://auth?ref&token=Ab_c-D.e~F0123"
                                                              << act(Kind::TokenSignIn, "Ab_c-D.e~F0123");
        QTest::newRow("cc-connect with a parameter") << "corvane://cc-connect?utm_source=widget" << act(Kind::Connect);
        QTest::newRow("bind-telegram-done with a parameter") << "corvane://bind-telegram-done?from=bot"
                                                             << act(Kind::BindTelegramDone);

        QTest::newRow("wrong scheme") << "corvan://join?token=abcdef12" << none;
        QTest::newRow("http scheme") << "http://join?token=abcdef12" << none;
        QTest::newRow("unknown host") << "corvane://settings" << none;
        // Without the two slashes there is no host; "join" becomes the path, and the host is what
        // selects the action.
        QTest::newRow("no authority") << "corvane:join?token=abcdef12" << none;
        QTest::newRow("qr-login without token") << "corvane://qr-login" << none;
        QTest::newRow("empty token") << "corvane://join?token=" << none;
        QTest::newRow("token too short") << "corvane://join?token=abc" << none;
        // %2F decodes to a slash. Tokens are put into locations such as /join/<token>, where a
        // slash would start another path segment.
        QTest::newRow("token with a slash") << "corvane://join?token=abc%2Fdef12" << none;
        QTest::newRow("token with a space") << "corvane://join?token=abc%20def12" << none;
        // %C3%A9 is the UTF-8 form of one accented letter. The rest of the token would pass, so
        // the character set is what fails.
        QTest::newRow("token with non-ASCII") << "corvane://join?token=abcdef12%C3%A9" << none;
        QTest::newRow("token oversize") << "corvane://auth?token=" + longToken << none;
        // cc-connect ignores its parameters, so nothing but the length of the whole link can
        // refuse this one.
        QTest::newRow("link oversize") << "corvane://cc-connect?x=" + QString(AppLinks::kMaxLinkLength, 'a') << none;
        // Two different tokens make the link ambiguous; it is refused rather than settled by
        // taking the first or the last.
        QTest::newRow("second token") << "corvane://join?token=abcdef12&token=abcdef13" << none;
        QTest::newRow("utm parameters, no token") << "corvane://join?utm_source=mail" << none;
        QTest::newRow("utm parameters, bad token") << "corvane://join?utm_source=mail&token=abc%2Fdef12" << none;
        QTest::newRow("extra path") << "corvane://join/extra?token=abcdef12" << none;
        QTest::newRow("fragment") << "corvane://join?token=abcdef12#x" << none;
        QTest::newRow("user info") << "corvane://me@join?token=abcdef12" << none;
        QTest::newRow("port") << "corvane://join:80?token=abcdef12" << none;
        // Upper-case letters pass in an auth token, but a referral token in the form of a UUID has
        // to be in lower case.
        QTest::newRow("store referral in upper case") << "https://store.corvane.example/?referrer=token%3D" + kUuid.toUpper()
                                                       << none;
        // A token directly in the query of an https link does not count; it has to come inside
        // referrer.
        QTest::newRow("store without referrer") << "https://store.corvane.example/?token=" + kUuid << none;
        QTest::newRow("store referral, short token") << "https://store.corvane.example/?referrer=token%3Dabc" << none;
        QTest::newRow("other https host") << "https://evil.example/?referrer=token%3D" + kUuid << none;
        QTest::newRow("store over plain http") << "http://store.corvane.example/?referrer=token%3D" + kUuid << none;
        QTest::newRow("not a link") << "join" << none;
    }
    void parseTable()
    {
        QFETCH(QString, link);
        QFETCH(std::optional<LinkAction>, action);
        const std::optional<LinkAction> got = DeepLinkService::parse(QUrl(link, QUrl::StrictMode), kStore);
        // QCOMPARE leaves the function on a mismatch, so got is dereferenced below only when both
        // sides hold a value.
        QCOMPARE(got.has_value(), action.has_value());
        if (action) {
            QCOMPARE(int(got->kind), int(action->kind));
            QCOMPARE(got->token, action->token);
        }
    }

    void actions_data()
    {
        // The four flags go into the FakeClient fields of the same names, and calls is the
        // complete expected log. An empty list means the link must have no effect at all.
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("telegram");
        QTest::addColumn<bool>("loginResult");
        QTest::addColumn<bool>("accept");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QStringList>("calls");
        const QString notice = QStringLiteral("notice ") + DeepLinkService::kTelegramBoundText;

        QTest::newRow("join opens the joining screen") << false << false << true << true << "corvane://join?token=" + kUuid
                                                        << QStringList{"go /join/" + kUuid};
        const QString ask = QStringLiteral("ask ") + DeepLinkService::kQrPromptTitle;
        // The prompt comes before the navigation. The rows below show that a refusal ends there
        // and that a signed-out client is not even asked.
        QTest::newRow("qr-login asks, then opens the confirmation")
            << true << false << true << true << "corvane://qr-login?token=abcdef12"
            << QStringList{ask, "go /qr-confirm/abcdef12"};
        QTest::newRow("qr-login declined stays put") << true << false << true << false << "corvane://qr-login?token=abcdef12"
                                                      << QStringList{ask};
        QTest::newRow("qr-login signed out does nothing") << false << false << true << true
                                                           << "corvane://qr-login?token=abcdef12" << QStringList{};
        QTest::newRow("referral opens the joining screen")
            << false << false << true << true << "https://store.corvane.example/?referrer=token%3D" + kUuid
            << QStringList{"go /join/" + kUuid};
        const QString askAuth = QStringLiteral("ask ") + DeepLinkService::kAuthPromptTitle;
        // The order is the point: consent first, then the token is used, then home. If the login
        // returns false, as two rows below, the last step is left out.
        QTest::newRow("sign-in link asks, signs in, then home")
            << false << false << true << true << "corvane://auth?token=abcdef12345"
            << QStringList{askAuth, "login abcdef12345", "go /"};
        QTest::newRow("sign-in link declined does not sign in")
            << false << false << true << false << "corvane://auth?token=abcdef12345" << QStringList{askAuth};
        QTest::newRow("refused sign-in stays put") << false << false << false << true << "corvane://auth?token=abcdef12345"
                                                    << QStringList{askAuth, "login abcdef12345"};
        QTest::newRow("sign-in link never replaces a session") << true << false << true << true << "corvane://auth?token=abcdef12345"
                                                                << QStringList{};
        // The profile is refreshed first, since the binding was made outside the client. The
        // notice then depends on hasTelegram, as the next row shows with the flag off.
        QTest::newRow("binding done: settings and one notice") << true << true << true << true << "corvane://bind-telegram-done"
                                                                << QStringList{"refresh", "go /settings", notice};
        QTest::newRow("binding done without a binding: no notice")
            << true << false << true << true << "corvane://bind-telegram-done" << QStringList{"refresh", "go /settings"};
        QTest::newRow("binding done signed out does nothing") << false << true << true << true << "corvane://bind-telegram-done"
                                                               << QStringList{};
        QTest::newRow("one-tap connect") << true << false << true << true << "corvane://cc-connect" << QStringList{"connect"};
        QTest::newRow("one-tap connect signed out does nothing") << false << false << true << true << "corvane://cc-connect"
                                                                  << QStringList{};
        QTest::newRow("unknown link does nothing") << true << true << true << true << "corvane://wipe" << QStringList{};
    }
    void actions()
    {
        QFETCH(bool, signedIn);
        QFETCH(bool, telegram);
        QFETCH(bool, loginResult);
        QFETCH(bool, accept);
        QFETCH(QString, link);
        QFETCH(QStringList, calls);
        FakeClient client;
        client.signedIn = signedIn;
        client.telegram = telegram;
        client.loginResult = loginResult;
        client.accept = accept;
        // A mismatch in the text, the number or the order of the calls fails the row.
        QCOMPARE(run(client, link), calls);
    }

    // A link that arrives during the session restore acts once it ends.
    void waitsForTheSession()
    {
        FakeClient client;
        client.loading = true;
        AppLinks links;
        // The link is stored before any service exists, as with a link on the command line, so it
        // has to be kept until init() picks it up.
        links.setInitialLink(QUrl(QStringLiteral("corvane://join?token=") + kUuid));
        DeepLinkService service(client.deps(), &links, kStore, fastTimings());
        QSignalSpy handled(&service, &DeepLinkService::linkHandled);
        service.init();
        // Five milliseconds leave room for several one-millisecond polls, so the empty list shows
        // that the service is waiting and not merely that it has not started.
        QTest::qWait(5);
        QVERIFY(client.calls.isEmpty());
        client.loading = false;
        QVERIFY(handled.wait(3000));
        // Retried because the navigation may come from a queued call that runs after linkHandled.
        QTRY_COMPARE(client.calls, QStringList{"go /join/" + kUuid});
    }

    // After the polls run out: a session still loading is waited for no
    // longer; a window that never shows drops the link.
    void givesUpWaiting()
    {
        FakeClient client;
        // Nothing resets the flag, so the wait ends by running out of polls. Joining needs no
        // signed-in user, and the link still leads to its screen.
        client.loading = true;
        QCOMPARE(run(client, "corvane://join?token=" + kUuid), QStringList{"go /join/" + kUuid});

        FakeClient hidden;
        hidden.mounted = false;
        QCOMPARE(run(hidden, "corvane://join?token=" + kUuid), QStringList{});
    }

    void linksInArguments()
    {
        // Options and their values are passed over, and the last link exceeds the limit by its
        // scheme prefix. The https link is kept as typed, capitals included, though its referrer
        // holds no token: this step selects candidates, and parse() decides.
        const QStringList args{"corvane", "--automation", "0", "-qwindowgeometry", "460x760",
                               "corvane://join?token=abcdef12", "HTTPS://store.corvane.example/?referrer=x",
                               "corvane://" + QString(AppLinks::kMaxLinkLength, 'a')};
        QCOMPARE(AppLinks::linksInArguments(args),
                 (QStringList{"corvane://join?token=abcdef12", "HTTPS://store.corvane.example/?referrer=x"}));
    }

    // The first start listens; a later one hands its links over; a socket
    // left by an ended run is taken over.
    void singleInstance()
    {
        QTemporaryDir dir;
        // The corvane folder does not exist yet, so claim() has to create it as well as the
        // socket.
        const QString path = dir.filePath(QStringLiteral("corvane/client.sock"));
        // Lives outside the inner block because two successive owners of the socket report to it.
        AppLinks received;
        QSignalSpy links(&received, &AppLinks::linkReceived);
        QSignalSpy activations(&received, &AppLinks::activationRequested);

        {
            SingleInstance first(path);
            QCOMPARE(first.claim({}, &received), SingleInstance::Outcome::Primary);
            struct stat st {};
            QCOMPARE(::stat(QFile::encodeName(dir.filePath("corvane")).constData(), &st), 0);
            // The mask removes the file type bits from st_mode and leaves the permissions. Others
            // must not be able to reach the socket through this folder.
            QCOMPARE(int(st.st_mode & 0777), 0700);

            // The later start blocks while it waits for the reply, so it runs
            // on a thread of its own while this loop serves the first.
            SingleInstance::Outcome outcome = SingleInstance::Outcome::Primary;
            std::unique_ptr<QThread> later(QThread::create([&] {
                SingleInstance second(path);
                // A start that hands over keeps no links for itself, so it is given no receiver.
                outcome = second.claim({QStringLiteral("corvane://join?token=abcdef12")}, nullptr);
            }));
            later->start();
            // The retry macro runs the event loop between checks, which lets the first instance
            // accept and answer. A plain wait() on the thread would block that loop and leave both
            // sides waiting. Checking isFinished() first also means outcome is no longer being
            // written when it is read.
            QTRY_VERIFY_WITH_TIMEOUT(later->isFinished(), 10000);
            QCOMPARE(outcome, SingleInstance::Outcome::HandedOver);
            QTRY_COMPARE(links.size(), 1);
            QCOMPARE(links.at(0).at(0).toUrl().toString(), QStringLiteral("corvane://join?token=abcdef12"));
            // Handing over a link also asks for the window to be activated, once, and that request
            // must have arrived by the time the link has.
            QCOMPARE(activations.size(), 1);
        }
        // The first is gone; a stale socket file must not stop the next start.
        QVERIFY(leaveStaleSocket(path));
        SingleInstance next(path);
        // Primary rather than HandedOver shows that the file alone is not taken for a running
        // client.
        QCOMPARE(next.claim({}, &received), SingleInstance::Outcome::Primary);
    }

    // A runtime folder that others can enter is made private; one that is a
    // symlink is refused.
    void privateFolder()
    {
        QTemporaryDir dir;
        // The mode is set by chmod after the folder is made, because the process umask would take
        // bits away from a mode given at creation.
        const QString open = dir.filePath(QStringLiteral("open"));
        QDir().mkpath(open);
        ::chmod(QFile::encodeName(open).constData(), 0777);
        SingleInstance a(open + QStringLiteral("/client.sock"));
        AppLinks received;
        // Wide permissions are corrected, not refused: the claim succeeds and the folder is 0700
        // afterwards.
        QCOMPARE(a.claim({}, &received), SingleInstance::Outcome::Primary);
        struct stat st {};
        ::stat(QFile::encodeName(open).constData(), &st);
        QCOMPARE(int(st.st_mode & 0777), 0700);

        const QString link = dir.filePath(QStringLiteral("link"));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("elsewhere")), link));
        // The target is created after the link, so by the time of the claim the link leads to a
        // real folder. The refusal is therefore due to the symlink and not to a missing directory.
        QDir().mkpath(dir.filePath(QStringLiteral("elsewhere")));
        SingleInstance b(link + QStringLiteral("/client.sock"));
        QCOMPARE(b.claim({}, &received), SingleInstance::Outcome::Unavailable);
    }
};

// The guiless main provides a QCoreApplication, enough for timers, queued calls and local sockets
// without a display. The moc file is included below because the Q_OBJECT class is defined in this
// source file.
QTEST_GUILESS_MAIN(DeepLinksTest)
#include "test_deep_links.moc"
