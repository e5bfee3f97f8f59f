/*
 * Holds the rules for which server may be picked and the conversions of a server between backend
 * JSON, QML and the preferences store. Automatic choice filters the list, while a pinned server is
 * looked up by its stored id, with the last connected server as a fallback. That last server is
 * written as JSON text by save and json and read back by load. Failures of the store are swallowed
 * here and come out as no server.
 */
#include "server_choice.h"

#include "../platform/json_number.h"
#include "../storage/preferences.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPair>

namespace corvane {

namespace {

// A JSON literal of one value.
QString jsonLiteral(const QJsonValue &v)
{
    // QJsonDocument takes only an array or an object at the top level, so the value is wrapped in
    // an array and the two brackets are cut off: ["a"] becomes "a", with quotes and escapes
    // already right.
    const QByteArray array = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

} // namespace

QList<Server> autoCandidates(const QList<Server> &servers)
{
    QList<Server> out;
    // Upper-cased first, so "ru" is left out too; a server with an empty country code stays in.
    for (const Server &s : servers)
        if (s.countryCode.toUpper() != QLatin1String("RU"))
            out.append(s);
    return out;
}

std::optional<Server> pinnedServer(PreferencesStore *preferences, const QList<Server> &servers)
{
    try {
        const auto autoMode = preferences->getBool(prefs::autoMode);
        // A missing setting counts as automatic, the same default that initAutoMode uses, so a
        // leftover preferred id has no effect until the mode is stored as off.
        if (!autoMode || *autoMode)
            return std::nullopt;
        const auto id = preferences->getString(prefs::preferredServerId);
        if (!id)
            return std::nullopt;
        for (const Server &s : servers)
            if (s.id == *id)
                return s;
        // The list may be empty or no longer name the pinned server. The stored last server stands
        // in only if its id matches, so a different server is never returned as the pinned one.
        const auto last = lastserver::load(preferences);
        if (last && last->id == *id)
            return last;
    } catch (...) {
    }
    return std::nullopt;
}

Server serverFromInfo(const QJsonObject &serverInfo)
{
    Server s;
    s.id = serverInfo.value(QStringLiteral("id")).toString();
    s.name = serverInfo.value(QStringLiteral("name")).toString();
    s.country = serverInfo.value(QStringLiteral("country")).toString();
    s.countryCode = serverInfo.value(QStringLiteral("countryCode")).toString();
    s.city = serverInfo.value(QStringLiteral("city")).toString();
    s.ip = serverInfo.value(QStringLiteral("ip")).toString();
    // Kept: the health check must probe the port the server really serves.
    s.port = jsonInteger<int>(serverInfo.value(QStringLiteral("port")), 1, 65535);
    return s;
}

QVariantMap serverToVariant(const Server &s)
{
    // The last three entries are computed from the server, so QML need not repeat those rules. An
    // absent port becomes an invalid QVariant rather than 0.
    return {{QStringLiteral("id"), s.id},
            {QStringLiteral("name"), s.name},
            {QStringLiteral("country"), s.country},
            {QStringLiteral("countryCode"), s.countryCode},
            {QStringLiteral("city"), s.city},
            {QStringLiteral("ip"), s.ip},
            {QStringLiteral("port"), s.port ? QVariant(*s.port) : QVariant()},
            {QStringLiteral("protocol"), s.protocol},
            {QStringLiteral("iconKey"), s.iconKey},
            {QStringLiteral("isYouTube"), s.isYouTube()},
            {QStringLiteral("isHysteria2"), s.isHysteria2()},
            {QStringLiteral("flagEmoji"), s.flagEmoji()}};
}

QVariantList serversToVariant(const QList<Server> &servers)
{
    QVariantList out;
    for (const Server &s : servers)
        out.append(serverToVariant(s));
    return out;
}

namespace lastserver {

std::optional<Server> load(PreferencesStore *preferences)
{
    try {
        const auto text = preferences->getString(prefs::lastConnectedServer);
        if (!text)
            return std::nullopt;
        const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8());
        if (!doc.isObject())
            return std::nullopt;
        return Server::fromJson(doc.object());
    } catch (...) {
        return std::nullopt;
    }
}

void save(PreferencesStore *preferences, const std::optional<Server> &server)
{
    // Returning early leaves the previously stored server in place; it does not erase it.
    if (!server || server->id.isEmpty())
        return;
    try {
        preferences->setString(prefs::lastConnectedServer, json(*server));
    } catch (...) {
        // Saved without anyone waiting: a failure only loses the hint.
    }
}

QString json(const Server &s)
{
    // By hand, to keep the stored keys in their fixed order.
    const QJsonValue ip = s.ip.isEmpty() ? QJsonValue() : QJsonValue(s.ip);
    const QJsonValue port = s.port ? QJsonValue(*s.port) : QJsonValue();
    const QJsonValue protocol = s.protocol.isEmpty() ? QJsonValue() : QJsonValue(s.protocol);
    // QJsonObject would sort the keys by name, so the pairs go in a list. An empty address or
    // protocol and an absent port are written as null: without a port the text holds "port":null,
    // and the key is still there.
    const QList<QPair<QString, QJsonValue>> fields{
        {QStringLiteral("id"), s.id},           {QStringLiteral("name"), s.name},
        {QStringLiteral("country"), s.country}, {QStringLiteral("countryCode"), s.countryCode},
        {QStringLiteral("city"), s.city},       {QStringLiteral("ip"), ip},
        {QStringLiteral("port"), port},         {QStringLiteral("protocol"), protocol},
    };
    QStringList parts;
    for (const auto &[key, value] : fields)
        parts << jsonLiteral(key) + QLatin1Char(':') + jsonLiteral(value);
    return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
}

} // namespace lastserver

} // namespace corvane
