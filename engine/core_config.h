#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace corvane::engine {

// The configuration the core runs, built from what a caller sent.
struct CoreConfig {
    QByteArray text;        // built by the engine (see core_builder.h), never the received text
    QString readyHost;      // where the first local inbound listens
    quint16 readyPort = 0;
    QStringList secrets;    // credential values to keep out of messages
    QStringList moved;      // what was dropped or moved on the way in, for the log
};

// Builds the core's configuration from the received text: only what a client
// tunnel needs, every inbound on loopback (a move is noted in `moved`), and at
// least one socks or http inbound with a port. On failure returns false and a
// message that never quotes the text.
bool parseCoreConfig(const QByteArray &text, CoreConfig *out, QString *error);

// Replaces every secret in message with "***".
QString redact(QString message, const QStringList &secrets);

} // namespace corvane::engine
