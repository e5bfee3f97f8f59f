// Application exclusion without root: unit names to desktop-file ids, where
// the cgroup v2 tree is, and the scope watcher on a folder of its own (inotify
// works the same on tmpfs as on cgroupfs for made and removed folders).

#include "app_scopes.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace corvane::engine;

// Names and ids are checked as plain functions, the layout on hand-written mountinfo text, and the
// watcher on a temporary folder, so the results don't depend on the machine's own cgroup tree.
class AppScopesTest : public QObject {
    Q_OBJECT

private slots:
    // An empty id in the second column means that the unit must be turned down.
    void unitNames_data()
    {
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QString>("id");
        // Of the fields between "app-" and ".scope", the launcher "gnome" and the trailing "1234"
        // are dropped, which leaves "firefox".
        QTest::newRow("launcher, scope") << "app-gnome-firefox-1234.scope" << "firefox";
        // With just two fields, the first is the id and not a launcher.
        QTest::newRow("no launcher, scope") << "app-org.kde.konsole-4fe2a1.scope" << "org.kde.konsole";
        QTest::newRow("service instance") << "app-firefox@0f3a9c.service" << "firefox";
        QTest::newRow("launcher, service") << "app-KDE-org.kde.konsole@12345.service" << "org.kde.konsole";
        // The unit name holds "\x2d", an escaped dash. It belongs to the id and must not count as
        // a separator, so "alarm" and "notify" stay part of it.
        QTest::newRow("autostart") << "app-gnome-org.gnome.Evolution\\x2dalarm\\x2dnotify@autostart.service"
                                   << "org.gnome.Evolution-alarm-notify";
        QTest::newRow("plain service") << "app-gnome-org.gnome.Nautilus.service" << "org.gnome.Nautilus";
        QTest::newRow("flatpak") << "app-flatpak-org.mozilla.firefox-5555.scope" << "org.mozilla.firefox";
        QTest::newRow("escaped dash") << "app-gnome-firefox\\x2desr-77.scope" << "firefox-esr";
        QTest::newRow("escaped underscore") << "app-gnome-my\\x5fapp-7.scope" << "my_app";
        // One field too many: "gnome", "firefox", "esr" and "77" don't show where the id begins,
        // so no guess is made.
        QTest::newRow("raw dash is ambiguous") << "app-gnome-firefox-esr-77.scope" << "";
        // The escape is well formed but decodes to a slash, which an id can't hold; the decoded
        // text has to be checked as well as the raw one.
        QTest::newRow("escape outside ids") << "app-gnome-a\\x2fb-1.scope" << "";
        QTest::newRow("escape of a quote") << "app-gnome-a\\x22b-1.scope" << "";
        QTest::newRow("bad escape") << "app-gnome-a\\xZZ-1.scope" << "";
        QTest::newRow("lone backslash") << "app-gnome-a\\-1.scope" << "";
        QTest::newRow("quote") << "app-gnome-a\"b-1.scope" << "";
        QTest::newRow("blank") << "app-gnome-a b-1.scope" << "";
        QTest::newRow("semicolon") << "app-gnome-a;b-1.scope" << "";
        // A scope needs its trailing field, so "firefox" alone is not taken as an id, while the
        // plain service above does without one.
        QTest::newRow("scope without random") << "app-firefox.scope" << "";
        QTest::newRow("session") << "session-2.scope" << "";
        QTest::newRow("terminal's slice") << "app-org.gnome.Terminal.slice" << "org.gnome.Terminal";
        // Decoded, the name reads "dbus-:1.2-org.gnome.Nautilus"; the "dbus" part and the bus name
        // ":1.2" are dropped.
        QTest::newRow("D-Bus activated slice") << "app-dbus\\x2d:1.2\\x2dorg.gnome.Nautilus.slice" << "org.gnome.Nautilus";
        QTest::newRow("escaped dash in a slice") << "app-firefox\\x2desr.slice" << "firefox-esr";
        // In slice names systemd uses a raw dash for nesting, so this is a child of
        // "app-gnome.slice" and not an application called "gnome-firefox".
        QTest::newRow("raw dash in a slice is a deeper slice") << "app-gnome-firefox.slice" << "";
        QTest::newRow("colon outside D-Bus") << "app-a:b.slice" << "";
        QTest::newRow("app.slice itself") << "app.slice" << "";
        QTest::newRow("not an app") << "snap-firefox-1.scope" << "";
        QTest::newRow("too long") << "app-" + QString(300, u'a') + "-1.scope" << "";
    }

    void unitNames()
    {
        QFETCH(QString, unit);
        QFETCH(QString, id);
        QCOMPARE(desktopIdOfUnit(unit), id);
    }

    void desktopIds()
    {
        // The length limit is pinned from both sides: 255 characters pass here and 256 fail below.
        // An id with its escape still in it is also refused, so names have to be decoded first.
        for (const QString &good : {QString("firefox"), QString("org.gnome.Console"), QString("a_b-c.1"), QString(255, u'x')})
            QVERIFY2(isDesktopId(good), qPrintable(good));
        for (const QString &bad : {QString(), QString(256, u'x'), QString("a b"), QString("a/b"), QString("a\"b"),
                                   QString("a;b"), QString("a\\x2db"), QString("fire\u00e9fox"), QString("a\nb")})
            QVERIFY2(!isDesktopId(bad), qPrintable(bad));
    }

    // The prefix is the folder's path below /sys/fs/cgroup. The level is its depth in the cgroup
    // hierarchy, counting the root field of the mount as well as the folders below the mount
    // point.
    void layouts_data()
    {
        QTest::addColumn<QByteArray>("mountInfo");
        QTest::addColumn<QString>("root");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<int>("level");
        // In a mountinfo line the fourth field is the root inside the file system, the fifth is
        // the mount point, and the type follows the lone dash.
        const QByteArray unified = "24 30 0:22 / /sys rw - sysfs sysfs rw\n"
                                   "28 24 0:25 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw\n";
        // The v2 tree sits beside a v1 controller here, so it has to be found by its type cgroup2
        // and not by a fixed path.
        const QByteArray hybrid = "31 24 0:26 / /sys/fs/cgroup ro - tmpfs tmpfs ro\n"
                                  "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n"
                                  "42 31 0:39 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
        QTest::newRow("unified") << unified << "" << true << "/sys/fs/cgroup" << "" << 0;
        QTest::newRow("hybrid") << hybrid << "" << true << "/sys/fs/cgroup/unified" << "unified" << 0;
        // The trailing slash is dropped. One folder below a mount whose root is "/" gives level 1.
        QTest::newRow("folder inside") << hybrid << "/sys/fs/cgroup/unified/t1/" << true << "/sys/fs/cgroup/unified/t1"
                                       << "unified/t1" << 1;
        // The mount shows "/lxc/c1" as its root, so the level is 2 although the prefix is empty.
        QTest::newRow("namespaced mount")
            << QByteArray("28 24 0:25 /lxc/c1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n") << "" << true << "/sys/fs/cgroup"
            << "" << 2;
        QTest::newRow("folder outside") << hybrid << "/sys/fs/cgroup/memory/x" << false << "" << "" << 0;
        // As text this begins with the mount point, yet it leads to the v1 memory folder, so
        // comparing the beginning of the path is not enough.
        QTest::newRow("climbing out") << hybrid << "/sys/fs/cgroup/unified/../memory" << false << "" << "" << 0;
        QTest::newRow("quote in folder") << unified << "/sys/fs/cgroup/a\"b" << false << "" << "" << 0;
        QTest::newRow("v1 only") << QByteArray("42 31 0:39 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n") << ""
                                 << false << "" << "" << 0;
        // The type is right, but the mount lies outside /sys/fs/cgroup, so no prefix can be given.
        QTest::newRow("elsewhere") << QByteArray("28 24 0:25 / /mnt/cg rw - cgroup2 cgroup2 rw\n") << "" << false << ""
                                   << "" << 0;
    }

    void layouts()
    {
        QFETCH(QByteArray, mountInfo);
        QFETCH(QString, root);
        QFETCH(bool, found);
        const auto layout = CgroupLayout::fromMountInfo(mountInfo, root);
        QCOMPARE(layout.has_value(), found);
        // Without a layout there is nothing to dereference, and the remaining columns of such rows
        // are fillers.
        if (!found)
            return;
        QTEST(layout->root, "folder");
        QTEST(layout->nftPrefix, "prefix");
        QTEST(layout->rootLevel, "level");
    }

    // The owner's tree made bit by bit after the watch starts, matching and
    // other scopes, another user's, a scope removed and made again.
    void watcher()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString slice = "user.slice/user-64010.slice/user@64010.service/app.slice";
        QVERIFY(QDir(dir.path()).mkpath(slice + "/app-gnome-firefox-1.scope"));
        AppScopeWatcher w(CgroupLayout{dir.path(), "unified/t", 1});
        QCOMPARE(w.scopeLevel(), 6);
        // Connected before watch() so that the signal sent during that call is counted.
        QSignalSpy spy(&w, &AppScopeWatcher::changed);
        // Reported paths start with the layout's prefix and not with the temporary folder.
        const QString p = "unified/t/" + slice + "/";

        // What exists at start is taken in at once.
        w.watch(64010, {"firefox", "org.gnome.Console"});
        QCOMPARE(w.current(), QStringList{p + "app-gnome-firefox-1.scope"});
        QCOMPARE(spy.count(), 1);

        QDir root(dir.path());
        QVERIFY(root.mkpath(slice + "/app-gnome-org.gnome.Console-2.scope"));
        QVERIFY(spy.wait(5000));
        QCOMPARE(w.current(), (QStringList{p + "app-gnome-firefox-1.scope", p + "app-gnome-org.gnome.Console-2.scope"}));

        // Neither another application nor another user's firefox.
        QVERIFY(root.mkpath(slice + "/app-gnome-org.gnome.Other-3.scope"));
        // This folder stays in place and becomes the expected result once the owner changes at the
        // end.
        QVERIFY(root.mkpath("user.slice/user-64011.slice/user@64011.service/app.slice/app-gnome-firefox-4.scope"));
        QVERIFY(root.mkpath(slice + "/app-gnome-firefox-1.scope/sub"));
        // Events come in order: once this one is seen, those above were too.
        QVERIFY(root.mkpath(slice + "/app-gnome-firefox-9.scope"));
        QVERIFY(spy.wait(5000));
        // The order follows the names and not the time of creation: firefox-9 was made after
        // Console-2 but stands before it.
        QCOMPARE(w.current(), (QStringList{p + "app-gnome-firefox-1.scope", p + "app-gnome-firefox-9.scope",
                                           p + "app-gnome-org.gnome.Console-2.scope"}));
        QVERIFY(root.rmdir(slice + "/app-gnome-firefox-9.scope"));
        // Each change is waited for before the next, so that a later wait can't be satisfied by an
        // earlier signal.
        QVERIFY(spy.wait(5000));

        // Removed and made again: the same list, but it must be loaded anew.
        QVERIFY(root.rmdir(slice + "/app-gnome-org.gnome.Console-2.scope"));
        QVERIFY(spy.wait(5000));
        QCOMPARE(w.current(), QStringList{p + "app-gnome-firefox-1.scope"});
        // The list will end up as it is now, so a rise in the signal count is what shows that the
        // change was noticed.
        const int before = spy.count();
        // rmdir removes empty folders only, so the inner one has to go first.
        QVERIFY(root.rmdir(slice + "/app-gnome-firefox-1.scope/sub"));
        QVERIFY(root.rmdir(slice + "/app-gnome-firefox-1.scope"));
        QVERIFY(root.mkdir(slice + "/app-gnome-firefox-1.scope"));
        // Asks for at least one more signal and not an exact number, so it holds whether the
        // removal and the return are reported together or apart.
        QTRY_VERIFY_WITH_TIMEOUT(spy.count() > before && w.current().size() == 1, 5000);

        // The whole tree gone (logout) and back (login): followed again.
        QVERIFY(QDir(dir.path() + "/user.slice/user-64010.slice").removeRecursively());
        // user.slice itself remains, since the other user's folder is in it, and the new tree
        // appears below it.
        QTRY_VERIFY_WITH_TIMEOUT(w.current().isEmpty(), 5000);
        // These calls follow one another without a return to the event loop, so the deeper folders
        // can exist before the first one is handled. Waiting for events alone might miss them.
        QVERIFY(root.mkpath("user.slice/user-64010.slice"));
        QVERIFY(root.mkpath("user.slice/user-64010.slice/user@64010.service"));
        QVERIFY(root.mkpath(slice));
        QVERIFY(root.mkpath(slice + "/app-firefox@9.service"));
        // A service instance counts as well as a scope.
        QTRY_COMPARE_WITH_TIMEOUT(w.current(), QStringList{p + "app-firefox@9.service"}, 5000);

        // Another owner: only that user's tree counts.
        w.watch(64011, {"firefox"});
        // The list is replaced at once, without a wait, and the first user's firefox is gone from
        // it although its folder still exists.
        QCOMPARE(w.current(), QStringList{"unified/t/user.slice/user-64011.slice/user@64011.service/app.slice/"
                                          "app-gnome-firefox-4.scope"});
        w.stop();
        // Matching folders are still on disk, so both lists are empty because the watch has ended.
        QVERIFY(w.current().isEmpty() && w.rescan().isEmpty());
    }
};

QTEST_GUILESS_MAIN(AppScopesTest)
#include "app_scopes_test.moc"
