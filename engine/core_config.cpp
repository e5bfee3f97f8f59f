/*
 * Copies the builder's result into a CoreConfig, with the configuration serialised to compact
 * JSON, and blanks credential values in text. The output is written only after the builder
 * succeeds, so a failed call leaves it as it was.
 */
#include "core_config.h"

#include "core_builder.h"

#include <QJsonDocument>

namespace corvane::engine {

bool parseCoreConfig(const QByteArray &text, CoreConfig *out, QString *error)
{
    BuiltCore built;
    if (!buildCoreConfig(text, &built, error))
        return false;
    out->text = QJsonDocument(built.config).toJson(QJsonDocument::Compact);
    out->readyHost = built.readyHost;
    out->readyPort = built.readyPort;
    out->secrets = built.secrets;
    out->moved = built.notes;
    return true;
}

QString redact(QString message, const QStringList &secrets)
{
    for (const QString &secret : secrets)
        message.replace(secret, QStringLiteral("***"));
    return message;
}

} // namespace corvane::engine
