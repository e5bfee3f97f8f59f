/*
 * Builds the JSON configuration for a VLESS tunnel core and cleans the text lists that feed it.
 * The two cleaners turn comma-separated input into checked lists without repeats;
 * composeCoreConfig validates nothing itself, so its domains must already have been through
 * cleanDomains. In the result, traffic enters through a SOCKS or HTTP inbound on loopback, is
 * tested against the routing rules in order, and leaves through the outbound whose tag the first
 * matching rule names. Tags are plain strings, so renaming an outbound means changing its rules
 * too.
 */
#include "core_config.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace devserver {

namespace {
constexpr int maxEntries = 2000;
}

// Cuts each entry down to a bare host before testing it. The scheme has to go first, because its
// own colon and slashes would otherwise end the name. After that, "*.Example.com:8443/a" shrinks
// to "example.com".
QStringList cleanDomains(const QString &commaList)
{
    static const QRegularExpression hostRe(QStringLiteral("^[a-z0-9]([a-z0-9-]{0,62}[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]{0,62}[a-z0-9])?)*$"));
    QStringList out;
    for (QString d : commaList.split(u',', Qt::SkipEmptyParts)) {
        d = d.trimmed().toLower();
        const int scheme = d.indexOf(QStringLiteral("://"));
        if (scheme >= 0)
            d = d.mid(scheme + 3);
        const int slash = d.indexOf(u'/');
        if (slash >= 0)
            d.truncate(slash);
        const int colon = d.indexOf(u':');
        if (colon >= 0)
            d.truncate(colon);
        if (d.startsWith(QStringLiteral("*.")))
            d = d.mid(2);
        while (d.startsWith(u'.'))
            d = d.mid(1);
        while (d.endsWith(u'.'))
            d.chop(1);
        // Comparing after the cleanup makes "Example.com" and "example.com." one entry. The
        // pattern limits single labels only, hence the separate check on total length.
        if (d.isEmpty() || d.size() > 253 || !hostRe.match(d).hasMatch() || out.contains(d))
            continue;
        out.append(d);
        if (out.size() >= maxEntries)
            break;
    }
    return out;
}

// Case is kept here, unlike in cleanDomains, so names that differ only in case stay separate
// entries. Entries that fail the pattern are dropped silently.
QStringList cleanPackages(const QString &commaList)
{
    static const QRegularExpression packageRe(QStringLiteral("^[A-Za-z0-9_.\\-]{1,255}$"));
    QStringList out;
    for (QString p : commaList.split(u',', Qt::SkipEmptyParts)) {
        p = p.trimmed();
        if (packageRe.match(p).hasMatch() && !out.contains(p))
            out.append(p);
        if (out.size() >= maxEntries)
            break;
    }
    return out;
}

QJsonObject composeCoreConfig(const VpnServer &server, const CoreConfigRequest &request)
{
    // Sniffing recovers the host name from HTTP or TLS traffic, so that domain rules can match
    // connections opened to a bare IP address.
    const QJsonObject sniffing{{"enabled", true}, {"destOverride", QJsonArray{"http", "tls"}}};
    const QJsonArray packages = QJsonArray::fromStringList(request.packages);

    QJsonArray inbounds{
        QJsonObject{{"tag", "socks-in"},
                    {"protocol", "socks"},
                    {"listen", "127.0.0.1"},
                    {"port", int(request.socksPort)},
                    {"settings", QJsonObject{{"auth", "noauth"}, {"udp", true}, {"ip", "127.0.0.1"}}},
                    {"sniffing", sniffing},
                    {"exclude_package", packages}},
        QJsonObject{{"tag", "http-in"},
                    {"protocol", "http"},
                    {"listen", "127.0.0.1"},
                    {"port", int(request.httpPort)},
                    {"settings", QJsonObject{{"timeout", 300}}},
                    {"sniffing", sniffing},
                    {"exclude_package", packages}},
    };

    const QJsonObject user{{"id", request.vlessUuid}, {"encryption", "none"}, {"level", 0}};
    // The core sends traffic that matches no rule to the first outbound, so "proxy" must stay at
    // the head of this array.
    QJsonArray outbounds{
        QJsonObject{{"tag", "proxy"},
                    {"protocol", "vless"},
                    {"settings", QJsonObject{{"vnext", QJsonArray{QJsonObject{{"address", server.host},
                                                                              {"port", int(server.port)},
                                                                              {"users", QJsonArray{user}}}}}}},
                    {"streamSettings", QJsonObject{{"network", "tcp"}, {"security", "none"}}}},
        QJsonObject{{"tag", "direct"}, {"protocol", "freedom"}, {"settings", QJsonObject{}}},
        QJsonObject{{"tag", "block"}, {"protocol", "blackhole"}, {"settings", QJsonObject{}}},
    };

    QJsonArray rules;
    // This rule must precede the kill switch rule: the first match wins, so excluded domains still
    // go direct when both are present. The "domain:" prefix also covers subdomains.
    if (!request.excludedDomains.isEmpty()) {
        QJsonArray domains;
        for (const auto &d : request.excludedDomains)
            domains.append(QStringLiteral("domain:") + d);
        rules.append(QJsonObject{{"type", "field"}, {"domain", domains}, {"outboundTag", "direct"}});
    }
    if (request.killSwitch) {
        // With the kill switch nothing may fall through to another route: every
        // remaining connection is pinned to the tunnel.
        rules.append(QJsonObject{{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", "proxy"}});
    }

    return QJsonObject{
        {"log", QJsonObject{{"loglevel", "warning"}, {"output", "corvane-core.log"}}},
        {"inbounds", inbounds},
        {"outbounds", outbounds},
        {"routing", QJsonObject{{"domainStrategy", "AsIs"}, {"rules", rules}}},
    };
}

}  // namespace devserver
