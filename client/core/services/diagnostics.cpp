/*
 * Builds a support archive in memory and saves it to disk. gather() collects folders, settings,
 * the engine's answers and the known secrets into a Sources value. write() asks the core for its
 * version, lets files() turn the sources into named texts, packs them with tarGz() and stores the
 * result. Each text goes through redact() inside files(), so a new entry belongs behind the same
 * local helper. accountSecrets() reads values that can be handed to gather(), which adds the
 * device id to them.
 */
#include "diagnostics.h"

#include "core/platform/async.h"
#include "core/platform/failure.h"
#include "core/platform/log_file.h"
#include "core/platform/package_info.h"
#include "core/platform/settings.h"
#include "core/platform/tunnel_channel.h"
#include "core/storage/storage_service.h"

#include <QCoro/QCoroProcess>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <QSysInfo>

#include <zlib.h>

namespace corvane {

namespace {

constexpr qint64 kLogTailBytes = 1024 * 1024;  // per log file in the archive

// Gives at most the last `bytes` bytes of a file. When the file is longer, the text up to the
// first newline in that window is dropped, and with it a half line or a split UTF-8 character; a
// window without a newline is returned whole. A file that cannot be opened gives empty data.
QByteArray tail(const QString &path, qint64 bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    if (f.size() > bytes) {
        f.seek(f.size() - bytes);
        QByteArray data = f.readAll();
        // Start at a whole line.
        const int nl = data.indexOf('\n');
        return nl >= 0 ? data.mid(nl + 1) : data;
    }
    return f.readAll();
}

QByteArray gzip(const QByteArray &data)
{
    z_stream z{};
    // Adding 16 to the 15 window bits makes zlib write a gzip header and trailer in place of its
    // own.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    QByteArray out;
    // deflateBound() gives the worst-case size, so the single deflate() call below can finish in
    // one go. Any result but Z_STREAM_END gives empty data, which write() reports as a failure.
    out.resize(int(deflateBound(&z, uLong(data.size()))) + 64);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    const int rc = deflate(&z, Z_FINISH);
    const auto written = z.total_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        return {};
    out.resize(int(written));
    return out;
}

// Writes a number as a tar header field: 0600 with width 8 becomes "0000600" and a NUL. The value
// must fit in width-1 digits, since only that many are copied, from the left.
void putOctal(char *field, int width, qint64 value)
{
    // width-1 octal digits and a NUL.
    const QByteArray digits = QByteArray::number(value, 8).rightJustified(width - 1, '0');
    memcpy(field, digits.constData(), size_t(width - 1));
    field[width - 1] = '\0';
}

// Brace lists of QStringLiteral inside coroutines trip g++ 12; these build them outside.
QJsonObject settingsJson(const AppSettings &settings)
{
    // The publisher key is told only as set or not set; its value stays out of the object.
    return {{QStringLiteral("apiBase"), settings.apiBase},
            {QStringLiteral("webBase"), settings.webBase},
            {QStringLiteral("probeHost"), settings.probeHost},
            {QStringLiteral("appStoreHost"), settings.appStoreHost},
            {QStringLiteral("telegramAuthEndpoint"), settings.telegramAuthEndpoint},
            {QStringLiteral("engineSocket"), settings.resolvedEngineSocket()},
            {QStringLiteral("engineProgram"), settings.engineProgram},
            {QStringLiteral("coreCommand"), settings.coreCommand},
            {QStringLiteral("updateInstallCommand"), settings.updateInstallCommand},
            {QStringLiteral("updatePublisherKeySet"), !settings.updatePublisherKey.isEmpty()}};
}

QJsonObject helloArgs()
{
    return {{QStringLiteral("protocol"), EngineChannel::kProtocolVersion}, {QStringLiteral("client"), QStringLiteral("corvane")}};
}

QJsonObject engineMissing(const QString &error)
{
    return {{QStringLiteral("running"), false}, {QStringLiteral("error"), error}};
}

QStringList versionArgs() { return {QStringLiteral("version")}; }

} // namespace

// Keeps the first character of the local part and of the domain, and the domain's ending from its
// last dot: local part "anna" at "mail.example.org" gives "a***@m***.org". Text with no '@', or
// with nothing before it, gives "***"; a domain without a dot loses its ending too.
QString Diagnostics::maskEmail(const QString &email)
{
    const int at = email.indexOf(QLatin1Char('@'));
    if (at <= 0)
        return QStringLiteral("***");
    const QString domain = email.mid(at + 1);
    const int dot = domain.lastIndexOf(QLatin1Char('.'));
    const QString masked = email.left(1) + QStringLiteral("***@") + domain.left(1) + QStringLiteral("***");
    return dot > 0 ? masked + domain.mid(dot) : masked;
}

// Goes from exact values to ever broader patterns, and the order matters. The last pattern, for
// long mixed runs, would also match a whole UUID with its dashes, so ids must be shortened to four
// characters before it runs.
QString Diagnostics::redact(QString text, const QStringList &secrets)
{
    // Known values first, whatever they look like.
    for (const QString &secret : secrets) {
        // Replacing a text of one to three characters would hit unrelated words all over the logs.
        if (secret.size() < 4)
            continue;
        const bool isEmail = secret.contains(QLatin1Char('@'));
        text.replace(secret, isEmail ? maskEmail(secret) : secret.left(4) + QStringLiteral("…[cut]"),
                     Qt::CaseInsensitive);
    }
    // Must run before the keyed pattern, whose value ends at a space: that one would cut the word
    // "Bearer" and leave the token after it.
    static const QRegularExpression bearer(QStringLiteral("\\bBearer\\s+[^\\s\"',;]+"),
                                           QRegularExpression::CaseInsensitiveOption);
    text.replace(bearer, QStringLiteral("Bearer [cut]"));
    // Keeps the key and its separator and cuts the value: password=abc becomes password=[cut]. The
    // lookahead skips a Bearer value already cut above; without it "authorization: Bearer [cut]"
    // would turn into "authorization: [cut] [cut]".
    static const QRegularExpression keyed(
        QStringLiteral("\\b(\\w*(?:token|password|secret|authorization))([\"']?\\s*[:=]\\s*[\"']?)(?!Bearer \\[cut\\])([^\\s\"',;]+)"),
        QRegularExpression::CaseInsensitiveOption);
    text.replace(keyed, QStringLiteral("\\1\\2[cut]"));
    // Device ids and configuration user ids: the first 4 characters stay.
    static const QRegularExpression uuid(
        QStringLiteral("\\b([0-9a-fA-F]{4})[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\b"));
    text.replace(uuid, QStringLiteral("\\1…"));
    // Any script: "пользователь@почта.рф" is as much an address as an ASCII one.
    static const QRegularExpression email(QStringLiteral("[\\w.%+\\-]+@[\\w\\-]+(?:\\.[\\w\\-]+)*\\.\\w{2,}"),
                                          QRegularExpression::UseUnicodePropertiesOption);
    QString out;
    qsizetype last = 0;
    // The replacement differs for each address, so the text is rebuilt piece by piece: `last`
    // marks the end of the previous match, and what lies between matches is copied unchanged.
    for (auto it = email.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        out += text.mid(last, m.capturedStart() - last) + maskEmail(m.captured());
        last = m.capturedEnd();
    }
    out += text.mid(last);
    // Long opaque runs (tokens, keys, passwords in configurations).
    // Letters and digits mixed, 24 or more: no word or path piece looks like that.
    static const QRegularExpression opaque(
        QStringLiteral("\\b(?=[A-Za-z0-9_\\-+=]*[0-9])(?=[A-Za-z0-9_\\-+=]*[A-Za-z])[A-Za-z0-9_\\-+=]{24,}"));
    out.replace(opaque, QStringLiteral("[cut]"));
    return out;
}

QByteArray Diagnostics::tarGz(const QList<QPair<QString, QByteArray>> &files)
{
    QByteArray tar;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (const auto &[name, content] : files) {
        char header[512] = {};
        // The name field has 100 bytes; taking 99 at most leaves a NUL from the zeroed header as
        // its end.
        const QByteArray n = name.toUtf8().left(99);
        memcpy(header, n.constData(), size_t(n.size()));
        // The fixed offsets are those of the ustar header: mode, owner, group, size and
        // modification time. The entries unpack as readable and writable by their owner only.
        putOctal(header + 100, 8, 0600);
        putOctal(header + 108, 8, 0);
        putOctal(header + 116, 8, 0);
        putOctal(header + 124, 12, content.size());
        putOctal(header + 136, 12, now);
        header[156] = '0';
        // Six bytes, as the magic includes the NUL after "ustar"; the version "00" that follows
        // has none.
        memcpy(header + 257, "ustar", 6);
        memcpy(header + 263, "00", 2);
        // The checksum is taken with its own field filled with spaces, so this comes after the
        // other fields are set and before the sum.
        memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : header)
            sum += c;
        // The checksum field ends differently from the others: six digits, a NUL, then a space.
        putOctal(header + 148, 7, sum);
        header[155] = ' ';
        tar.append(header, 512);
        tar.append(content);
        // Pads the content to full 512-byte blocks: 1000 bytes get 24 zeros. The outer remainder
        // makes 1024 bytes get none instead of a whole extra block.
        tar.append(QByteArray((512 - content.size() % 512) % 512, '\0'));
    }
    // Two zero blocks mark the end of a tar archive.
    tar.append(QByteArray(1024, '\0'));
    return gzip(tar);
}

QList<QPair<QString, QByteArray>> Diagnostics::files(const Sources &s, const QString &coreVersion)
{
    QList<QPair<QString, QByteArray>> out;
    // Redacts the text before it becomes bytes and puts it under one common folder, so unpacking
    // creates a single directory.
    auto add = [&out, &s](const QString &name, const QString &text) {
        out.append({QStringLiteral("corvane-diagnostics/") + name, redact(text, s.secrets).toUtf8()});
    };

    // The last call fills %3 to %9 in one pass, so a percent sign in the core's or the system's
    // own text is not taken for a place marker.
    add(QStringLiteral("versions.txt"),
        QStringLiteral("client: %1 (build %2)\nQt: %3 (built with %4)\ncore: %5\nOS: %6, kernel %7 %8\ncreated: %9\n")
            .arg(PackageInfo::version())
            .arg(PackageInfo::buildNumber())
            .arg(QString::fromLatin1(qVersion()), QStringLiteral(QT_VERSION_STR),
                 coreVersion.isEmpty() ? QStringLiteral("unknown") : coreVersion, QSysInfo::prettyProductName(),
                 QSysInfo::kernelType(), QSysInfo::kernelVersion(),
                 QDateTime::currentDateTimeUtc().toString(Qt::ISODate)));
    add(QStringLiteral("engine.json"), QString::fromUtf8(QJsonDocument(s.engine).toJson()));
    add(QStringLiteral("settings.json"), QString::fromUtf8(QJsonDocument(s.settings).toJson()));

    // Preferences without the cached configurations (they carry credentials).
    if (QFileInfo::exists(s.preferencesFile)) {
        QSettings ini(s.preferencesFile, QSettings::IniFormat);
        QString text;
        for (const QString &key : ini.allKeys()) {
            if (key.startsWith(QLatin1String("cached_config")))
                continue;
            // A list is joined by hand because QVariant::toString() gives an empty text for a list
            // of several items.
            const QVariant v = ini.value(key);
            text += key + QStringLiteral(" = ")
                    + (v.typeId() == QMetaType::QStringList ? v.toStringList().join(QStringLiteral(", ")) : v.toString())
                    + QLatin1Char('\n');
        }
        add(QStringLiteral("preferences.txt"), text);
    }

    // The client's log in its state folder; the engine's beside its socket
    // (readable when the engine is this user's; the system service's is
    // root's, and in the journal), and the core's while its tunnel runs.
    const QList<QPair<QString, QString>> logs{
        {s.logFolder, QStringLiteral("client.log.1")},  {s.logFolder, QStringLiteral("client.log")},
        {s.engineFolder, QStringLiteral("engine.log.1")}, {s.engineFolder, QStringLiteral("engine.log")},
        {s.engineFolder, QStringLiteral("engine.core.log")},
    };
    for (const auto &[folder, name] : logs) {
        const QString path = folder + QLatin1Char('/') + name;
        // An empty folder would turn the path into one at the file system root. Logs that are
        // absent or unreadable are left out without an error.
        if (folder.isEmpty() || !QFileInfo(path).isReadable())
            continue;
        // The size limit applies before the filter: for the core's log, error lines are picked
        // from the last 1 MiB of raw output.
        const QString text = QString::fromUtf8(tail(path, kLogTailBytes));
        add(QStringLiteral("logs/") + name, name == u"engine.core.log" ? coreErrorLines(text) : text);
    }
    return out;
}

// Keeps a line that contains "[Error]", starts with "panic:", "fatal" or "Failed to start", or has
// the word "error" or "failed" before any '['. So "failed to read config" stays, while "[Info]
// dial failed" goes, as its word comes after a bracket.
QString Diagnostics::coreErrorLines(const QString &output)
{
    static const QRegularExpression error(QStringLiteral("\\[Error\\]|^panic:|^fatal|^Failed to start|^[^\\[]*\\b(error|failed)\\b"),
                                          QRegularExpression::CaseInsensitiveOption);
    QString kept;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        if (error.match(line).hasMatch())
            kept += line + QLatin1Char('\n');
    }
    return kept;
}

QCoro::Task<QStringList> Diagnostics::accountSecrets(SecureStore *store)
{
    QStringList secrets;
    // When the second read throws, the token from the first is still returned.
    try {
        if (const auto token = co_await store->read(securekeys::authToken, SecureOptions::Primary); token && !token->isEmpty())
            secrets << *token;
        if (const auto profile = co_await store->read(securekeys::profileCache, SecureOptions::Primary)) {
            // A profile that is not valid JSON parses to an empty object, so it simply adds no
            // e-mail.
            const QString email = QJsonDocument::fromJson(profile->toUtf8()).object().value(QStringLiteral("email")).toString();
            if (!email.isEmpty())
                secrets << email;
        }
    } catch (...) {
        // A keyring that is locked or gone: the patterns still cut what they know.
    }
    co_return secrets;
}

QCoro::Task<Diagnostics::Sources> Diagnostics::gather(AppSettings settings, QStringList secrets)
{
    Sources s;
    s.logFolder = RotatingLog::folder();
    // With no socket path the engine folder stays empty, and files() then skips the engine's and
    // the core's logs.
    if (const QString socket = settings.resolvedEngineSocket(); !socket.isEmpty())
        s.engineFolder = QFileInfo(socket).absolutePath();
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // An unset or empty variable falls back to ~/.config, as the XDG base directory rules say.
    if (config.isEmpty())
        config = QDir::homePath() + QStringLiteral("/.config");
    s.preferencesFile = config + QStringLiteral("/corvane/preferences.ini");
    s.coreCommand = settings.coreCommand;
    s.settings = settingsJson(settings);

    // The device id lives in the preferences; cut it wherever it shows up.
    if (QFileInfo::exists(s.preferencesFile)) {
        QSettings ini(s.preferencesFile, QSettings::IniFormat);
        const QString deviceId = ini.value(QStringLiteral("device_id")).toString();
        if (!deviceId.isEmpty())
            secrets << deviceId;
    }
    // Assigned only now, so that the device id added above is in the list files() redacts with.
    s.secrets = secrets;

    EngineChannel engine(settings.resolvedEngineSocket(), settings.engineProgram);
    // Turned off before the first call, since the answer is recorded as the engine's present
    // state.
    engine.setAutoStart(false);
    engine.setCallTimeout(std::chrono::milliseconds(3000));
    try {
        // Both calls must answer before s.engine is filled. A Failure from either one gives an
        // object with "running" false and the message, and gathering still succeeds; other
        // exceptions go on to the caller.
        const QJsonValue hello = co_await engine.invoke(QStringLiteral("hello"), helloArgs());
        const QJsonValue status = co_await engine.invoke(QStringLiteral("status"));
        s.engine = hello.toObject();
        s.engine.insert(QStringLiteral("running"), true);
        s.engine.insert(QStringLiteral("status"), status);
        if (!s.engine.contains(QStringLiteral("mode")))
            s.engine.insert(QStringLiteral("mode"), QStringLiteral("user"));
    } catch (const Failure &f) {
        s.engine = engineMissing(f.message());
    }
    co_return s;
}

QCoro::Task<QString> Diagnostics::write(QString path, Sources sources)
{
    // The core's own version line ("V2Ray 4.34.0 (…)").
    QString coreVersion;
    const QStringList parts = QProcess::splitCommand(sources.coreCommand);
    if (!parts.isEmpty()) {
        QProcess process;
        // A version line printed to the error channel is read as well.
        process.setProcessChannelMode(QProcess::MergedChannels);
        auto p = qCoro(process);
        // Starting and finishing each get three seconds. If either runs out, the process is
        // killed, coreVersion stays empty and the archive says "unknown"; the export goes on.
        if (co_await p.start(parts.first(), versionArgs(), QIODevice::ReadOnly, std::chrono::milliseconds(3000))
            && co_await p.waitForFinished(std::chrono::milliseconds(3000)))
            coreVersion = QString::fromUtf8(process.readAll()).section(QLatin1Char('\n'), 0, 0).trimmed();
        else
            process.kill();
    }
    const QByteArray archive = tarGz(files(sources, coreVersion));
    // Even without files the tar holds its two end blocks, so an empty result can only mean that
    // compression failed.
    if (archive.isEmpty())
        co_return QStringLiteral("could not compress the archive");
    // QSaveFile writes to a temporary file and renames it in commit(), so a failed export leaves
    // an earlier file at `path` as it was. A failed write() also makes commit() fail, which is why
    // its result is not tested separately.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        co_return QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(archive);
    if (!file.commit())
        co_return QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    co_return QString();
}

} // namespace corvane
