#include "core_config.h"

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

QString probeHost(const QString &listen)
{
    if (listen.isEmpty() || listen == u"0.0.0.0")
        return QStringLiteral("127.0.0.1");
    if (listen == u"::" || listen == u"[::]")
        return QStringLiteral("::1");
    return listen;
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
    const QJsonObject root = doc.object();

    QJsonArray inbounds = root.value(QStringLiteral("inbounds")).toArray();
    if (root.value(QStringLiteral("inbound")).isObject())  // older single-inbound form
        inbounds.prepend(root.value(QStringLiteral("inbound")));
    for (const QJsonValue &inbound : std::as_const(inbounds)) {
        const QJsonObject in = inbound.toObject();
        const int port = portOf(in.value(QStringLiteral("port")));
        if (port == 0)
            continue;
        out->readyHost = probeHost(in.value(QStringLiteral("listen")).toString());
        out->readyPort = quint16(port);
        break;
    }
    if (out->readyPort == 0) {
        *error = QStringLiteral("config has no inbound with a port to accept connections on");
        return false;
    }
    out->text = text;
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
