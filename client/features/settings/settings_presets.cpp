/*
 * Holds the preset services as literals in code and serves them from one shared, read-only object.
 * The first call to presetGroups() runs build(), which assembles the groups through item(); later
 * calls return the same catalogue without building again. Nothing here changes it afterwards, so
 * an edit to the literals is the way to add, drop or reorder a service.
 */
#include "settings_presets.h"

namespace corvane {

namespace {

// The id is read as Latin-1, so keep it to plain ASCII: a Cyrillic id would turn into one wrong
// character per byte. Titles arrive as ready QStrings and have no such limit. The domain list is
// taken by value and moved on, so the temporary made from the braces at the call is not copied
// again.
SettingsServiceItem item(const char *id, const QString &title, QStringList domains)
{
    return SettingsServiceItem{QString::fromLatin1(id), title, std::move(domains)};
}

// Ids are distinct across the groups as well as inside each one; keep that when adding an entry.
PresetCatalogue build()
{
    // Banks: the main site, plus the online bank where it lives on a domain
    // of its own; sub-domains are covered by the domain rules anyway.
    SettingsPresetGroup banks{
        QStringLiteral("banks"),
        QStringLiteral("Банки и финансы"),
        QStringLiteral("account_balance"),
        {
            item("sber", QStringLiteral("Сбербанк"), {"sberbank.ru", "sber.ru", "online.sberbank.ru"}),
            item("tbank", QStringLiteral("Т-Банк"), {"tbank.ru", "tinkoff.ru"}),
            item("vtb", QStringLiteral("ВТБ"), {"vtb.ru"}),
            item("alfa", QStringLiteral("Альфа-Банк"), {"alfabank.ru"}),
            item("raiffeisen", QStringLiteral("Райффайзен"), {"raiffeisen.ru"}),
            item("gazprom", QStringLiteral("Газпромбанк"), {"gazprombank.ru"}),
            item("sovcom", QStringLiteral("Совкомбанк"), {"sovcombank.ru"}),
            item("rosbank", QStringLiteral("Росбанк"), {"rosbank.ru"}),
            item("otkrytie", QStringLiteral("Открытие"), {"open.ru"}),
            item("mtsbank", QStringLiteral("МТС Банк"), {"mtsbank.ru"}),
            item("pochta", QStringLiteral("Почта Банк"), {"pochtabank.ru"}),
            item("sbp", QStringLiteral("СБП"), {"sbp.nspk.ru", "nspk.ru"}),
            item("gosuslugi", QStringLiteral("Госуслуги"), {"gosuslugi.ru", "esia.gosuslugi.ru"}),
            item("nalog", QStringLiteral("Налоговая (ФНС)"), {"nalog.gov.ru"}),
            item("cbr", QStringLiteral("Банк России"), {"cbr.ru"}),
        }};

    // Domains may nest across entries. That of yamus lies under the first domain of yandex in the
    // next group, and the first of vkmusic lies under the first of vk. The narrow entry names one
    // service, while the broad one takes it in as well through the sub-domain rule.
    SettingsPresetGroup social{
        QStringLiteral("social"),
        QStringLiteral("Соцсети и стриминги"),
        QStringLiteral("play_circle"),
        {
            item("max", QStringLiteral("MAX"), {"max.ru", "oneme.ru"}),
            item("vk", QStringLiteral("ВКонтакте"), {"vk.com", "vk.ru", "userapi.com"}),
            item("ok", QStringLiteral("Одноклассники"), {"ok.ru"}),
            item("mailru", QStringLiteral("Mail.ru"), {"mail.ru", "imgsmail.ru"}),
            item("rutube", QStringLiteral("Rutube"), {"rutube.ru"}),
            item("kinopoisk", QStringLiteral("Кинопоиск"), {"kinopoisk.ru"}),
            item("ivi", QStringLiteral("IVI"), {"ivi.ru"}),
            item("okko", QStringLiteral("Okko"), {"okko.tv"}),
            item("premier", QStringLiteral("Premier"), {"premier.one"}),
            item("start", QStringLiteral("Start"), {"start.ru"}),
            item("wink", QStringLiteral("Wink"), {"wink.ru"}),
            item("yamus", QStringLiteral("Яндекс Музыка"), {"music.yandex.ru"}),
            item("sberzvuk", QStringLiteral("СберЗвук"), {"zvuk.com"}),
            item("vkmusic", QStringLiteral("VK Музыка"), {"music.vk.com", "boom.ru"}),
        }};

    // The first domain of yandex also covers yafood, yamarket and lavka, but just part of yataxi
    // and delivery: each of those has a second domain elsewhere, so it needs its own entry to be
    // complete.
    SettingsPresetGroup services{
        QStringLiteral("services"),
        QStringLiteral("Сервисы"),
        QStringLiteral("design_services"),
        {
            item("yandex", QStringLiteral("Яндекс"), {"yandex.ru", "ya.ru", "yandex.net"}),
            item("yafood", QStringLiteral("Яндекс Еда"), {"eda.yandex.ru"}),
            item("yataxi", QStringLiteral("Яндекс Такси"), {"taxi.yandex.ru", "go.yandex"}),
            item("yamarket", QStringLiteral("Яндекс Маркет"), {"market.yandex.ru", "pokupki.market.yandex.ru"}),
            item("lavka", QStringLiteral("Яндекс Лавка"), {"lavka.yandex.ru"}),
            item("sbermarket", QStringLiteral("СберМаркет"), {"sbermarket.ru"}),
            item("samokat", QStringLiteral("Самокат"), {"samokat.ru"}),
            item("delivery", QStringLiteral("Delivery Club"), {"delivery-club.ru", "market-delivery.yandex.ru"}),
            item("ozon", QStringLiteral("Ozon"), {"ozon.ru", "ozon.com", "ozone.ru"}),
            item("wb", QStringLiteral("Wildberries"), {"wildberries.ru", "wb.ru"}),
            item("avito", QStringLiteral("Авито"), {"avito.ru"}),
            item("hh", QStringLiteral("HeadHunter"), {"hh.ru", "headhunter.ru"}),
            item("2gis", QStringLiteral("2ГИС"), {"2gis.ru", "2gis.com"}),
            item("cian", QStringLiteral("Циан"), {"cian.ru"}),
        }};

    // The order in this list is the display order.
    return {banks, social, services};
}

} // namespace

const PresetCatalogue &presetGroups()
{
    // A function-local static is built on first use, and the language makes that thread-safe. The
    // returned reference stays valid until the program shuts down.
    static const PresetCatalogue catalogue = build();
    return catalogue;
}

} // namespace corvane
