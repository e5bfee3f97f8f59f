#pragma once

#include "../models/models.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

namespace corvane {

class PreferencesStore;

// The servers automatic choice and automatic switching may pick: every one
// outside "RU", in list order.
QList<Server> autoCandidates(const QList<Server> &servers);

// The server the user pinned: only when "auto_mode" is stored and off. Looked
// up in the list, else the last server when it is the pinned one.
std::optional<Server> pinnedServer(PreferencesStore *preferences, const QList<Server> &servers);

// A server from the backend's "serverInfo": its names, address and port.
Server serverFromInfo(const QJsonObject &serverInfo);

// A server as the QML screens see it.
QVariantMap serverToVariant(const Server &server);
QVariantList serversToVariant(const QList<Server> &servers);

// The last server connected to ("last_connected_server").
namespace lastserver {
// Nothing when absent or broken.
std::optional<Server> load(PreferencesStore *preferences);
// Only a server with an id is kept; a failing write only loses the hint.
void save(PreferencesStore *preferences, const std::optional<Server> &server);
// The stored text, keys in a fixed order.
QString json(const Server &server);
} // namespace lastserver

} // namespace corvane
