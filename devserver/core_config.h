// Composes the tunnel core configuration that "/config" serves.
#pragma once

#include "vpn_servers.h"

#include <QJsonObject>
#include <QStringList>

namespace devserver {

struct CoreConfigRequest {
    QString vlessUuid;
    quint16 socksPort = 10808;
    quint16 httpPort = 10809;
    QStringList excludedDomains;  // already cleaned
    QStringList packages;
    bool killSwitch = false;
};

QJsonObject composeCoreConfig(const VpnServer &server, const CoreConfigRequest &request);

// Cleans a comma-separated list of domains: lower case, no scheme, path or
// leading "*."; entries that are not host names are left out, repeats once.
QStringList cleanDomains(const QString &commaList);
QStringList cleanPackages(const QString &commaList);

}  // namespace devserver
