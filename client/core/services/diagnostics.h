#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace corvane {

struct AppSettings;
class SecureStore;

// The support archive: recent logs of the client, the engine and the core,
// versions, the engine's mode and the settings, as one .tar.gz. Secrets never
// reach it: the token, configuration credentials and full device ids are cut,
// e-mail addresses masked.
class Diagnostics {
public:
    struct Sources {
        QString logFolder;        // the client's rotating log
        QString engineFolder;     // the engine's log and its core's, beside its socket
        QString preferencesFile;  // the preferences INI file
        QJsonObject settings;     // the configured values
        QJsonObject engine;       // what the engine says of itself
        QString coreCommand;      // asked for its version
        // Values known to be secret (the signed-in e-mail, the token, the
        // device id): cut wherever they appear, whatever their form.
        QStringList secrets;
    };

    // Everything gathered from the running system, the engine included.
    static QCoro::Task<Sources> gather(AppSettings settings, QStringList secrets = {});

    // The signed-in account's token and e-mail from the keyring, for the
    // redaction; nothing when the keyring does not answer.
    static QCoro::Task<QStringList> accountSecrets(SecureStore *store);

    // The lines of the core's output an archive keeps: its errors, never
    // the hosts it carried traffic to.
    static QString coreErrorLines(const QString &output);

    // Writes the archive to `path` (0600). Empty on success, else why not.
    static QCoro::Task<QString> write(QString path, Sources sources);

    // The archive's files, already redacted.
    static QList<QPair<QString, QByteArray>> files(const Sources &sources, const QString &coreVersion);

    // Cuts secrets out of a text.
    static QString redact(QString text, const QStringList &secrets = {});
    static QString maskEmail(const QString &email);

    // A gzip-compressed ustar archive of `files` (name, content).
    static QByteArray tarGz(const QList<QPair<QString, QByteArray>> &files);
};

} // namespace corvane
