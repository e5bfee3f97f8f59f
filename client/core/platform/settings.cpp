/*
 * Builds the settings in layers: the built-in defaults, then the JSON file named by --config, then
 * environment variables, each overriding the one before. Both sources walk the same kFields table
 * and pass values through checked(), so text settings follow the same rules wherever they come
 * from. The health interval is the one number and is handled apart from the table. A bad value
 * throws PlainFailure instead of falling back to a default.
 */
#include "settings.h"

#include "failure.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QUrl>

namespace corvane {

namespace {

// Ties a text setting's JSON key and environment variable to the member they fill. isUrl makes
// checked() insist on an http(s) address with a host.
struct Field {
    const char *jsonKey;
    const char *envName;
    QString AppSettings::*member;
    bool isUrl;
};

// A new text setting needs only a row here to be read from both the file and the environment.
const Field kFields[] = {
    {"apiBase", "CORVANE_API_BASE", &AppSettings::apiBase, true},
    {"webBase", "CORVANE_WEB_BASE", &AppSettings::webBase, true},
    {"telegramAuthEndpoint", "CORVANE_TELEGRAM_AUTH", &AppSettings::telegramAuthEndpoint, true},
    {"telegramClientId", "CORVANE_TELEGRAM_CLIENT_ID", &AppSettings::telegramClientId, false},
    {"probeHost", "CORVANE_PROBE_HOST", &AppSettings::probeHost, false},
    {"appStoreHost", "CORVANE_APP_STORE_HOST", &AppSettings::appStoreHost, false},
    {"placeholderEmailSuffix", "CORVANE_PLACEHOLDER_EMAIL_SUFFIX", &AppSettings::placeholderEmailSuffix, false},
    {"updatePublisherKey", "CORVANE_UPDATE_PUBLISHER_KEY", &AppSettings::updatePublisherKey, false},
    {"updateInstallCommand", "CORVANE_UPDATE_INSTALL_COMMAND", &AppSettings::updateInstallCommand, false},
    {"engineSocket", "CORVANE_ENGINE_SOCKET", &AppSettings::engineSocket, false},
    {"engineProgram", "CORVANE_ENGINE_PROGRAM", &AppSettings::engineProgram, false},
    {"coreCommand", "CORVANE_CORE_COMMAND", &AppSettings::coreCommand, false},
    {"keyringService", "CORVANE_KEYRING_SERVICE", &AppSettings::keyringService, false},
};

QString checked(const Field &f, const QString &value)
{
    if (f.isUrl) {
        const QUrl url(value, QUrl::StrictMode);
        if (!url.isValid() || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))
            || url.host().isEmpty())
            throw PlainFailure(QStringLiteral("setting %1 is not an http(s) address: %2")
                                   .arg(QLatin1String(f.jsonKey), value));
    }
    return value;
}

constexpr int kMinHealthIntervalMs = 1000;
constexpr int kMaxHealthIntervalMs = 3600 * 1000;

// The range test is written as a negated "within" so that NaN, for which each comparison is false,
// is refused too. It also runs before the cast to qint64, which therefore sees only small values.
// For example, 1500 passes, 500 is too short, and 1500.5 fails because the cast gives 1500.
int healthInterval(double value, const QString &given)
{
    // Checked as a double first: a huge number must not be converted before
    // it is known to fit.
    if (!(value >= kMinHealthIntervalMs && value <= kMaxHealthIntervalMs) || value != double(qint64(value)))
        throw PlainFailure(QStringLiteral("setting healthIntervalMs must be a whole number from %1 to %2: %3")
                               .arg(kMinHealthIntervalMs)
                               .arg(kMaxHealthIntervalMs)
                               .arg(given));
    return int(value);
}

QString stripTrailingSlash(QString s)
{
    while (s.endsWith(QLatin1Char('/')))
        s.chop(1);
    return s;
}

} // namespace

AppSettings AppSettings::load(const QStringList &args, const QProcessEnvironment &env)
{
    AppSettings s;
    const int i = args.indexOf(QStringLiteral("--config"));
    if (i >= 0) {
        // A trailing --config without a name is an error, so the client does not quietly run on
        // defaults.
        if (i + 1 >= args.size())
            throw PlainFailure(QStringLiteral("--config needs a file name"));
        QFile file(args.at(i + 1));
        if (!file.open(QIODevice::ReadOnly))
            throw PlainFailure(QStringLiteral("cannot read settings file %1: %2").arg(file.fileName(), file.errorString()));
        s.applyJson(file.readAll());
    }
    // Applied last so that the environment wins over the file. An exception from either step
    // discards the local object, and the caller never sees half-loaded settings.
    s.applyEnvironment(env);
    return s;
}

void AppSettings::applyJson(const QByteArray &json)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        throw PlainFailure(QStringLiteral("settings file is not a JSON object: %1").arg(err.errorString()));
    const QJsonObject o = doc.object();
    for (const Field &f : kFields) {
        const QJsonValue v = o.value(QLatin1String(f.jsonKey));
        // A missing key and an explicit null both keep the current value. An empty text does not:
        // it replaces a plain setting and is refused for an address.
        if (v.isUndefined() || v.isNull())
            continue;
        if (!v.isString())
            throw PlainFailure(QStringLiteral("setting %1 must be a text").arg(QLatin1String(f.jsonKey)));
        // Fields are assigned as they are checked, so when a later one throws, the earlier ones
        // have already changed in this object.
        this->*(f.member) = checked(f, v.toString());
    }
    const QJsonValue health = o.value(QLatin1String("healthIntervalMs"));
    if (!health.isUndefined() && !health.isNull()) {
        if (!health.isDouble())
            throw PlainFailure(QStringLiteral("setting healthIntervalMs must be a number"));
        healthIntervalMs = healthInterval(health.toDouble(), QString::number(health.toDouble()));
    }
    // Done after each source, and also for values that source did not touch.
    apiBase = stripTrailingSlash(apiBase);
    webBase = stripTrailingSlash(webBase);
}

void AppSettings::applyEnvironment(const QProcessEnvironment &env)
{
    for (const Field &f : kFields) {
        const QString name = QLatin1String(f.envName);
        // An empty variable counts as unset, so the environment cannot blank a setting.
        if (env.contains(name) && !env.value(name).isEmpty())
            this->*(f.member) = checked(f, env.value(name));
    }
    const QString health = env.value(QStringLiteral("CORVANE_HEALTH_INTERVAL_MS"));
    if (!health.isEmpty()) {
        bool ok = false;
        const double value = health.toDouble(&ok);
        // Text that is no number is passed on as -1, which lies below the minimum, so it fails
        // with the same message and the original text is quoted in it.
        healthIntervalMs = healthInterval(ok ? value : -1, health);
    }
    apiBase = stripTrailingSlash(apiBase);
    webBase = stripTrailingSlash(webBase);
}

QString AppSettings::resolvedEngineSocket() const
{
    // A configured path wins and is returned without any check.
    if (!engineSocket.isEmpty())
        return engineSocket;
    // The session's runtime folder only; no stand-in under the shared /tmp,
    // where another user could be waiting with a socket of their own.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // An empty result means that there is no socket path at all; callers must allow for it.
    if (runtime.isEmpty())
        return QString();
    return runtime + QStringLiteral("/corvane/engine.sock");
}

} // namespace corvane
