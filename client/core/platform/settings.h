#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace corvane {

// Configured values: where the service lives and the few constants that differ
// between production and development. Defaults point at reserved .example hosts;
// a --config JSON file and CORVANE_* environment variables override them.
struct AppSettings {
    QString apiBase = QStringLiteral("https://api.corvane.example/api");
    QString webBase = QStringLiteral("https://corvane.example");
    QString telegramAuthEndpoint = QStringLiteral("https://oauth.telegram.example/auth");
    QString telegramClientId = QStringLiteral("7000000000");
    QString probeHost = QStringLiteral("probe.corvane.example");
    QString appStoreHost = QStringLiteral("store.corvane.example");
    QString placeholderEmailSuffix = QStringLiteral("@tg.corvane.example");
    QString updatePublisherKey;  // base64 of the update publisher's Ed25519 public key
    // Hands a verified update package to the system's package installer;
    // "{file}" is replaced by the package's path (no shell is involved).
    QString updateInstallCommand = QStringLiteral("pkexec apt-get install --yes {file}");
    QString engineSocket; // empty: $XDG_RUNTIME_DIR/corvane/engine.sock
    QString engineProgram; // empty: corvane-engine beside the client
    QString coreCommand = QStringLiteral("v2ray -config {config}");
    // The keyring collection's service name; tests give each client its own.
    QString keyringService = QStringLiteral("corvane");
    // How often the connected tunnel's health is checked (healthIntervalMs,
    // CORVANE_HEALTH_INTERVAL_MS); tests shorten it.
    int healthIntervalMs = 30000;

    // Reads `--config FILE` (if given in args) and then the environment.
    // Throws PlainFailure with a readable message for an unreadable or invalid file.
    static AppSettings load(const QStringList &args,
                            const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

    void applyJson(const QByteArray &json);
    void applyEnvironment(const QProcessEnvironment &env);

    QString resolvedEngineSocket() const;
};

} // namespace corvane
