// Split-tunnel exclusions: the preset catalogue, the domains sent with a
// configuration request, the personal list's stored form and the
// reconciliation of the stored service lists.

#include "core/services/exclusions_service.h"
#include "core/storage/preferences.h"
#include "features/settings/settings_presets.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

using namespace corvane;

namespace {

// The text is put together by hand, so a row can hold entries the app itself would not write, such
// as an empty domain or an app without `packageName`. Nothing is escaped: the arguments must not
// contain quotes or backslashes.
QString site(const QString &domain, const QString &type = QStringLiteral("domain"))
{
    return QStringLiteral("{\"name\":\"n\",\"domain\":\"%1\",\"type\":\"%2\"}").arg(domain, type);
}

// A two-group catalogue small enough to follow in a test.
PresetCatalogue tinyCatalogue(bool withNewcomer = false)
{
    // "shared.ru" belongs to both "a" and "c", across the two groups, which is what the rows about
    // repeated domains rely on.
    PresetCatalogue c{
        {"g1", "G1", "account_balance", {{"a", "A", {"a.ru", "shared.ru"}}, {"b", "B", {"b.ru"}}}},
        {"g2", "G2", "play_circle", {{"c", "C", {"c.ru", "shared.ru"}}}},
    };
    // Appended to the last group, so the ids read "a", "b", "c", "new" in catalogue order.
    if (withNewcomer)
        c[1].services.append({"new", "New", {"new.ru"}});
    return c;
}

} // namespace

class ExclusionsTest : public QObject {
    Q_OBJECT

private slots:
    void catalogueShape()
    {
        const PresetCatalogue &groups = presetGroups();
        QCOMPARE(groups.size(), 3);
        const QStringList ids{"banks", "social", "services"};
        const QStringList titles{"Банки и финансы", "Соцсети и стриминги", "Сервисы"};
        const QStringList icons{"account_balance", "play_circle", "design_services"};
        const QList<int> counts{15, 14, 14};
        QSet<QString> seen;
        int total = 0;
        static const QRegularExpression domainRe("^[a-z0-9-]+(\\.[a-z0-9-]+)+$");
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(groups[i].id, ids[i]);
            QCOMPARE(groups[i].title, titles[i]);
            QCOMPARE(groups[i].icon, icons[i]);
            QCOMPARE(groups[i].services.size(), counts[i]);
            for (const SettingsServiceItem &s : groups[i].services) {
                // `seen` lives across the groups, so an id may not repeat anywhere in the
                // catalogue. A repeat would overwrite the earlier service in the map that
                // `presetDomainsMap()` checks.
                QVERIFY2(!seen.contains(s.id), qPrintable(s.id));
                seen.insert(s.id);
                for (const QString &d : s.domains)
                    QVERIFY2(domainRe.match(d).hasMatch(), qPrintable(d));
            }
            total += int(groups[i].services.size());
        }
        QCOMPARE(total, 43);
    }

    // Every service, in order, with its title and its number of domains.
    void catalogueServices()
    {
        const QList<std::tuple<QString, QString, int>> expected{
            {"sber", "Сбербанк", 3},        {"tbank", "Т-Банк", 2},          {"vtb", "ВТБ", 1},
            {"alfa", "Альфа-Банк", 1},      {"raiffeisen", "Райффайзен", 1}, {"gazprom", "Газпромбанк", 1},
            {"sovcom", "Совкомбанк", 1},    {"rosbank", "Росбанк", 1},       {"otkrytie", "Открытие", 1},
            {"mtsbank", "МТС Банк", 1},     {"pochta", "Почта Банк", 1},     {"sbp", "СБП", 2},
            {"gosuslugi", "Госуслуги", 2},  {"nalog", "Налоговая (ФНС)", 1}, {"cbr", "Банк России", 1},
            {"max", "MAX", 2},              {"vk", "ВКонтакте", 3},          {"ok", "Одноклассники", 1},
            {"mailru", "Mail.ru", 2},       {"rutube", "Rutube", 1},         {"kinopoisk", "Кинопоиск", 1},
            {"ivi", "IVI", 1},              {"okko", "Okko", 1},             {"premier", "Premier", 1},
            {"start", "Start", 1},          {"wink", "Wink", 1},             {"yamus", "Яндекс Музыка", 1},
            {"sberzvuk", "СберЗвук", 1},    {"vkmusic", "VK Музыка", 2},     {"yandex", "Яндекс", 3},
            {"yafood", "Яндекс Еда", 1},    {"yataxi", "Яндекс Такси", 2},   {"yamarket", "Яндекс Маркет", 2},
            {"lavka", "Яндекс Лавка", 1},   {"sbermarket", "СберМаркет", 1}, {"samokat", "Самокат", 1},
            {"delivery", "Delivery Club", 2}, {"ozon", "Ozon", 3},           {"wb", "Wildberries", 2},
            {"avito", "Авито", 1},          {"hh", "HeadHunter", 2},         {"2gis", "2ГИС", 2},
            {"cian", "Циан", 1},
        };
        QList<SettingsServiceItem> all;
        for (const auto &g : presetGroups())
            all << g.services;
        // Comes before the loop because `expected` is indexed by the position in `all`. The order
        // counts too: moving a service in the catalogue fails here.
        QCOMPARE(all.size(), expected.size());
        for (qsizetype i = 0; i < all.size(); ++i) {
            const auto &[id, title, domains] = expected[i];
            QCOMPARE(all[i].id, id);
            QCOMPARE(all[i].title, title);
            QCOMPARE(int(all[i].domains.size()), domains);
        }
    }

    // What goes with a connection: the domains of the switched-on services
    // and of the personal list, and the personal list's applications.
    void excludedDomains_data()
    {
        // A `QVariant` keeps "never stored" apart from a stored empty list or a stored `false`,
        // which a plain column type could not do.
        QTest::addColumn<QVariant>("enabled");      // QStringList, or invalid for absent
        QTest::addColumn<QVariant>("myListEnabled"); // bool, or invalid for absent
        QTest::addColumn<QStringList>("mine");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QStringList>("apps");
        const QVariant absent;
        const QString browser = SettingsMyEntry::app("Browser", "org.example.Browser").toJsonText();
        QTest::newRow("nothing stored") << absent << absent << QStringList{} << QStringList{} << QStringList{};
        QTest::newRow("services absent, personal list applies")
            << absent << absent << QStringList{site("my.ru")} << QStringList{"my.ru"} << QStringList{};
        // Services follow the stored order, not the catalogue's: "c" gives c.ru and shared.ru,
        // then "a" adds only a.ru because shared.ru is already there. The personal a.ru is dropped
        // for the same reason and z.ru comes last.
        QTest::newRow("shared domain once, at its first place")
            << QVariant(QStringList{"c", "a"}) << absent << QStringList{site("a.ru"), site("z.ru")}
            << QStringList{"c.ru", "shared.ru", "a.ru", "z.ru"} << QStringList{};
        QTest::newRow("repeated and unknown ids")
            << QVariant(QStringList{"b", "gone", "b"}) << absent << QStringList{} << QStringList{"b.ru"} << QStringList{};
        // The switch covers the whole personal list: the browser is missing from the applications
        // just as my.ru is from the domains.
        QTest::newRow("personal list off") << QVariant(QStringList{"b"}) << QVariant(false)
                                           << QStringList{site("my.ru"), browser} << QStringList{"b.ru"} << QStringList{};
        // The browser is stored twice and comes out once, so packages are freed of repeats as
        // domains are.
        QTest::newRow("personal list on") << absent << QVariant(true) << QStringList{site("my.ru"), browser, browser}
                                          << QStringList{"my.ru"} << QStringList{"org.example.Browser"};
        // A missing type counts as a domain, and an app without `packageName` falls back to its
        // `domain`, which gives com.bank.app. Text that is no JSON object, an empty or non-text
        // domain and an app id with a space and a semicolon are each skipped without losing the
        // entries after them.
        QTest::newRow("odd personal entries")
            << absent << absent
            << QStringList{"{\"name\":\"no type\",\"domain\":\"notype.ru\"}", "not json", "[1]", site(""),
                           site("com.bank.app", "app"), "{\"domain\":5}", site("ok.ru"),
                           "{\"name\":\"x\",\"domain\":\"\",\"type\":\"app\"}", site("bad id;x", "app")}
            << QStringList{"notype.ru", "ok.ru"} << QStringList{"com.bank.app"};
    }
    void excludedDomains()
    {
        QFETCH(QVariant, enabled);
        QFETCH(QVariant, myListEnabled);
        QFETCH(QStringList, mine);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, apps);
        MemoryPreferences prefs;
        // An absent value writes nothing, so the service meets a key that is really missing and
        // has to apply its default: no services, but the personal list switched on.
        if (enabled.isValid())
            prefs.setStringList(prefs::enabledServices, enabled.toStringList());
        if (myListEnabled.isValid())
            prefs.setBool(prefs::myListEnabled, myListEnabled.toBool());
        if (!mine.isEmpty())
            prefs.setStringList(prefs::myExclusions, mine);
        ExclusionsService service(&prefs, tinyCatalogue());
        QCOMPARE(service.getExcludedDomains(), expected);
        QCOMPARE(service.getExcludedPackages(), apps);
    }

    void presetDomainsMap()
    {
        PresetCatalogue c = tinyCatalogue();
        // The second "a" sits in the later group, so the map keeps three keys, not four, and holds
        // the domains of the last one.
        c[1].services.append({"a", "A again", {"later.ru"}});
        MemoryPreferences prefs;
        ExclusionsService service(&prefs, c);
        const auto map = service._presetDomains();
        QCOMPARE(map.size(), 3);
        QCOMPARE(map.value("a"), QStringList{"later.ru"}); // a later repeat replaces
        QCOMPARE(ExclusionsService(&prefs, presetGroups())._presetDomains().value("sber").size(), 3);
    }

    void reconciliation_data()
    {
        // The known list records which ids an earlier run has already seen. It is what tells a
        // service that is new in the catalogue from one the user has switched off.
        QTest::addColumn<QVariant>("known");   // invalid: absent
        QTest::addColumn<QVariant>("enabled"); // invalid: absent
        QTest::addColumn<bool>("newcomer");    // the catalogue gained "new"
        QTest::addColumn<QStringList>("expectedEnabled");
        QTest::addColumn<bool>("written");
        const QVariant absent;
        QTest::newRow("fresh installation: all on") << absent << absent << false << QStringList{"a", "b", "c"} << true;
        QTest::newRow("nothing new: untouched")
            << QVariant(QStringList{"a", "b", "c"}) << QVariant(QStringList{"b"}) << false << QStringList{"b"} << false;
        // Only "new" is missing from the known list, so it alone is appended. "a" and "c" are
        // known and not enabled, which means switched off, and they stay off.
        QTest::newRow("new service switched on once")
            << QVariant(QStringList{"a", "b", "c"}) << QVariant(QStringList{"b"}) << true << QStringList{"b", "new"}
            << true;
        QTest::newRow("switched off stays off, unknown ids kept")
            << QVariant(QStringList{"a", "b", "c", "new"}) << QVariant(QStringList{"gone", "c"}) << true
            << QStringList{"gone", "c"} << false;
        // With no known list each catalogue id counts as new, so "b" and "c" are added behind the
        // stored "a".
        QTest::newRow("older installation without known list")
            << absent << QVariant(QStringList{"a"}) << false << QStringList{"a", "b", "c"} << true;
        // A missing enabled list stands for all services, "new" among them, and the step that adds
        // new ids must not append it a second time.
        QTest::newRow("known list without enabled list: no duplicates")
            << QVariant(QStringList{"a", "b", "c"}) << absent << true << QStringList{"a", "b", "c", "new"} << true;
    }
    void reconciliation()
    {
        QFETCH(QVariant, known);
        QFETCH(QVariant, enabled);
        QFETCH(bool, newcomer);
        QFETCH(QStringList, expectedEnabled);
        QFETCH(bool, written);
        MemoryPreferences prefs;
        if (known.isValid())
            prefs.setStringList(prefs::knownServices, known.toStringList());
        if (enabled.isValid())
            prefs.setStringList(prefs::enabledServices, enabled.toStringList());
        ExclusionsService service(&prefs, tinyCatalogue(newcomer));
        // Taken before the reconciliation, as the value the known list must hold afterwards
        // whenever something was written.
        const QStringList all = service.allServiceIds();
        QCOMPARE(service.reconcileServices(), expectedEnabled);
        if (written) {
            QCOMPARE(prefs.getStringList(prefs::knownServices).value(), all);
            QCOMPARE(prefs.getStringList(prefs::enabledServices).value(), expectedEnabled);
        } else {
            // Compares optionals, so a known list that was absent would have to stay absent, not
            // turn into an empty one.
            QCOMPARE(prefs.getStringList(prefs::knownServices), known.isValid() ? std::optional(known.toStringList()) : std::nullopt);
        }
        // A second run changes nothing more.
        QCOMPARE(service.reconcileServices(), expectedEnabled);
    }

    void personalEntries()
    {
        // Compared as text, so the key order is fixed as well: name first, type last. A
        // `QJsonObject` sorts its keys and would put "domain" first.
        QCOMPARE(SettingsMyEntry::site("bank.ru").toJsonText(),
                 QString("{\"name\":\"bank.ru\",\"domain\":\"bank.ru\",\"type\":\"domain\"}"));
        QCOMPARE(SettingsMyEntry::site("bank.ru", "Мой банк").name, QString("Мой банк"));
        // The quotes in the name check the escaping, both in the written text and on the way back
        // through the parser.
        const SettingsMyEntry app = SettingsMyEntry::app("Банк \"Онлайн\"", "com.bank.app");
        QCOMPARE(app.toJsonText(),
                 QString("{\"name\":\"Банк \\\"Онлайн\\\"\",\"domain\":\"com.bank.app\",\"packageName\":\"com.bank.app\",\"type\":\"app\"}"));
        // Round trip through the stored text.
        const auto parsed = ExclusionsService::_parseExclusion(app.toJsonText());
        QVERIFY(parsed);
        const SettingsMyEntry back = SettingsMyEntry::fromJson(*parsed);
        QCOMPARE(back.name, app.name);
        QCOMPARE(back.packageName.value(), QString("com.bank.app"));
        QCOMPARE(back.type, QString("app"));
        // Defaults of a sparse object.
        const SettingsMyEntry sparse = SettingsMyEntry::fromJson(QJsonObject{{"name", 3}});
        // A number where text is expected reads as empty, and a missing package stays unset
        // instead of becoming an empty string.
        QVERIFY(sparse.name.isEmpty() && sparse.domain.isEmpty() && !sparse.packageName);
        QCOMPARE(sparse.type, QString("domain"));
        // A JSON string is not an object, so parsing gives no value.
        QVERIFY(!ExclusionsService::_parseExclusion("\"text\""));
        QVERIFY(!sparse.toJson().contains("packageName"));
    }
};

QTEST_GUILESS_MAIN(ExclusionsTest)
#include "test_exclusions.moc"
