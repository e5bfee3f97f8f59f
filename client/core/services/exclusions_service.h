#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvane {

class PreferencesStore;

// One switchable service of the exclusion catalogue. Ids are unique across
// the whole catalogue; a service lists web domains only, never applications.
struct SettingsServiceItem {
    QString id;
    QString title;
    QStringList domains;
};

// A themed group of the catalogue. `icon` is the Material Icons ligature name.
struct SettingsPresetGroup {
    QString id;
    QString title;
    QString icon;
    QList<SettingsServiceItem> services;
};

using PresetCatalogue = QList<SettingsPresetGroup>;

// One entry of the personal exclusion list, stored as JSON text in
// "my_exclusions". A site has type "domain"; an application has type "app"
// and its package id in both `domain` and `packageName`.
struct SettingsMyEntry {
    QString name;
    QString domain;
    std::optional<QString> packageName;
    QString type = QStringLiteral("domain");

    static SettingsMyEntry fromJson(const QJsonObject &json);
    QJsonObject toJson() const;
    // The stored text, keys in the order name, domain, packageName, type.
    QString toJsonText() const;

    static SettingsMyEntry site(const QString &domain, const QString &label = QString());
    static SettingsMyEntry app(const QString &displayName, const QString &packageId);
};

// Turns the user's exclusion choices (switched-on catalogue services and the
// personal list) into the domains and applications sent with every
// configuration request and every tunnel start.
// Nothing is cached: each call reads the preferences again.
class ExclusionsService {
public:
    ExclusionsService(PreferencesStore *preferences, PresetCatalogue catalogue);

    const PresetCatalogue &catalogue() const { return m_catalogue; }
    void setCatalogue(PresetCatalogue catalogue) { m_catalogue = std::move(catalogue); }

    // Domains without repeats, in order of first appearance: the switched-on
    // services in stored order, then the personal list when it applies.
    QStringList getExcludedDomains() const;

    // The personal list's applications (desktop-file ids without ".desktop"),
    // without repeats, when the list applies; what the engine keeps out of
    // the tunnel.
    QStringList getExcludedPackages() const;

    // Service id to its domains; a later repeat of an id replaces the earlier.
    QHash<QString, QStringList> _presetDomains() const;

    // The site domains of the personal list ("my_exclusions").
    static QStringList _userDomains(PreferencesStore *preferences);
    // The JSON object of one stored entry, or nothing when it is not one.
    static std::optional<QJsonObject> _parseExclusion(const QString &text);

    // Brings "known_services" and "enabled_services" up to date with the
    // catalogue: a fresh installation gets every service on, a service new to
    // the catalogue is switched on once, a service switched off stays off.
    // Gives the enabled list as it now stands. Run by the exclusions editor
    // each time it loads.
    QStringList reconcileServices() const;

    // Every service id of the catalogue, in catalogue order.
    QStringList allServiceIds() const;

private:
    PreferencesStore *m_prefs;
    PresetCatalogue m_catalogue;
};

} // namespace corvane
