#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace corvane::engine {

// The configuration a caller or the backend sends is data, not a program:
// the engine reads from it only what a client tunnel needs and writes the
// configuration the core runs itself. What it leaves out is noted; what
// would reach a file or a local socket is refused.
struct BuiltCore {
    QJsonObject config;      // what the core runs (no log file, loopback inbounds only)
    QString readyHost;       // the first local inbound
    quint16 readyPort = 0;
    QStringList secrets;     // credential values to keep out of messages
    QStringList notes;       // one line for each thing dropped or moved, for the log
};

// Fails with a message that names the refused field (by its path, e.g.
// "outbounds[0].streamSettings.network") and never quotes a value.
bool buildCoreConfig(const QByteArray &text, BuiltCore *out, QString *error);

// A host name (letters, digits, '-', '_', dots; at most 253 characters) or a
// literal IPv4 or IPv6 address without a scope id.
bool isHostOrAddress(const QString &text);

} // namespace corvane::engine
