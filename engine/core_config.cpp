#include "core_config.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace corvane::engine {

namespace {

// Keys whose values are credentials in v2ray-style configurations.
const QSet<QString> kSecretKeys = {
    QStringLiteral("id"), QStringLiteral("password"), QStringLiteral("pass"), QStringLiteral("psk"),
    QStringLiteral("secret"), QStringLiteral("key"), QStringLiteral("privateKey"),
    QStringLiteral("preSharedKey"), QStringLiteral("token"),
    QStringLiteral("shortId"), QStringLiteral("user"),
};

void collectSecrets(const QJsonValue &value, QStringList *out)
{
    if (value.isObject()) {
        const QJsonObject obj = value.toObject();
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            // Short values ("none", "noauth") would blank out ordinary words.
            if (kSecretKeys.contains(it.key()) && it->isString() && it->toString().size() >= 6)
                out->append(it->toString());
            else
                collectSecrets(*it, out);
        }
    } else if (value.isArray()) {
        for (const QJsonValue &v : value.toArray())
            collectSecrets(v, out);
    }
}

// A port is a number or numeric text; v2ray also allows a range "a-b", of
// which the first port is the one to probe.
int portOf(const QJsonValue &port)
{
    if (port.isDouble()) {
        const double p = port.toDouble();
        return p >= 1 && p <= 65535 && p == int(p) ? int(p) : 0;
    }
    if (port.isString()) {
        bool ok = false;
        const int p = port.toString().section(u'-', 0, 0).trimmed().toInt(&ok);
        return ok && p >= 1 && p <= 65535 ? p : 0;
    }
    return 0;
}

// Loopback addresses and local (file or abstract) sockets stay on this
// machine. An empty "listen" means every address to the core.
bool staysLocal(const QString &listen)
{
    if (listen.startsWith(u'/') || listen.startsWith(u'@') || listen == u"localhost")
        return true;
    QString bare = listen;
    if (bare.startsWith(u'[') && bare.endsWith(u']'))
        bare = bare.mid(1, bare.size() - 2);
    QHostAddress address;
    return address.setAddress(bare) && address.isLoopback();
}

// Moves every inbound that would listen beyond loopback to 127.0.0.1.
QJsonArray keepInboundsLocal(QJsonArray inbounds, QStringList *moved)
{
    for (qsizetype i = 0; i < inbounds.size(); ++i) {
        QJsonObject in = inbounds.at(i).toObject();
        if (!inbounds.at(i).isObject())
            continue;
        const QString listen = in.value(QStringLiteral("listen")).toString();
        if (staysLocal(listen))
            continue;
        const QString tag = in.value(QStringLiteral("tag")).toString();
        moved->append(QStringLiteral("inbound \"%1\" would listen on %2; moved to 127.0.0.1")
                          .arg(tag.left(64), listen.isEmpty() ? QStringLiteral("every address") : listen.left(64)));
        in.insert(QStringLiteral("listen"), QStringLiteral("127.0.0.1"));
        inbounds[i] = in;
    }
    return inbounds;
}

} // namespace

bool parseCoreConfig(const QByteArray &text, CoreConfig *out, QString *error)
{
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("config is not valid JSON (%1 at offset %2)")
                     .arg(parseError.errorString()).arg(parseError.offset);
        return false;
    }
    if (!doc.isObject()) {
        *error = QStringLiteral("config must be a JSON object");
        return false;
    }
    QJsonObject root = doc.object();

    out->moved.clear();
    if (root.value(QStringLiteral("inbounds")).isArray()) {
        root.insert(QStringLiteral("inbounds"),
                    keepInboundsLocal(root.value(QStringLiteral("inbounds")).toArray(), &out->moved));
    }
    if (root.value(QStringLiteral("inbound")).isObject()) {  // older single-inbound form
        const QJsonArray one = keepInboundsLocal(QJsonArray{root.value(QStringLiteral("inbound"))}, &out->moved);
        root.insert(QStringLiteral("inbound"), one.first());
    }

    QJsonArray inbounds = root.value(QStringLiteral("inbounds")).toArray();
    if (root.value(QStringLiteral("inbound")).isObject())
        inbounds.prepend(root.value(QStringLiteral("inbound")));
    for (const QJsonValue &inbound : std::as_const(inbounds)) {
        const QJsonObject in = inbound.toObject();
        const int port = portOf(in.value(QStringLiteral("port")));
        if (port == 0)
            continue;
        const QString listen = in.value(QStringLiteral("listen")).toString();
        out->readyHost = listen.startsWith(u'[') ? listen.mid(1, listen.size() - 2) : listen;
        out->readyPort = quint16(port);
        break;
    }
    if (out->readyPort == 0) {
        *error = QStringLiteral("config has no inbound with a port to accept connections on");
        return false;
    }
    // Passed through byte for byte unless an inbound had to move.
    out->text = out->moved.isEmpty() ? text : QJsonDocument(root).toJson(QJsonDocument::Compact);
    out->secrets.clear();
    collectSecrets(root, &out->secrets);
    return true;
}

QString redact(QString message, const QStringList &secrets)
{
    for (const QString &secret : secrets)
        message.replace(secret, QStringLiteral("***"));
    return message;
}

} // namespace corvane::engine
