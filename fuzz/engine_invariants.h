#pragma once

// What must hold of everything the engine builds from a caller's input,
// whatever the input: the configuration the core runs names no file and no
// socket and listens on loopback only, and the nft input carries a caller's
// addresses only as plain addresses and ports inside the servers sets.
// Shared by the engine's fuzz targets; a broken invariant aborts, so
// libFuzzer keeps the input.

#include "engine/net_guard.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace corvane::fuzz {

inline void mustHold(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// ---- the core's configuration -------------------------------------------------------------

// A host name or a plain address literal, by the rules of DNS and inet_pton,
// not by the engine's own check.
inline bool plainHost(const QString &text)
{
    static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9_]([A-Za-z0-9_.-]{0,251}[A-Za-z0-9_.])?$"));
    static const QRegularExpression literal(QStringLiteral("^\\[?[0-9A-Fa-f:.]+\\]?$"));
    if (name.match(text).hasMatch())
        return true;
    if (!literal.match(text).hasMatch())
        return false;
    QHostAddress a;
    return a.setAddress(text.startsWith(u'[') ? text.mid(1, text.size() - 2) : text);
}

// A DNS server's address may also be a network URL; none of its forms is a file.
inline bool hostOrNetworkUrl(const QString &text)
{
    static const QRegularExpression url(QStringLiteral(
        "^(https|https\\+local|tcp|tcp\\+local|quic|quic\\+local|udp)://([^/]+?)(:[0-9]{1,5})?(/[\\x21-\\x7e]*)?$"));
    if (plainHost(text))
        return true;
    const QRegularExpressionMatch m = url.match(text);
    return m.hasMatch() && plainHost(m.captured(2));
}

inline bool loopbackLiteral(const QString &text)
{
    QHostAddress a;
    return !text.contains(u'%') && a.setAddress(text) && a.isLoopback();
}

// Keys through which the core reads or writes a file, or opens a socket that
// is not a network address.
inline const QSet<QString> &fileOrSocketKeys()
{
    static const QSet<QString> keys{QStringLiteral("certificateFile"), QStringLiteral("keyFile"),
                                    QStringLiteral("dsSettings"),      QStringLiteral("error"),
                                    QStringLiteral("api"),             QStringLiteral("reverse"),
                                    QStringLiteral("transport"),       QStringLiteral("inboundDetour"),
                                    QStringLiteral("outboundDetour"),  QStringLiteral("redirect"),
                                    QStringLiteral("sendThrough"),     QStringLiteral("assets")};
    return keys;
}

inline void checkCoreValue(const QString &key, const QJsonValue &v)
{
    if (v.isObject()) {
        const QJsonObject o = v.toObject();
        for (auto it = o.begin(); it != o.end(); ++it) {
            mustHold(!fileOrSocketKeys().contains(it.key()), "a key that names a file or a socket");
            if (it.key() == u"listen")
                mustHold(loopbackLiteral(it->toString()), "a listen address beyond loopback");
            if (it.key() == u"address")
                mustHold(hostOrNetworkUrl(it->toString()), "an address that is neither a host name nor a literal");
            checkCoreValue(it.key(), *it);
        }
    } else if (v.isArray()) {
        for (const QJsonValue &x : v.toArray())
            checkCoreValue(key, x);
    } else if (v.isString()) {
        const QString s = v.toString();
        for (const QChar c : s)
            mustHold(c.unicode() >= 0x20 && c.unicode() != 0x7f, "a control character in a text");
        mustHold(!s.startsWith(QLatin1String("ext:"), Qt::CaseInsensitive), "a matcher read from a file");
        mustHold(s.compare(QLatin1String("domainsocket"), Qt::CaseInsensitive) != 0
                     && s.compare(QLatin1String("ds"), Qt::CaseInsensitive) != 0,
                 "a local socket transport");
        // A path is an HTTP path only; anywhere else it would be a file or a socket.
        if (key != u"path")
            mustHold(!s.startsWith(u'/') && !s.startsWith(u'@') && !s.startsWith(QLatin1String("unix:")),
                     "a file or socket path");
    }
}

// The configuration the core runs (JSON text, as the engine hands it over).
inline void checkCoreConfig(const QByteArray &text)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    mustHold(error.error == QJsonParseError::NoError && doc.isObject(), "the core's configuration is a JSON object");
    const QJsonObject root = doc.object();
    checkCoreValue(QString(), root);
    mustHold(root.value(QStringLiteral("log")).toObject()
                 == QJsonObject({{QStringLiteral("loglevel"), QStringLiteral("warning")},
                                 {QStringLiteral("access"), QStringLiteral("none")}}),
             "the log writes no file");
    // An inbound without an address listens on every interface.
    const QJsonArray inbounds = root.value(QStringLiteral("inbounds")).toArray();
    mustHold(!inbounds.isEmpty(), "at least one inbound");
    for (const QJsonValue &in : inbounds)
        mustHold(loopbackLiteral(in.toObject().value(QStringLiteral("listen")).toString()),
                 "every inbound names a loopback address");
}

// ---- the firewall's input ------------------------------------------------------------------

// NetGuard's kernel side as a record of every nft transaction; routes and
// rules always succeed, and no table is loaded yet.
struct RecordingKernel final : engine::NetBackend {
    QList<QByteArray> *transactions;
    explicit RecordingKernel(QList<QByteArray> *record) : transactions(record) {}
    bool nft(const QByteArray &commands, QByteArray *, QString *) override
    {
        if (!commands.startsWith("list "))
            transactions->append(commands);
        return !commands.startsWith("list ");
    }
    bool replaceLocalRoute(int, QString *) override { return true; }
    bool deleteLocalRoute(int) override { return true; }
    bool ensureMarkRule(int, quint32, int, QString *) override { return true; }
    bool deleteMarkRule(int, quint32, int) override { return false; }
};

// The servers sets' elements checked one by one and taken out, and every
// number made "N": what is left may not depend on the input at all.
inline QString skeleton(QString text)
{
    static const QRegularExpression set(QStringLiteral(
        "set servers([46]) \\{ type ipv([46])_addr \\. inet_service;(?: elements = \\{ ([^}]*) \\};)? \\}"));
    static const QRegularExpression element(QStringLiteral("^([0-9a-f:.]+) \\. ([0-9]{1,5})$"));
    QString out;
    qsizetype from = 0;
    for (auto it = set.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        mustHold(m.captured(1) == m.captured(2), "a servers set of its own family");
        const bool v6 = m.captured(1) == u"6";
        const QString list = m.captured(3);
        for (const QString &item : list.isEmpty() ? QStringList() : list.split(QStringLiteral(", "))) {
            const QRegularExpressionMatch e = element.match(item);
            mustHold(e.hasMatch(), "a server element is an address and a port");
            QHostAddress a;
            mustHold(a.setAddress(e.captured(1)) && a.toString() == e.captured(1), "a server element's address is plain");
            mustHold(a.protocol() == (v6 ? QAbstractSocket::IPv6Protocol : QAbstractSocket::IPv4Protocol),
                     "a server element in the set of its family");
            const int port = e.captured(2).toInt();
            mustHold(port >= 1 && port <= 65535, "a server element's port is a port");
        }
        out += text.mid(from, m.capturedStart() - from);
        out += QStringLiteral("set servers%1 { }").arg(m.captured(1));
        from = m.capturedEnd();
    }
    out += text.mid(from);
    static const QRegularExpression number(QStringLiteral("[0-9]+"));
    return out.replace(number, QStringLiteral("N"));
}

// Every transaction NetGuard may send, as skeletons: built once from plans
// with no input in them (no servers, kill switch on and off).
inline const QSet<QString> &knownSkeletons()
{
    static const QSet<QString> known = [] {
        QList<QByteArray> record;
        engine::NetGuard net{std::make_unique<RecordingKernel>(&record)};
        for (bool killSwitch : {false, true}) {
            engine::GuardPlan plan;
            plan.tproxyPort = 1;
            plan.killSwitch = killSwitch;
            plan.ownerUid = 1;
            QString error;
            net.apply(plan, &error);
        }
        net.releaseCapture();
        net.releaseAll();
        QSet<QString> out;
        for (const QByteArray &t : record)
            out.insert(skeleton(QString::fromUtf8(t)));
        return out;
    }();
    return known;
}

// One nft transaction: plain printable text, and the same as a transaction
// built without any input, apart from the servers' elements and numbers.
inline void checkRuleset(const QByteArray &transaction)
{
    for (const char c : transaction)
        mustHold(c == '\n' || (c >= 0x20 && c < 0x7f), "nft input is plain printable text");
    mustHold(knownSkeletons().contains(skeleton(QString::fromUtf8(transaction))),
             "nft input differs from the engine's own beyond addresses and numbers");
}

} // namespace corvane::fuzz
