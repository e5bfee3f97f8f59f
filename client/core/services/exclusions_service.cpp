/*
 * Turns stored preferences and a service catalogue into lists of excluded domains and
 * applications. getExcludedDomains() joins the domains of switched-on services with the sites of
 * the personal list, and getExcludedPackages() takes the applications of that list. Both read
 * stored entries through _parseExclusion() and drop repeats with OrderedTexts. reconcileServices()
 * is the one method here that writes preferences; the others only read. The entry type converts
 * between JSON objects, its fields and the stored text.
 */
#include "exclusions_service.h"

#include "../storage/preferences.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QLoggingCategory>
#include <QSet>

Q_LOGGING_CATEGORY(lcExclusions, "corvane.exclusions")

namespace corvane {

namespace {

const QString kName = QStringLiteral("name");
const QString kDomain = QStringLiteral("domain");
const QString kPackageName = QStringLiteral("packageName");
const QString kType = QStringLiteral("type");
const QString kTypeDomain = QStringLiteral("domain");
const QString kTypeApp = QStringLiteral("app");

// The fallback stands in for a missing key or a value that is not text; an empty text is returned
// as it is.
QString textOr(const QJsonObject &o, const QString &key, const QString &fallback)
{
    const QJsonValue v = o.value(key);
    return v.isString() ? v.toString() : fallback;
}

// A JSON string literal, quotes included.
QString jsonString(const QString &text)
{
    // QJsonDocument takes only an array or an object at the top, so the text is wrapped in an
    // array to get Qt's escaping, and the two brackets are then cut: ["a"] becomes "a" with its
    // quotes.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

// An ordered set of texts: keeps the position of the first insertion.
struct OrderedTexts {
    QStringList items;
    QSet<QString> seen;
    // Both members must change together: `seen` answers the lookup, `items` keeps the order.
    // Adding b, a, b leaves b, a.
    void add(const QString &t)
    {
        if (!seen.contains(t)) {
            seen.insert(t);
            items.append(t);
        }
    }
};

} // namespace

// ---- SettingsMyEntry --------------------------------------------------------

SettingsMyEntry SettingsMyEntry::fromJson(const QJsonObject &json)
{
    SettingsMyEntry e;
    e.name = textOr(json, kName, QString());
    e.domain = textOr(json, kDomain, QString());
    // Stays unset when missing or not text, and toJson() then omits the key; an empty text counts
    // as set and is written back.
    const QJsonValue package = json.value(kPackageName);
    if (package.isString())
        e.packageName = package.toString();
    // An entry without a type is a site; the readers of the stored list use the same default.
    e.type = textOr(json, kType, kTypeDomain);
    return e;
}

QJsonObject SettingsMyEntry::toJson() const
{
    QJsonObject o{{kName, name}, {kDomain, domain}, {kType, type}};
    if (packageName)
        o.insert(kPackageName, *packageName);
    return o;
}

QString SettingsMyEntry::toJsonText() const
{
    // Written by hand: the stored form keeps its keys in a fixed order, which
    // QJsonObject (sorted keys) would not.
    QString out = QStringLiteral("{\"name\":") + jsonString(name) + QStringLiteral(",\"domain\":") + jsonString(domain);
    if (packageName)
        out += QStringLiteral(",\"packageName\":") + jsonString(*packageName);
    out += QStringLiteral(",\"type\":") + jsonString(type) + QLatin1Char('}');
    return out;
}

SettingsMyEntry SettingsMyEntry::site(const QString &domain, const QString &label)
{
    SettingsMyEntry e;
    e.domain = domain;
    // A blank label gives way to the domain; any other label is kept as typed, outer spaces
    // included.
    e.name = label.trimmed().isEmpty() ? domain : label;
    e.type = kTypeDomain;
    return e;
}

SettingsMyEntry SettingsMyEntry::app(const QString &displayName, const QString &packageId)
{
    SettingsMyEntry e;
    e.name = displayName;
    // getExcludedPackages() falls back to this field when an entry has no usable packageName.
    e.domain = packageId;
    e.packageName = packageId;
    e.type = kTypeApp;
    return e;
}

// ---- ExclusionsService ------------------------------------------------------

ExclusionsService::ExclusionsService(PreferencesStore *preferences, PresetCatalogue catalogue)
    : m_prefs(preferences), m_catalogue(std::move(catalogue))
{
}

QHash<QString, QStringList> ExclusionsService::_presetDomains() const
{
    QHash<QString, QStringList> out;
    for (const SettingsPresetGroup &group : m_catalogue)
        for (const SettingsServiceItem &service : group.services)
            out.insert(service.id, service.domains);
    return out;
}

QStringList ExclusionsService::getExcludedDomains() const
{
    const QStringList enabled = m_prefs->getStringList(prefs::enabledServices).value_or(QStringList());
    // Without a catalogue the stored ids cannot be turned into domains; the personal list below
    // still applies.
    if (m_catalogue.isEmpty() && !enabled.isEmpty())
        qCWarning(lcExclusions) << "no preset catalogue: switched-on services are not excluded";
    const QHash<QString, QStringList> presets = _presetDomains();
    OrderedTexts domains;
    QSet<QString> doneIds;
    for (const QString &id : enabled) {
        if (doneIds.contains(id))
            continue;
        doneIds.insert(id);
        const auto it = presets.constFind(id);
        // An id the catalogue does not have adds no domains, and its stored entry is left alone.
        if (it == presets.constEnd())
            continue;
        for (const QString &d : *it)
            domains.add(d);
    }
    // A preference that was never stored counts as on, here and in getExcludedPackages().
    if (m_prefs->getBool(prefs::myListEnabled).value_or(true)) {
        for (const QString &d : _userDomains(m_prefs))
            domains.add(d);
    }
    return domains.items;
}

QStringList ExclusionsService::getExcludedPackages() const
{
    OrderedTexts packages;
    if (!m_prefs->getBool(prefs::myListEnabled).value_or(true))
        return packages.items;
    const QStringList stored = m_prefs->getStringList(prefs::myExclusions).value_or(QStringList());
    for (const QString &text : stored) {
        const auto entry = _parseExclusion(text);
        if (!entry || textOr(*entry, kType, kTypeDomain) != kTypeApp)
            continue;
        const QJsonValue package = entry->value(QStringLiteral("packageName"));
        // The package id wins; when it is missing, not text or empty, the domain field is used,
        // and the pattern below is tested on whichever was taken.
        const QJsonValue id = package.isString() && !package.toString().isEmpty() ? package : entry->value(kDomain);
        // Only what a desktop-file id can be: the engine refuses a start
        // that names anything else, and one odd entry must not cost the tunnel.
        static const QRegularExpression desktopId(QStringLiteral("^[A-Za-z0-9._-]{1,255}$"));
        if (id.isString() && desktopId.match(id.toString()).hasMatch())
            packages.add(id.toString());
    }
    return packages.items;
}

// Keeps stored order and repeats; getExcludedDomains() removes the repeats when it merges. Entries
// that cannot be parsed or have no domain text are skipped, so one bad entry does not spoil the
// list.
QStringList ExclusionsService::_userDomains(PreferencesStore *preferences)
{
    QStringList out;
    const QStringList stored = preferences->getStringList(prefs::myExclusions).value_or(QStringList());
    for (const QString &text : stored) {
        const auto entry = _parseExclusion(text);
        if (!entry)
            continue;
        if (textOr(*entry, kType, kTypeDomain) != kTypeDomain)
            continue; // applications are not sent
        const QJsonValue domain = entry->value(kDomain);
        if (domain.isString() && !domain.toString().isEmpty())
            out.append(domain.toString());
    }
    return out;
}

// Broken JSON, an empty text and a top-level array all give nothing.
std::optional<QJsonObject> ExclusionsService::_parseExclusion(const QString &text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

QStringList ExclusionsService::allServiceIds() const
{
    QStringList ids;
    for (const SettingsPresetGroup &group : m_catalogue)
        for (const SettingsServiceItem &service : group.services)
            ids.append(service.id);
    return ids;
}

QStringList ExclusionsService::reconcileServices() const
{
    const QStringList all = allServiceIds();
    const auto storedKnown = m_prefs->getStringList(prefs::knownServices);
    const auto storedEnabled = m_prefs->getStringList(prefs::enabledServices);
    // Without a stored known list, the enabled list stands in for it, so each catalogue service
    // missing from it counts as new and is switched on. With neither stored, the whole catalogue
    // is both known and enabled.
    const QStringList known = storedKnown ? *storedKnown : storedEnabled ? *storedEnabled : all;

    QStringList added;
    for (const QString &id : all)
        if (!known.contains(id))
            added.append(id);

    // With catalogue a, b, c, known a, b and enabled a, only c is new: the result is a, c, and b
    // stays off because it was known.
    QStringList enabled = storedEnabled ? *storedEnabled : all;
    // An id already on must not be listed twice: switching it off in the
    // editor would then remove one copy and leave it on.
    for (const QString &id : added)
        if (!enabled.contains(id))
            enabled.append(id);

    // Both lists are written together, so a service added here is known next time and stays off
    // once the user switches it off. When nothing is new and a known list exists, the preferences
    // are not touched.
    if (!added.isEmpty() || !storedKnown) {
        m_prefs->setStringList(prefs::knownServices, all);
        m_prefs->setStringList(prefs::enabledServices, enabled);
    }
    return enabled;
}

} // namespace corvane
