/*
 * Checks the router's decisions without a window: where a location is redirected for a given
 * session, which route a path matches, and which pages the location stack yields. The session is
 * three flags the router reads through callbacks, so a test changes a flag and calls refresh() to
 * have the current location judged again. go() replaces the stack, push() adds to it and pop()
 * takes the top away. The page checks also need the module's QML resources linked into the test.
 */
#include "router.h"

#include <QFile>
#include <QSignalSpy>
#include <QtTest>

using namespace corvane;

namespace {
// The callbacks returned by view() capture this, so the object must outlive the router and stay at
// the same address. In return, a changed flag is seen by the router at its next look, with no new
// view needed.
struct FakeSession {
    bool loading = false;
    bool signedIn = false;
    bool gate = true;
    Router::Session view()
    {
        return {[this] { return loading; }, [this] { return signedIn; }, [this] { return gate; }};
    }
};
} // namespace

class RouterTest : public QObject {
    Q_OBJECT
private slots:
    // The rows fix the precedence of the rules: loading comes first, then the closed gate, then
    // the signed-in state. A new rule needs rows that show which of its neighbours wins.
    void redirectTable_data()
    {
        QTest::addColumn<bool>("loading");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("gate");
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("target"); // empty: stay

        // The same kind of location is left alone for a signed-out user once loading ends (see the
        // join row below), so this row shows that loading outranks the exemption for join links.
        QTest::newRow("loading sends anything to splash") << true << false << true << "/join/abc" << "/splash";
        QTest::newRow("loading keeps splash") << true << true << true << "/splash" << "";
        // The user is signed in here, yet stays: without an open gate the splash is not left.
        QTest::newRow("gate closed keeps splash") << false << true << false << "/splash" << "";
        QTest::newRow("splash to home") << false << true << true << "/splash" << "/";
        QTest::newRow("splash to login") << false << false << true << "/splash" << "/login";
        QTest::newRow("signed out home") << false << false << true << "/" << "/login";
        QTest::newRow("signed out support") << false << false << true << "/support" << "/login";
        QTest::newRow("signed out settings") << false << false << true << "/settings" << "/login";
        QTest::newRow("signed out bind-telegram") << false << false << true << "/bind-telegram" << "";
        QTest::newRow("signed out bind-email") << false << false << true << "/bind-email" << "";
        QTest::newRow("signed out join") << false << false << true << "/join/t1" << "";
        QTest::newRow("signed out qr-confirm") << false << false << true << "/qr-confirm/t1" << "";
        QTest::newRow("signed out login") << false << false << true << "/login" << "";
        QTest::newRow("signed in login") << false << true << true << "/login" << "/";
        // The sign-in test goes by prefix, so "/login-help" is treated like "/login" and a
        // signed-in user is sent home.
        QTest::newRow("signed in login prefix") << false << true << true << "/login-help" << "/";
        QTest::newRow("signed in join") << false << true << true << "/join/t1" << "";
        QTest::newRow("signed in qr-confirm") << false << true << true << "/qr-confirm/t1" << "";
        QTest::newRow("signed in locations") << false << true << true << "/locations" << "";
        QTest::newRow("query ignored") << false << true << true << "/login?x=1" << "/";
    }

    void redirectTable()
    {
        QFETCH(bool, loading);
        QFETCH(bool, signedIn);
        QFETCH(bool, gate);
        QFETCH(QString, location);
        QFETCH(QString, target);
        // Aggregate initialisation follows the order of the fields: loading, signedIn, gate.
        // Reordering them in FakeSession would swap the flags here without a compile error.
        FakeSession s{loading, signedIn, gate};
        Router router(s.view());
        QCOMPARE(router.redirect(location), target);
    }

    void isAuthRoute()
    {
        // "/loginx" belongs to the list because a bare prefix is enough; "/x/login" below does
        // not, as the prefix must stand at the start.
        for (const char *yes : {"/login", "/bind-email", "/bind-telegram", "/qr-confirm/x", "/join/x", "/loginx"})
            QVERIFY2(Router::_isAuthRoute(yes), yes);
        for (const char *no : {"/", "/splash", "/support", "/settings", "/x/login"})
            QVERIFY2(!Router::_isAuthRoute(no), no);
    }

    void matchingAndParams()
    {
        QVariantMap params;
        // The query is cut off before matching and the parameter is percent-decoded: "a%20b?utm=1"
        // gives the token "a b".
        const Router::Route *r = Router::match(QStringLiteral("/join/a%20b?utm=1"), &params);
        QVERIFY(r);
        QCOMPARE(r->name, QStringLiteral("join"));
        QCOMPARE(params.value("token").toString(), QStringLiteral("a b"));
        // A parameter must not be empty, so neither "/join/" nor "/join" reaches the join route.
        QVERIFY(!Router::match(QStringLiteral("/join/")));
        QVERIFY(!Router::match(QStringLiteral("/join")));
        QVERIFY(!Router::match(QStringLiteral("/nowhere")));
        QVERIFY(Router::match(QStringLiteral("/"))->shell);
        QVERIFY(Router::match(QStringLiteral("/bind-telegram"))->shell);
        QVERIFY(!Router::match(QStringLiteral("/support"))->shell);
        // The table keeps its order: top-level routes first, then the shell's.
        QStringList names;
        for (const auto &route : Router::routes())
            names << route.name;
        QCOMPARE(names, QStringList({"splash", "login", "bind-email", "qr-confirm", "join", "support", "home",
                                     "locations", "devices", "settings", "bind-telegram"}));
    }

    void startUpFollowsSessionAndGate()
    {
        // Starts in the state of a cold launch: loading, not signed in, gate closed. With no
        // location given the router begins at "/splash".
        FakeSession s{true, false, false};
        Router router(s.view());
        QSignalSpy changed(&router, &Router::locationChanged);
        QCOMPARE(router.location(), QStringLiteral("/splash"));
        // A link that arrives while loading is replaced and not resumed.
        router.go(QStringLiteral("/join/abc"));
        QCOMPARE(router.location(), QStringLiteral("/splash"));
        s.loading = false;
        s.signedIn = true;
        router.refresh();
        QCOMPARE(router.location(), QStringLiteral("/splash")); // the gate is still closed
        s.gate = true;
        router.refresh(); // the gate change notifies
        QCOMPARE(router.location(), QStringLiteral("/"));
        // One signal for the whole start: the join link was turned into "/splash", where the
        // router already was, and the first refresh stayed there. Only the step to "/" changed the
        // location.
        QCOMPARE(changed.count(), 1);
        // Logout: the next refresh sends the user to sign-in.
        router.go(QStringLiteral("/settings"));
        s.signedIn = false;
        router.refresh();
        QCOMPARE(router.location(), QStringLiteral("/login"));
        // A token sign-in raises loading: splash, then home.
        s.loading = true;
        router.refresh();
        QCOMPARE(router.location(), QStringLiteral("/splash"));
        s.loading = false;
        s.signedIn = true;
        router.refresh();
        QCOMPARE(router.location(), QStringLiteral("/"));
    }

    void pushAndPop()
    {
        FakeSession s{false, true, true};
        Router router(s.view(), QStringLiteral("/settings"));
        // The initial location is the bottom of the stack, so there is nothing to pop yet. A pop
        // refused at the bottom returns false and leaves the location as it is.
        QVERIFY(!router.canPop());
        router.push(QStringLiteral("/support"));
        QCOMPARE(router.location(), QStringLiteral("/support"));
        QVERIFY(router.canPop());
        QVERIFY(router.pop());
        QCOMPARE(router.location(), QStringLiteral("/settings"));
        QVERIFY(!router.pop());
        router.go(QStringLiteral("relative")); // ignored
        QCOMPARE(router.location(), QStringLiteral("/settings"));
    }

    void placeholderForMissingScreens()
    {
        // A screen the module has is shown itself.
        QVERIFY2(QFile::exists(QStringLiteral(":/qt/qml/Corvane/features/devices/devices_screen.qml")),
                 "the module's pages are not linked in");
        QCOMPARE(Router::pageFor(*Router::match(QStringLiteral("/devices"))),
                 QUrl(QStringLiteral("qrc:/qt/qml/Corvane/features/devices/devices_screen.qml")));
        // A route whose screen the build lacks gets the placeholder.
        const Router::Route missing{QStringLiteral("/later"), QStringLiteral("later"),
                                    QStringLiteral("features/later/later_screen.qml"), false};
        QCOMPARE(Router::pageFor(missing), QUrl(QStringLiteral("qrc:/qt/qml/Corvane/placeholder_page.qml")));
    }

    // The pages the root stacks: shell locations share the shell's page, a
    // push adds one on top, a pop takes it away, a go leaves one.
    void pagesFollowTheStack()
    {
        FakeSession s{false, true, true};
        Router router(s.view(), QStringLiteral("/settings"));
        // Puts a page into one string, "key@location". Shell pages carry the key "shell" whatever
        // their location, while a page outside the shell is keyed by its path.
        const auto keys = [&router] {
            QStringList out;
            for (const QVariant &p : router.pages())
                out << p.toMap().value("key").toString() + QLatin1Char('@') + p.toMap().value("location").toString();
            return out;
        };
        // The test links the module's pages, the shell among them.
        QCOMPARE(router.shellUrl(), QUrl(QStringLiteral("qrc:/qt/qml/Corvane/features/shell/main_shell.qml")));
        QCOMPARE(keys(), QStringList{"shell@/settings"});
        QCOMPARE(router.pages().first().toMap().value("source").toUrl(), router.shellUrl());
        router.push(QStringLiteral("/support"));
        QCOMPARE(keys(), (QStringList{"shell@/settings", "/support@/support"}));
        const QVariantMap top = router.pages().last().toMap();
        QCOMPARE(top.value("source").toUrl(), QUrl(QStringLiteral("qrc:/qt/qml/Corvane/features/support/support_screen.qml")));
        QVERIFY(router.pop());
        QCOMPARE(keys(), QStringList{"shell@/settings"});
        router.push(QStringLiteral("/support"));
        // go() drops the pushed support page along with the old bottom, so one entry remains
        // rather than "/" on top of two.
        router.go(QStringLiteral("/"));
        QCOMPARE(keys(), QStringList{"shell@/"});
        // Signed out under a pushed page: one page, the sign-in screen.
        router.go(QStringLiteral("/settings"));
        router.push(QStringLiteral("/support"));
        s.signedIn = false;
        router.refresh();
        // The redirect acts like a go: both "/settings" and the pushed "/support" are gone, so
        // there is no signed-in page to pop back to.
        QCOMPARE(keys(), QStringList{"/login@/login"});
    }
};

// A core application is enough, since the router hands out URLs and maps and no QML is loaded
// here.
QTEST_GUILESS_MAIN(RouterTest)
#include "test_router.moc"
