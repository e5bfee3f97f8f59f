/*
 * Turns a core configuration into the one the system engine runs: each outbound gets the core's
 * mark, the transparent inbound is appended, and server endpoints written as addresses are
 * collected for the caller. QJson values read out of a parent are copies, so every changed object
 * is inserted back into the one it came from, up to the root. Outbounds are handled first because
 * they yield the ports that serverIp is then paired with. Nothing goes into out until the checks
 * have passed, so a failed call sets error and leaves out as it was.
 */
#include "capture_config.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>

namespace corvane::engine {

namespace {

const QString kTproxyTag = QStringLiteral("tproxy-in");

int portValue(const QJsonValue &v)
{
    if (v.isDouble()) {
        const double p = v.toDouble();
        // The range is tested before int(p), since converting a double outside int's range is
        // undefined. 443.0 gives 443; 443.5 and 70000 give 0, which addEndpoint takes as no port.
        return p >= 1 && p <= 65535 && p == int(p) ? int(p) : 0;
    }
    if (v.isString()) {
        bool ok = false;
        const int p = v.toString().trimmed().toInt(&ok);
        return ok && p >= 1 && p <= 65535 ? p : 0;
    }
    return 0;
}

// Only literal addresses become endpoints; "[::1]" is accepted as written in
// some configurations.
std::optional<QHostAddress> literalAddress(QString text)
{
    text = text.trimmed();
    if (text.startsWith(u'[') && text.endsWith(u']'))
        text = text.mid(1, text.size() - 2);
    QHostAddress address;
    if (text.isEmpty() || !address.setAddress(text))
        return std::nullopt;
    if (address.protocol() != QAbstractSocket::IPv4Protocol && address.protocol() != QAbstractSocket::IPv6Protocol)
        return std::nullopt;
    // An IPv4-mapped IPv6 address is the IPv4 address for the rules.
    bool mapped = false;
    // toIPv4Address sets the flag for plain IPv4 addresses too, hence the protocol test below.
    // After the conversion a server written in both forms compares equal and is listed once.
    const quint32 v4 = address.toIPv4Address(&mapped);
    if (mapped && address.protocol() == QAbstractSocket::IPv6Protocol)
        address = QHostAddress(v4);
    return address;
}

void addEndpoint(QList<ServerEndpoint> *out, const QJsonValue &host, const QJsonValue &port, QList<int> *ports)
{
    const int p = portValue(port);
    if (p == 0)
        return;
    // The port is recorded before the host is looked at: a host given as a name yields no
    // endpoint, but its port is still wanted for serverIp.
    if (!ports->contains(p))
        ports->append(p);
    const auto address = literalAddress(host.toString());
    if (!address)
        return;
    const ServerEndpoint e{*address, quint16(p)};
    if (!out->contains(e))
        out->append(e);
}

} // namespace

bool prepareCaptureConfig(const QByteArray &config, const QString &serverIp, quint16 tproxyPort,
                          CaptureConfig *out, QString *error)
{
    const QJsonDocument doc = QJsonDocument::fromJson(config);
    if (!doc.isObject()) {
        *error = QStringLiteral("config must be a JSON object");
        return false;
    }
    // Zero is also what freeLoopbackPort returns on failure, so its result can be passed straight
    // in.
    if (tproxyPort == 0) {
        *error = QStringLiteral("no free loopback port for the transparent inbound");
        return false;
    }
    QJsonObject root = doc.object();

    QList<ServerEndpoint> servers;
    QList<int> ports;
    QJsonArray outbounds = root.value(QStringLiteral("outbounds")).toArray();
    if (outbounds.isEmpty() && root.value(QStringLiteral("outbound")).isObject()) {
        *error = QStringLiteral("config uses the single \"outbound\" form; the system engine needs \"outbounds\"");
        return false;
    }
    for (qsizetype i = 0; i < outbounds.size(); ++i) {
        QJsonObject outbound = outbounds.at(i).toObject();
        const QJsonObject settings = outbound.value(QStringLiteral("settings")).toObject();
        // Both keys are tried on each outbound; one that is absent reads as an empty array and
        // adds nothing.
        for (const QString &listKey : {QStringLiteral("vnext"), QStringLiteral("servers")}) {
            for (const QJsonValue &server : settings.value(listKey).toArray()) {
                const QJsonObject s = server.toObject();
                addEndpoint(&servers, s.value(QStringLiteral("address")), s.value(QStringLiteral("port")), &ports);
            }
        }
        QJsonObject stream = outbound.value(QStringLiteral("streamSettings")).toObject();
        QJsonObject sockopt = stream.value(QStringLiteral("sockopt")).toObject();
        // Replaces a mark that is already there and keeps the other socket options. Missing
        // objects read as empty ones, so an outbound without streamSettings is marked as well.
        sockopt.insert(QStringLiteral("mark"), kCoreMark);
        stream.insert(QStringLiteral("sockopt"), sockopt);
        outbound.insert(QStringLiteral("streamSettings"), stream);
        outbounds[i] = outbound;
    }
    if (outbounds.isEmpty()) {
        *error = QStringLiteral("config has no outbounds");
        return false;
    }
    root.insert(QStringLiteral("outbounds"), outbounds);

    // An empty or unparsable serverIp adds nothing. Otherwise one address with ports 443 and 8443
    // gives two endpoints, less those already listed.
    if (const auto address = literalAddress(serverIp)) {
        for (int p : std::as_const(ports)) {
            const ServerEndpoint e{*address, quint16(p)};
            if (!servers.contains(e))
                servers.append(e);
        }
    }

    QJsonArray inbounds = root.value(QStringLiteral("inbounds")).toArray();
    // Goes from the end, so removeAt does not shift entries still to be visited. Removing earlier
    // holders of the tag keeps a second run from adding a duplicate inbound.
    for (qsizetype i = inbounds.size() - 1; i >= 0; --i) {
        if (inbounds.at(i).toObject().value(QStringLiteral("tag")).toString() == kTproxyTag)
            inbounds.removeAt(i);
    }
    inbounds.append(QJsonObject{
        {QStringLiteral("tag"), kTproxyTag},
        {QStringLiteral("listen"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("port"), int(tproxyPort)},
        {QStringLiteral("protocol"), QStringLiteral("dokodemo-door")},
        {QStringLiteral("settings"), QJsonObject{{QStringLiteral("network"), QStringLiteral("tcp,udp")},
                                                 {QStringLiteral("followRedirect"), true}}},
        // Sniffing gives the routing rules the domain, so excluded sites go direct.
        {QStringLiteral("sniffing"), QJsonObject{{QStringLiteral("enabled"), true},
                                                 {QStringLiteral("destOverride"),
                                                  QJsonArray{QStringLiteral("http"), QStringLiteral("tls")}}}},
        {QStringLiteral("streamSettings"),
         QJsonObject{{QStringLiteral("sockopt"), QJsonObject{{QStringLiteral("tproxy"), QStringLiteral("tproxy")}}}}},
    });
    root.insert(QStringLiteral("inbounds"), inbounds);

    // A connection the far side closed would otherwise linger about 2 s in
    // the core, which applications see as a stalled close.
    QJsonObject policy = root.value(QStringLiteral("policy")).toObject();
    // Only two values of level "0" are overwritten; other levels and other policy keys pass
    // through.
    QJsonObject levels = policy.value(QStringLiteral("levels")).toObject();
    QJsonObject level0 = levels.value(QStringLiteral("0")).toObject();
    level0.insert(QStringLiteral("uplinkOnly"), 0);
    level0.insert(QStringLiteral("downlinkOnly"), 0);
    levels.insert(QStringLiteral("0"), level0);
    policy.insert(QStringLiteral("levels"), levels);
    root.insert(QStringLiteral("policy"), policy);

    out->text = QJsonDocument(root).toJson(QJsonDocument::Compact);
    out->servers = servers;
    return true;
}

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    // Port 0 lets the system choose. The probe closes on return, so the core can bind the port,
    // which is not held for the caller meanwhile.
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

} // namespace corvane::engine
