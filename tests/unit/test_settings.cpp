// The settings screen's rules and controller against a loopback backend:
// the subscription header, promo answers and errors, the bot sync, billing,
// the kill switch, sign-out, and the exclusions editor (loading, group and
// service switches, own sites and applications, the summary line and the
// reconnect notice).

#include "test_settings_world.h"

#include "core/platform/app_icons.h"
#include "core/platform/app_scope_support.h"
#include "core/services/state_controller.h"
#include "core/services/vpn_service.h"
#include "core/storage/preferences.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <QtTest>

using namespace corvane;
using namespace corvane::testing;

namespace {

// A small catalogue with known sizes: "banks" has two services and can be partly on, "social" has
// one and is either on or off. The expected lists below rely on the order sber, tbank, vk.
PresetCatalogue twoGroups()
{
    return {{QStringLiteral("banks"), QStringLiteral("Банки"), QStringLiteral("account_balance"),
             {{QStringLiteral("sber"), QStringLiteral("Сбер"), {QStringLiteral("sberbank.ru")}},
              {QStringLiteral("tbank"), QStringLiteral("Т-Банк"), {QStringLiteral("tbank.ru")}}}},
            {QStringLiteral("social"), QStringLiteral("Соцсети"), QStringLiteral("forum"),
             {{QStringLiteral("vk"), QStringLiteral("VK"), {QStringLiteral("vk.com"), QStringLiteral("vk.ru")}}}}};
}

// The notices a controller asked for, texts only.
QStringList notices(const QSignalSpy &spy)
{
    // Argument 0 of noticeRequested is the text; argument 1, the error flag, is checked separately
    // where it matters.
    QStringList out;
    for (const auto &args : spy)
        out << args.at(0).toString();
    return out;
}

// Runs the event loop while it waits, so replies from the loopback backend can arrive. Returns
// false when the time is up.
bool waitFor(const std::function<bool()> &done, int ms = 5000)
{
    return QTest::qWaitFor(done, ms);
}

} // namespace

// The first tests call plain functions with table rows. Those further down build a SettingsWorld,
// fill its preferences and canned replies, and only then open a controller, because opening loads
// the stored values. Methods of the controller with a leading underscore return a task that the
// test awaits; their public counterparts start the work and return at once.
class TestSettings : public QObject {
    Q_OBJECT

private slots:
    // ---- rules ----------------------------------------------------------------------------------------

    void header_data()
    {
        QTest::addColumn<bool>("has");
        QTest::addColumn<bool>("active");
        QTest::addColumn<int>("days");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("shownActive");
        QTest::newRow("none") << false << false << 0 << "Нет подписки" << "Истекла — нажмите для продления" << false;
        QTest::newRow("active, 5 days") << true << true << 5 << "Премиум" << "Активна · ещё 5 дн." << true;
        // Days and the active flag are separate inputs. An inactive plan keeps its title but
        // shares the status line of a user without any plan.
        QTest::newRow("expired") << true << false << 0 << "Премиум" << "Истекла — нажмите для продления" << false;
    }
    void header()
    {
        QFETCH(bool, has);
        QFETCH(bool, active);
        QFETCH(int, days);
        std::optional<Subscription> s;
        // The optional stays empty for the "none" row. Otherwise the plan name carries its term in
        // brackets, and the header is expected to cut it: "Премиум (30 дней)" becomes "Премиум".
        if (has)
            s = Subscription{active, QDateTime(), QStringLiteral("Премиум (30 дней)"), days, 5};
        const SubscriptionHeader h = subscriptionHeader(s);
        QTEST(h.title, "title");
        QTEST(h.status, "status");
        QTEST(h.active, "shownActive");
    }

    void promoError_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<QJsonValue>("body");
        QTest::addColumn<QString>("text");
        // The enum travels through the table as an int, so it needs no metatype; the test casts it
        // back.
        const int bad = int(HttpFailureKind::BadResponse);
        QTest::newRow("backend text as it comes") << bad << 400 << QJsonValue(QJsonObject{{"error", "Промокод не найден"}}) << "Промокод не найден";
        // An error that is not a string is still shown by its value, 42 as "42", whereas an
        // explicit null counts as no error text and gives the general line.
        QTest::newRow("number error, its text") << bad << 400 << QJsonValue(QJsonObject{{"error", 42}}) << "42";
        QTest::newRow("null error") << bad << 400 << QJsonValue(QJsonObject{{"error", QJsonValue::Null}}) << "Ошибка";
        QTest::newRow("no body") << bad << 500 << QJsonValue() << "Ошибка";
        QTest::newRow("body not an object") << bad << 400 << QJsonValue(QStringLiteral("nope")) << "Ошибка";
        // A status of -1 stands for "no answer at all" and is turned into an empty optional before
        // the failure is built.
        QTest::newRow("dropped connection") << int(HttpFailureKind::ConnectionError) << -1 << QJsonValue() << "Ошибка";
    }
    void promoError()
    {
        QFETCH(int, kind);
        QFETCH(int, status);
        QFETCH(QJsonValue, body);
        const HttpFailure f(HttpFailureKind(kind), QStringLiteral("x"), status < 0 ? std::nullopt : std::optional<int>(status), body);
        QTEST(promoErrorText(f), "text");
    }

    void syncError_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("text");
        const QString net = QStringLiteral("Проверьте подключение к сети и повторите");
        const QString other = QStringLiteral("Ошибка обновления подписки");
        // The words are searched for without regard to case, anywhere in the message:
        // "CONNECTION", "Socket" and "Timeout" all lead to the network line.
        QTest::newRow("CONNECTION in capitals") << "CONNECTION refused" << net;
        QTest::newRow("network") << "network down" << net;
        QTest::newRow("socket") << "Socket closed" << net;
        QTest::newRow("timeout") << "read Timeout" << net;
        // The word "null" is on the list of network signs too, so this message asks the user to
        // check the connection.
        QTest::newRow("null") << "null check" << net;
        // None of the words occurs here, so the general text is used. The failed bot sync further
        // down ends in the same line.
        QTest::newRow("status only") << "status 400" << other;
    }
    void syncError()
    {
        QFETCH(QString, message);
        QTEST(syncErrorText(PlainFailure(message)), "text");
    }

    void siteDomain_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        QTest::newRow("capitals, spaces, scheme, www, path kept") << "  HTTPS://WWW.Example.RU/path/ " << "example.ru/path/";
        QTest::newRow("plain") << "gosuslugi.ru" << "gosuslugi.ru";
        // The port is part of what is stored; only the scheme is taken off.
        QTest::newRow("http and port") << "http://host.ru:8080" << "host.ru:8080";
        QTest::newRow("only one www") << "www.www.a.ru" << "www.a.ru";
        QTest::newRow("only spaces") << "   " << "";
        // An empty result means "refuse the entry". Input with nothing left after the scheme ends
        // there, as do a blank inside, a quote and a comma.
        QTest::newRow("only a scheme") << "https://" << "";
        QTest::newRow("inner blank") << "a b.ru" << "";
        QTest::newRow("quote") << "a\".ru" << "";
        QTest::newRow("comma would split the list") << "a.ru,b.ru" << "";
    }
    void siteDomain()
    {
        QFETCH(QString, typed);
        QTEST(normalizeSiteDomain(typed), "stored");
    }

    void summary_data()
    {
        QTest::addColumn<QStringList>("enabled");
        QTest::addColumn<bool>("myOn");
        QTest::addColumn<int>("sites");
        QTest::addColumn<int>("apps");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("subtitle");
        QTest::newRow("nothing") << QStringList() << true << 0 << 0 << "Нет исключений" << "Пусто";
        // The two lines differ on purpose: the summary leaves out an own list that is switched
        // off, while the subtitle still counts its entries.
        QTest::newRow("one site, list off") << QStringList() << false << 1 << 0 << "Нет исключений" << "1 сайтов";
        // One enabled service is enough for its group to count, so "tbank" alone gives one group.
        QTest::newRow("one service") << QStringList{"tbank"} << true << 0 << 0 << "1 групп" << "Пусто";
        // Three services fall into two groups, and the own list adds its label rather than its
        // size. The sizes, two sites and one application, are in the subtitle.
        QTest::newRow("all and mine") << QStringList{"sber", "tbank", "vk"} << true << 2 << 1
                                      << "2 групп · Мои исключения" << "2 сайтов · 1 приложений";
        QTest::newRow("apps only") << QStringList() << true << 0 << 3 << "Мои исключения" << "3 приложений";
    }
    void summary()
    {
        QFETCH(QStringList, enabled);
        QFETCH(bool, myOn);
        QFETCH(int, sites);
        QFETCH(int, apps);
        QList<SettingsMyEntry> entries;
        // The entries get distinct domains and package ids, so the counts would hold even if equal
        // entries were merged.
        for (int i = 0; i < sites; ++i)
            entries << SettingsMyEntry::site(QStringLiteral("s%1.ru").arg(i));
        for (int i = 0; i < apps; ++i)
            entries << SettingsMyEntry::app(QStringLiteral("App"), QStringLiteral("org.app%1").arg(i));
        QTEST(exclusionsSummary(twoGroups(), enabled, myOn, entries), "summary");
        QTEST(myListSubtitle(entries), "subtitle");
    }

    void groupState_data()
    {
        QTest::addColumn<QStringList>("enabled");
        QTest::addColumn<bool>("fully");
        QTest::addColumn<bool>("partly");
        // "vk" belongs to the other group, so it must not make "banks" look partly enabled.
        QTest::newRow("none") << QStringList{"vk"} << false << false;
        QTest::newRow("one of two") << QStringList{"tbank"} << false << true;
        // The services come in the opposite order to the catalogue: the state depends on
        // membership, not on position.
        QTest::newRow("both") << QStringList{"tbank", "sber"} << true << false;
    }
    void groupState()
    {
        QFETCH(QStringList, enabled);
        QTEST(isGroupFullyEnabled(twoGroups(), QStringLiteral("banks"), enabled), "fully");
        QTEST(isGroupPartiallyEnabled(twoGroups(), QStringLiteral("banks"), enabled), "partly");
        // A group the catalogue does not hold has no services, and "all of them are on" must not
        // be taken as true for it.
        QVERIFY(!isGroupFullyEnabled(twoGroups(), QStringLiteral("missing"), enabled));
    }

    // ---- exclusions editor ----------------------------------------------------------------------------

    void loading_data()
    {
        // An invalid QVariant means the key was never written, which is a different case from a
        // stored empty list.
        QTest::addColumn<QVariant>("storedEnabled");
        QTest::addColumn<QVariant>("storedKnown");
        QTest::addColumn<QStringList>("enabled");
        QTest::addColumn<bool>("written");
        QTest::newRow("empty store: everything on") << QVariant() << QVariant() << QStringList{"sber", "tbank", "vk"} << true;
        // "vk" is missing from the known list, so it is new and gets enabled. Loading then adds it
        // to the known list, which is why this happens once: a later switch-off finds it known.
        QTest::newRow("a service new to the catalogue comes on once")
            << QVariant(QStringList{"sber", "tbank"}) << QVariant(QStringList{"sber", "tbank"})
            << QStringList{"sber", "tbank", "vk"} << true;
        // Here "vk" is the only enabled service but all three are known, so the other two were
        // switched off by the user and stay off.
        QTest::newRow("switched off stays off") << QVariant(QStringList{"vk"}) << QVariant(QStringList{"sber", "tbank", "vk"})
                                                << QStringList{"vk"} << false;
        // Without a known list every service counts as new. The stored ones keep their place and
        // the rest are appended, hence the order vk, sber, tbank.
        QTest::newRow("enabled without known: all back on")
            << QVariant(QStringList{"vk"}) << QVariant() << QStringList{"vk", "sber", "tbank"} << true;
    }
    void loading()
    {
        QFETCH(QVariant, storedEnabled);
        QFETCH(QVariant, storedKnown);
        SettingsWorld w;
        w.registry->setPresetCatalogue(twoGroups());
        if (storedEnabled.isValid())
            w.prefs->setStringList(prefs::enabledServices, storedEnabled.toStringList());
        if (storedKnown.isValid())
            w.prefs->setStringList(prefs::knownServices, storedKnown.toStringList());
        // The preferences are filled before this call, because the lists are expected to be loaded
        // as soon as the controller is open.
        const auto c = w.open();
        QTEST(c->enabledServices(), "enabled");
        QFETCH(bool, written);
        // Whatever was stored before, the known list holds the whole catalogue after loading.
        // Without that write, services would be taken for new again at the next start.
        QCOMPARE(w.prefs->getStringList(prefs::knownServices), std::optional<QStringList>(QStringList{"sber", "tbank", "vk"}));
        if (written)
            QCOMPARE(*w.prefs->getStringList(prefs::enabledServices), c->enabledServices());
        QCOMPARE(c->myListEnabled(), true);
    }

    void ownListLoadsAndSkipsJunk()
    {
        SettingsWorld w;
        w.registry->setPresetCatalogue(twoGroups());
        w.prefs->setBool(prefs::myListEnabled, false);
        // The middle text is broken JSON. It is dropped alone, and the entries on both sides of it
        // survive.
        w.prefs->setStringList(prefs::myExclusions, {SettingsMyEntry::site(QStringLiteral("a.ru")).toJsonText(), QStringLiteral("{nope"),
                                                     SettingsMyEntry::app(QStringLiteral("Firefox"), QStringLiteral("firefox")).toJsonText()});
        const auto c = w.open();
        QCOMPARE(c->entries().size(), 2);
        QCOMPARE(c->myListEnabled(), false);
        // The list is switched off, yet its packages are still reported: this says what is listed,
        // not what is in effect.
        QCOMPARE(c->listedPackages(), QStringList{"firefox"});
        // No services were stored, so loading turned on both groups; the own list is off and gets
        // no mention.
        QCOMPARE(c->summary(), QStringLiteral("2 групп"));
    }

    // Every change is stored and followed by the reconnect notice.
    void switches_data()
    {
        QTest::addColumn<QStringList>("steps"); // "g:<id>:<0|1>" or "s:<id>:<0|1>"
        QTest::addColumn<QStringList>("enabled");
        QTest::addColumn<bool>("banksFully");
        QTest::newRow("one service off turns the group off") << QStringList{"s:tbank:0"} << QStringList{"sber", "vk"} << false;
        // Starting from sber, tbank, vk, the first step leaves sber, vk. Turning the group on adds
        // only what is missing, at the end, so the result is sber, vk, tbank.
        QTest::newRow("group on again turns all on") << QStringList{"s:tbank:0", "g:banks:1"} << QStringList{"sber", "vk", "tbank"} << true;
        QTest::newRow("group off") << QStringList{"g:banks:0"} << QStringList{"vk"} << false;
        // Both steps ask for what is already so. The list must not grow, but each step still
        // brings its notice.
        QTest::newRow("on twice keeps one copy") << QStringList{"s:vk:1", "g:banks:1"} << QStringList{"sber", "tbank", "vk"} << true;
    }
    void switches()
    {
        QFETCH(QStringList, steps);
        SettingsWorld w;
        w.registry->setPresetCatalogue(twoGroups());
        const auto c = w.open();
        QSignalSpy spy(c.get(), &SettingsController::noticeRequested);
        for (const QString &step : steps) {
            // A step such as "g:banks:1" splits into the kind, the id and the new state, which
            // lets a row describe a sequence of switches as plain text.
            const QStringList p = step.split(u':');
            if (p[0] == QLatin1String("g"))
                c->toggleGroup(p[1], p[2] == QLatin1String("1"));
            else
                c->toggleService(p[1], p[2] == QLatin1String("1"));
        }
        QTEST(c->enabledServices(), "enabled");
        // The store is compared with the same column as the controller, so a change kept in memory
        // alone fails the test.
        QTEST(*w.prefs->getStringList(prefs::enabledServices), "enabled");
        QTEST(isGroupFullyEnabled(twoGroups(), QStringLiteral("banks"), c->enabledServices()), "banksFully");
        // One notice per step, in order and with nothing in between, including steps that changed
        // nothing.
        QCOMPARE(notices(spy), QStringList(steps.size(), SettingsController::kReconnectNotice));
    }

    void ownEntries()
    {
        SettingsWorld w;
        w.registry->setPresetCatalogue(twoGroups());
        const auto c = w.open();
        QSignalSpy spy(c.get(), &SettingsController::noticeRequested);

        // A site with no domain left is refused even though a name was given.
        QVERIFY(!c->addSite(QStringLiteral("   "), QStringLiteral("x")));
        QVERIFY(c->entries().isEmpty());
        QVERIFY(c->addSite(QStringLiteral(" HTTPS://WWW.Bank.RU/login "), QString()));
        QVERIFY(c->addSite(QStringLiteral("gosuslugi.ru"), QStringLiteral("  Госуслуги ")));
        // The typed address is normalised before it is stored, and with no name given the stored
        // domain serves as the name, not the text as typed.
        QCOMPARE(c->entries().at(0).domain, QStringLiteral("bank.ru/login"));
        QCOMPARE(c->entries().at(0).name, QStringLiteral("bank.ru/login"));
        // A given name loses its outer spaces but keeps its capitals.
        QCOMPARE(c->entries().at(1).name, QStringLiteral("Госуслуги"));

        QVERIFY(c->addApp(QStringLiteral("Firefox"), QStringLiteral("firefox")));
        QVERIFY(!c->addApp(QStringLiteral("Firefox"), QStringLiteral("firefox")));    // already listed
        // A package id is checked against the allowed form before it is listed; blanks, a
        // semicolon and a slash inside it are enough to refuse this one.
        QVERIFY(!c->addApp(QStringLiteral("Evil"), QStringLiteral("a;rm -rf /"))); // not a package id
        QCOMPARE(c->myListSubtitleText(), QStringLiteral("2 сайтов · 1 приложений"));

        c->removeEntry(0);
        c->removeEntry(7); // out of range: nothing
        c->setMyListEnabled(false);
        // Five accepted changes make five notices: two sites, one application, one removal and the
        // list switch. The three refused additions and the removal at index 7 stay silent.
        QCOMPARE(notices(spy), QStringList(5, SettingsController::kReconnectNotice));

        const QStringList stored = *w.prefs->getStringList(prefs::myExclusions);
        // Index 0 was bank.ru, so the other site and the application remain, in the order they
        // were added. Each entry is stored as its own JSON text.
        QCOMPARE(stored, (QStringList{SettingsMyEntry::site(QStringLiteral("gosuslugi.ru"), QStringLiteral("Госуслуги")).toJsonText(),
                                      SettingsMyEntry::app(QStringLiteral("Firefox"), QStringLiteral("firefox")).toJsonText()}));
        // Switching the list off keeps its entries in the store; only the flag changes.
        QCOMPARE(w.prefs->getBool(prefs::myListEnabled), std::optional<bool>(false));
        QCOMPARE(c->summary(), QStringLiteral("2 групп"));
        // What the connection sends: the list is off, so no own site.
        QVERIFY(!w.registry->exclusionsService()->getExcludedDomains().contains(QStringLiteral("gosuslugi.ru")));
    }

    void appPickerList()
    {
        SettingsWorld w;
        const auto c = w.open();
        // A fixed list replaces the installed applications, so the result does not depend on the
        // machine. The controller takes ownership of it.
        auto apps = std::make_unique<FixedApps>();
        apps->apps = {{QStringLiteral("zoom"), QStringLiteral("zoom"), {}, {}},
                      {QStringLiteral("Firefox"), QStringLiteral("firefox"), {}, {}},
                      {QStringLiteral("Zed"), QStringLiteral("dev.zed.Zed"), {}, {}}};
        c->setInstalledApps(std::move(apps));
        const QVariantList list = c->installedApps();
        QStringList names;
        for (const QVariant &a : list)
            names << a.toMap().value(QStringLiteral("name")).toString();
        // Character-code order: capitals first.
        QCOMPARE(names, (QStringList{"Firefox", "Zed", "zoom"}));
        // The filter ignores case: "Z" finds both "Zed" and "zoom". An empty query keeps the full
        // list.
        QCOMPARE(SettingsController::filterApps(list, QStringLiteral("Z")).size(), 2);
        QCOMPARE(SettingsController::filterApps(list, QString()).size(), 3);
    }

    void desktopEntries()
    {
        QTemporaryDir dir;
        QDir(dir.path()).mkpath(QStringLiteral("applications/sub"));
        // Writes below the applications folder made above. The folder for "sub/tool.desktop" has
        // to exist already, as QFile creates files but no folders.
        const auto write = [&](const QString &name, const QByteArray &text) {
            QFile f(dir.path() + QStringLiteral("/applications/") + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(text);
        };
        write(QStringLiteral("org.example.Editor.desktop"), "[Desktop Entry]\nType=Application\nName=Editor\n");
        // An entry marked NoDisplay is meant to stay out of menus, so the picker leaves it out
        // too. The next one is left out for its type, as a link is not an application.
        write(QStringLiteral("hidden.desktop"), "[Desktop Entry]\nType=Application\nName=Hidden\nNoDisplay=true\n");
        write(QStringLiteral("link.desktop"), "[Desktop Entry]\nType=Link\nName=Link\n");
        // Two rules in one entry: the subfolder joins the id with a dash, giving "sub-tool", and
        // the Name in the later action section must not replace "Tool".
        write(QStringLiteral("sub/tool.desktop"), "[Desktop Entry]\nType=Application\nName=Tool\n[Desktop Action x]\nName=Other\n");
        // The id comes from the file name, and one with a space is not a valid package id, so the
        // whole entry is skipped.
        write(QStringLiteral("bad name.desktop"), "[Desktop Entry]\nType=Application\nName=Bad\n");
        write(QStringLiteral("org.example.Mail.desktop"), "[Desktop Entry]\nType=Application\nName=Mail\nIcon=mail\n");
        QDir(dir.path()).mkpath(QStringLiteral("icons/hicolor/48x48/apps"));
        // Opening for writing creates the file, and nothing is put in it: the lookup needs the
        // file to be there, not a readable picture.
        QFile icon(dir.path() + QStringLiteral("/icons/hicolor/48x48/apps/mail.png"));
        QVERIFY(icon.open(QIODevice::WriteOnly));
        InstalledApps apps;
        // Only the temporary folder is searched, and the theme is set by hand, so the desktop the
        // test runs on has no influence.
        apps.dataDirs = {dir.path()};
        apps.iconTheme = QStringLiteral("hicolor");
        QStringList ids;
        // Joins id, name and icon file name with "=". An entry without an icon ends in a bare "=",
        // as for the editor and the tool.
        for (const InstalledApp &a : apps.list())
            ids << a.packageName + QLatin1Char('=') + a.name + QLatin1Char('=') + QFileInfo(a.iconPath).fileName();
        // The order of listing is not part of this test, so the result is sorted before comparing.
        ids.sort();
        QCOMPARE(ids, (QStringList{"org.example.Editor=Editor=", "org.example.Mail=Mail=mail.png", "sub-tool=Tool="}));
    }

    // An entry's Icon: a plain name is looked up in the desktop's theme, its
    // parents, hicolor and pixmaps, the size nearest 48 winning; an absolute
    // path must be an image; anything else shows the glyph.
    void appIcons_data()
    {
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("found"); // relative to the data folder; empty: none
        // hicolor also has an editor picture, at 32 pixels, but the chosen theme is searched
        // first.
        QTest::newRow("own theme beats hicolor") << "editor" << "icons/Deep/48/apps/editor.svg";
        // The sizes on disk are 16, 22 and 64. Their distances from 48 are 32, 26 and 16, so 64
        // wins.
        QTest::newRow("nearest size, larger first") << "mail" << "icons/hicolor/64x64/apps/mail.png";
        // The other candidates are a 16-pixel picture in the same theme and one in pixmaps. The
        // scalable folder suits 48 and beats both.
        QTest::newRow("scalable covers 48") << "player" << "icons/hicolor/scalable/apps/player.svg";
        // Deep has no viewer; its index names Base as the parent, and the search goes on there.
        QTest::newRow("parent theme") << "viewer" << "icons/Base/apps/48/viewer.png";
        QTest::newRow("second data folder") << "term" << "../second/icons/hicolor/48x48/apps/term.png";
        QTest::newRow("legacy pixmaps") << "old" << "pixmaps/old.xpm";
        QTest::newRow("name with extension") << "mail.png" << "icons/hicolor/64x64/apps/mail.png";
        // A picture of this name does exist in Base, but its folder has the context Status, and
        // only application icons are considered.
        QTest::newRow("only other contexts") << "status" << "";
        QTest::newRow("unknown") << "nothing" << "";
        // The mark "@" stands for the data folder, whose temporary path is not known when the rows
        // are built.
        QTest::newRow("absolute image") << "@/pixmaps/old.xpm" << "pixmaps/old.xpm";
        QTest::newRow("absolute, not an image") << "@/applications/tool.desktop" << "";
        QTest::newRow("absolute, missing") << "@/none.png" << "";
        // The file it points at is real in spirit only for a path walk; a name with a slash that
        // is not absolute is refused without a search.
        QTest::newRow("relative path") << "../pixmaps/old" << "";
        QTest::newRow("path in a name") << "apps/editor" << "";
        QTest::newRow("empty") << "" << "";
    }
    void appIcons()
    {
        QFETCH(QString, icon);
        QFETCH(QString, found);
        QTemporaryDir tmp;
        const QString base = tmp.path() + QStringLiteral("/first");
        const QString second = tmp.path() + QStringLiteral("/second");
        // Creates the missing folders first, so a test file can be placed at any depth. The
        // content is a single letter, which means the accepted absolute picture is not judged by
        // its content.
        const auto write = [](const QString &path, const QByteArray &text = "x") {
            QDir().mkpath(QFileInfo(path).path());
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(text);
        };
        // Deep lists its folders as size/context and Base below as context/size. Both layouts work
        // because folder, size and context are read from the index, not from the path.
        write(base + "/icons/Deep/index.theme",
              "[Icon Theme]\nName=Deep\nInherits=Base\nDirectories=48/apps\n\n[48/apps]\nSize=48\nContext=Applications\n");
        write(base + "/icons/Deep/48/apps/editor.svg");
        write(base + "/icons/Base/index.theme",
              "[Icon Theme]\nInherits=hicolor\nDirectories=apps/48,status/48\n[apps/48]\nSize=48\nContext=Applications\n"
              "[status/48]\nSize=48\nContext=Status\n");
        write(base + "/icons/Base/apps/48/viewer.png");
        write(base + "/icons/Base/status/48/status.png");
        // hicolor without its index: the usual folders are assumed.
        for (const char *f : {"16x16/apps/mail.png", "64x64/apps/mail.png", "22x22/apps/mail.png", "32x32/apps/editor.png",
                              "scalable/apps/player.svg", "16x16/apps/player.png"})
            write(base + "/icons/hicolor/" + QLatin1String(f));
        write(second + "/icons/hicolor/48x48/apps/term.png");
        write(base + "/pixmaps/old.xpm");
        write(base + "/pixmaps/player.png"); // a theme's picture wins over it
        write(base + "/applications/tool.desktop", "[Desktop Entry]\n");
        // The order of the data folders is the order of search: "first" comes before "second".
        // Only the term picture has to be looked for in the second one.
        const AppIconFinder finder({base, second}, QStringLiteral("Deep"));
        if (icon.startsWith(u'@'))
            icon = base + icon.mid(1);
        // cleanPath resolves the "../second" of one row, so the plain string comparison works. No
        // match is an empty string, not the bare data folder.
        const QString expected = found.isEmpty() ? QString() : QDir::cleanPath(base + u'/' + found);
        QCOMPARE(finder.find(icon), expected);
    }

    // The picker names what keeps applications in the tunnel: first what
    // no engine can make up for, then the engine, then the session.
    void appExclusionsMissing_data()
    {
        QTest::addColumn<QString>("kernel");
        QTest::addColumn<QByteArray>("mounts");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("engineSays");
        QTest::addColumn<QByteArray>("cgroup");
        QTest::addColumn<QString>("missing");
        // Lines in the format of the kernel's mountinfo: the fifth field is the mount point, and
        // the file system type follows the lone dash.
        const QByteArray unified = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
        // In the hybrid layout the main folder is a tmpfs and cgroup2 sits in "unified" below it,
        // next to the v1 controllers. That is enough for the check.
        const QByteArray hybrid = "30 23 0:26 / /sys/fs/cgroup ro - tmpfs tmpfs ro\n"
                                  "31 30 0:27 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
                                  "32 30 0:28 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n";
        const QByteArray v1 = "32 30 0:28 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n";
        // The right file system at a place where it is not expected; it is reported like a missing
        // one.
        const QByteArray elsewhere = "30 23 0:26 / /mnt/cg rw - cgroup2 cgroup2 rw\n";
        const QByteArray app = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-corvane-42.scope\n";
        const QByteArray session = "0::/user.slice/user-1000.slice/session-3.scope\n";
        const QByteArray otherUser = "0::/user.slice/user-1001.slice/user@1001.service/app.slice/x.scope\n";
        QTest::newRow("all there") << "6.1.0-18-amd64" << unified << "system" << true << app << "";
        QTest::newRow("hybrid mount") << "5.15.0" << hybrid << "system" << true << app << "";
        // Major and minor numbers decide: 5.10 is below 5.13, while 6.1 in the other rows passes
        // because its major number is higher, although 1 is less than 13. A suffix such as
        // "-28-amd64" does not disturb the reading.
        QTest::newRow("old kernel") << "5.10.0-28-amd64" << unified << "system" << true << app << "Нужно ядро Linux 5.13 или новее";
        // An unreadable version is treated as too old rather than as good enough.
        QTest::newRow("kernel unknown") << "" << unified << "system" << true << app << "Нужно ядро Linux 5.13 или новее";
        QTest::newRow("cgroup v1 only") << "6.1.0" << v1 << "system" << true << app << "Нужна единая иерархия cgroup v2";
        QTest::newRow("cgroup v2 elsewhere") << "6.1.0" << elsewhere << "system" << true << app << "Нужна единая иерархия cgroup v2";
        // The engine flag is false as well, but the answer names the missing system service: the
        // mode is judged before the flag.
        QTest::newRow("per-user engine") << "6.1.0" << unified << "user" << false << app << "Нужна системная служба Corvane";
        QTest::newRow("engine cannot") << "6.1.0" << unified << "system" << false << app
                                       << "Системная служба Corvane не поддерживает исключение приложений";
        QTest::newRow("no user manager") << "6.1.0" << unified << "system" << true << session
                                         << "Рабочий стол запускает приложения без systemd --user";
        // A service manager is there, but it belongs to user 1001 and the test runs the check for
        // 1000, so it does not count.
        QTest::newRow("another user's manager") << "6.1.0" << unified << "system" << true << otherUser
                                                << "Рабочий стол запускает приложения без systemd --user";
    }
    void appExclusionsMissing()
    {
        QFETCH(QString, kernel);
        QFETCH(QByteArray, mounts);
        QFETCH(QString, mode);
        QFETCH(bool, engineSays);
        QFETCH(QByteArray, cgroup);
        EngineCaps caps;
        caps.mode = mode;
        caps.fullTunnel = caps.killSwitch = mode == QLatin1String("system");
        caps.appExclusions = engineSays;
        // The namespace is needed: inside this slot the bare name would find the slot itself. The
        // last value in the braces is the user id compared with the cgroup path.
        QTEST(corvane::appExclusionsMissing(caps, {kernel, mounts, cgroup, 1000}), "missing");
    }

    // ---- subscription, account ------------------------------------------------------------------------

    void promo_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QJsonObject>("body");
        QTest::addColumn<QString>("success");
        QTest::addColumn<QString>("error");
        QTest::newRow("30 days") << 200 << QJsonObject{{"data", QJsonObject{{"daysAdded", 30}}}}
                                 << "+30 дней добавлено к подписке!" << "";
        QTest::newRow("rejected with a message") << 400 << QJsonObject{{"error", "Промокод уже использован"}} << ""
                                                 << "Промокод уже использован";
        // An answer of 200 is not enough for success. Without a numeric daysAdded the general
        // error is shown, and the string "30" in the next row is not converted.
        QTest::newRow("no daysAdded") << 200 << QJsonObject{{"data", QJsonObject{{"ok", true}}}} << "" << "Ошибка";
        QTest::newRow("daysAdded not a number") << 200 << QJsonObject{{"data", QJsonObject{{"daysAdded", "30"}}}} << "" << "Ошибка";
        QTest::newRow("empty error body") << 404 << QJsonObject{} << "" << "Ошибка";
    }
    void promo()
    {
        QFETCH(int, status);
        QFETCH(QJsonObject, body);
        QFETCH(QString, success);
        SettingsWorld w;
        w.signIn(5);
        w.api.replies.insert(QStringLiteral("/api/promo/apply"), {status, body});
        const auto c = w.open();
        c->setPromoText(QStringLiteral("  CORVANE30 "));
        // The backend's profile is changed before the code is sent, so the refresh that follows a
        // success has 35 days to bring back.
        if (success.isEmpty() == false)
            w.api.profileSubscription = SettingsWorld::subscription(QStringLiteral("Премиум (30 дней)"), 35, true,
                                                                    QStringLiteral("2030-01-01T00:00:00Z"));
        // The task is kept instead of awaited at once, because the busy flag must be seen while
        // the request is under way. It is already up when the call returns.
        auto task = c->_applyPromo();
        QVERIFY(c->promoApplying());
        await(std::move(task));
        QVERIFY(!c->promoApplying());
        QTEST(c->promoSuccess(), "success");
        QTEST(c->promoError(), "error");
        // Opening and refreshing send requests of their own, so the promo request is picked by the
        // end of its path.
        HttpRequest sentPromo;
        for (const HttpRequest &r : w.sent)
            if (r.path.endsWith(QLatin1String("/promo/apply")))
                sentPromo = r;
        // The code goes out trimmed, while the field itself keeps the spaces after a failure, so
        // the user can correct what was typed.
        QCOMPARE(sentPromo.body.value_or(QJsonObject()).value(QStringLiteral("code")).toString(), QStringLiteral("CORVANE30"));
        if (!success.isEmpty()) {
            QCOMPARE(c->promoText(), QString()); // emptied
            QCOMPARE(c->planStatus(), QStringLiteral("Активна · ещё 35 дн.")); // refreshed
        } else {
            QCOMPARE(c->promoText(), QStringLiteral("  CORVANE30 ")); // kept
        }
    }

    void promoBlankSendsNothing()
    {
        SettingsWorld w;
        w.signIn();
        const auto c = w.open();
        QSignalSpy changed(c.get(), &SettingsController::promoChanged);
        c->setPromoText(QStringLiteral("   "));
        // Setting the text may signal by itself; clearing here leaves only what the attempt would
        // emit.
        changed.clear();
        // A code of spaces ends the attempt before the busy flag is touched: no request and not
        // even a change signal.
        await(c->_applyPromo());
        QCOMPARE(w.api.count(QStringLiteral("/api/promo/apply")), 0);
        QCOMPARE(changed.count(), 0);
    }

    void promoNewAttemptClearsLines()
    {
        SettingsWorld w;
        w.signIn();
        w.api.replies.insert(QStringLiteral("/api/promo/apply"), {400, QJsonObject{{"error", "Нет такого"}}});
        const auto c = w.open();
        c->setPromoText(QStringLiteral("X"));
        await(c->_applyPromo());
        QCOMPARE(c->promoError(), QStringLiteral("Нет такого"));
        // The old error must vanish when the second attempt starts, not when its answer comes, so
        // it is checked before awaiting. The same reply is still set, and the await lets the
        // attempt finish before the world goes.
        auto task = c->_applyPromo();
        QCOMPARE(c->promoError(), QString());
        await(std::move(task));
    }

    void syncIsSingleFlight()
    {
        SettingsWorld w;
        w.signIn();
        const auto c = w.open();
        QSignalSpy spy(c.get(), &SettingsController::noticeRequested);
        // The second call finds a sync running and is dropped. One request and one notice prove
        // it; two would mean the guard is set too late.
        c->syncBotSubscription();
        c->syncBotSubscription();
        QVERIFY(c->syncRunning());
        QVERIFY(waitFor([&] { return !c->syncRunning(); }));
        QCOMPARE(w.api.count(QStringLiteral("/api/auth/sync-bot-subscription")), 1);
        QCOMPARE(notices(spy), QStringList{"Подписка обновлена"});
        // The second argument marks an error: false with this notice, true with the failed sync
        // below.
        QCOMPARE(spy.at(0).at(1).toBool(), false);
    }

    void syncFailure()
    {
        SettingsWorld w;
        w.signIn();
        w.api.replies.insert(QStringLiteral("/api/auth/sync-bot-subscription"), {400, QJsonObject{{"error", "Подписка в боте не найдена"}}});
        const auto c = w.open();
        QSignalSpy spy(c.get(), &SettingsController::noticeRequested);
        await(c->_syncBotSubscription());
        // The backend's own text is not shown here, unlike with promo codes. The failure holds
        // none of the network words, so the general line appears.
        QCOMPARE(notices(spy), QStringList{"Ошибка обновления подписки"});
        QCOMPARE(spy.at(0).at(1).toBool(), true);
        QVERIFY(!c->syncRunning());
    }

    void billing_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("opened");
        QTest::addColumn<QStringList>("notices");
        QTest::newRow("signed-in address") << false << "http://127.0.0.1:9/billing?s=abc" << QStringList();
        // The web session is refused, yet a page opens all the same: the plain login page, with a
        // notice that says why the user has to sign in again.
        QTest::newRow("fallback to the login page")
            << true << "https://corvane.example/login.html" << QStringList{"Не удалось перенести вход — откроется страница входа"};
    }
    void billing()
    {
        QFETCH(bool, fails);
        SettingsWorld w;
        w.signIn();
        if (fails)
            w.api.replies.insert(QStringLiteral("/api/auth/web-session"), {403, QJsonObject{{"error", "no"}}});
        const auto c = w.open();
        QSignalSpy spy(c.get(), &SettingsController::noticeRequested);
        await(c->_openBillingCabinet());
        // value(0) yields an empty string when nothing was opened, so the comparison fails cleanly
        // instead of reading past the end.
        QTEST(w.browser->opened.value(0), "opened");
        QTEST(notices(spy), "notices");
    }

    // Back from the browser (a purchase): the window turns active again and
    // the profile, with the plan, is read anew; leaving it reads nothing.
    void windowBackRefreshesTheProfile()
    {
        SettingsWorld w;
        w.signIn();
        const auto c = w.open();
        // Counts requests by the end of the path; each comparison adds 0 or 1.
        const auto profileReads = [&w] {
            int n = 0;
            for (const HttpRequest &r : w.sent)
                n += r.path.endsWith(QLatin1String("/auth/profile"));
            return n;
        };
        QTRY_VERIFY(profileReads() >= 1); // the refresh on opening
        // Gives further reads caused by the opening time to arrive, so the count taken next is a
        // steady base.
        QTest::qWait(50);
        const int before = profileReads();
        w.api.profileSubscription =
            w.subscription(QStringLiteral("Годовой (365 дней)"), 365, true, QStringLiteral("2031-01-01T00:00:00Z"));
        // The signal is emitted by hand, since a test run cannot rely on a window manager to move
        // the focus.
        emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
        QTest::qWait(50);
        QCOMPARE(profileReads(), before);
        emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
        // Exactly one more read: the return to the active state must not start two.
        QTRY_COMPARE(profileReads(), before + 1);
        QTRY_COMPARE(c->planTitle(), QStringLiteral("Годовой"));
    }

    void legalPagesOnlyKnownOnes()
    {
        SettingsWorld w;
        const auto c = w.open();
        c->openLegalPage(QStringLiteral("privacy"));
        c->openLegalPage(QStringLiteral("oferta"));
        // The argument is looked up among known pages and not pasted into the address, so an
        // unknown one opens nothing.
        c->openLegalPage(QStringLiteral("../evil"));
        QCOMPARE(w.browser->opened, (QStringList{"https://corvane.example/privacy", "https://corvane.example/oferta"}));
    }

    void killSwitch()
    {
        SettingsWorld w;
        w.signIn();
        w.prefs->setBool(prefs::killSwitch, true);
        const auto c = w.open();
        QVERIFY(c->killSwitch()); // loaded on opening
        QSignalSpy notice(c.get(), &SettingsController::noticeRequested);
        QSignalSpy changed(c.get(), &SettingsController::killSwitchChanged);
        // Taken after sign-in and opening, so calls made by those do not count against the switch.
        const int callsBefore = int(w.channel->calls.size());
        c->setKillSwitch(false);
        QCOMPARE(w.prefs->getBool(prefs::killSwitch), std::optional<bool>(false));
        QVERIFY(!w.registry->killSwitchProvider()->value());
        QCOMPARE(changed.count(), 1);
        // Unlike the exclusions, this switch asks for no reconnect notice.
        QCOMPARE(notice.count(), 0);
        QCOMPARE(int(w.channel->calls.size()), callsBefore); // the tunnel is left alone

        // A store that cannot be written leaves the switch as it was.
        w.prefs->failing = true;
        // The last value that was stored is false, so false is what must still be shown after the
        // failed write.
        c->setKillSwitch(true);
        QVERIFY(!c->killSwitch());
    }

    void accountRows_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("telegram");
        QTest::addColumn<QString>("shownEmail");
        QTest::newRow("e-mail account") << "a@corvane.example" << "" << "a@corvane.example";
        // An account made through Telegram carries a generated address; the screen shows none and
        // relies on the Telegram id.
        QTest::newRow("Telegram-only") << "tg_1@tg.corvane.example" << "100200300" << "";
    }
    void accountRows()
    {
        QFETCH(QString, email);
        QFETCH(QString, telegram);
        SettingsWorld w;
        QJsonObject user{{"id", "u1"}, {"email", email}, {"vlessUuid", "v"}};
        // The key is left out for the e-mail account instead of being sent empty.
        if (!telegram.isEmpty())
            user.insert(QStringLiteral("telegramId"), telegram);
        await(w.registry->authProvider()->loginFromResponse(QJsonObject{{"user", user}}));
        const auto c = w.open();
        QTEST(c->email(), "shownEmail");
        QCOMPARE(c->telegramId(), telegram);
        // The login answer has no subscription in it, so the header falls back to the line for a
        // user without a plan.
        QCOMPARE(c->planTitle(), QStringLiteral("Нет подписки"));
        QVERIFY(!c->subscriptionActive());
    }

    void signOut()
    {
        SettingsWorld w;
        w.signIn();
        const auto c = w.open();
        QSignalSpy nav(c.get(), &SettingsController::navigateRequested);
        // When the task ends, the whole sign-out is done: the way to the login screen was asked
        // for once, the user is cleared and the tunnel is down.
        await(c->_signOut());
        QCOMPARE(nav.count(), 1);
        QCOMPARE(nav.at(0).at(0).toString(), QStringLiteral("/login"));
        QVERIFY(!w.registry->authProvider()->state().user());
        QCOMPARE(w.registry->vpnProvider()->state().status(), VpnStatus::Disconnected);
    }
};

// The tests use qGuiApp and its state signal, so the guiless main of the router test would not do
// here.
QTEST_MAIN(TestSettings)
#include "test_settings.moc"
