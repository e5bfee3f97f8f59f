#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace corvane::engine {

// What the engine needs to know about a core configuration it passes through.
struct CoreConfig {
    QByteArray text;        // exactly as the client sent it
    QString readyHost;      // where the first local inbound listens
    quint16 readyPort = 0;
    QStringList secrets;    // credential values to keep out of messages
    QStringList moved;      // what was changed on the way in, for the log
};

// Checks that text is a JSON object with an inbound that has a port. An
// inbound that would listen beyond loopback (an open proxy for the whole
// network) is moved to 127.0.0.1 and the move noted in `moved`. On failure
// returns false and a message that never quotes the text.
bool parseCoreConfig(const QByteArray &text, CoreConfig *out, QString *error);

// Replaces every secret in message with "***".
QString redact(QString message, const QStringList &secrets);

} // namespace corvane::engine
