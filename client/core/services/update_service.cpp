/*
 * Asks the version endpoint for a newer build, fetches its installer into a private folder, checks
 * it and hands it to a configured command. check() turns the answer into an UpdateInfo; its url
 * and size suit download(), and the path that comes back belongs with the same UpdateInfo in
 * install(). Before the client ends, install() leaves a pending version in the preferences, and
 * consumeJustUpdatedVersion() weighs it in a later run against the last seen build. While a
 * transfer runs, m_reply holds its reply, which is how cancelDownload() and downloading() reach
 * it.
 */
#include "update_service.h"

#include "../platform/failure.h"
#include "../platform/package_info.h"
#include "../storage/preferences.h"
#include "registry.h"

#include <QCoreApplication>
#include <QCoro/QCoroNetworkReply>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <cmath>
#include <optional>
#include <type_traits>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

namespace {

const QString kDefaultFileName = QStringLiteral("corvane-update.bin");
// A pause of 5 s ends the version request, and so does a total of 15 s, which also catches an
// answer that trickles in without pausing.
constexpr int kVersionTimeoutMs = 5000;
constexpr int kVersionTotalMs = 15000;

// libcrypto is opened for the one check that needs it: linked into the
// program, its relocations alone kept 1.4 MB resident in every client.
struct Ed25519 {
    // decltype takes each signature from the OpenSSL headers without calling the function, so
    // these fields need no link against the library. ed25519() fills in all six or gives out none.
    decltype(&EVP_PKEY_new_raw_public_key) newPublicKey = nullptr;
    decltype(&EVP_PKEY_free) freeKey = nullptr;
    decltype(&EVP_MD_CTX_new) newContext = nullptr;
    decltype(&EVP_MD_CTX_free) freeContext = nullptr;
    decltype(&EVP_DigestVerifyInit) verifyInit = nullptr;
    decltype(&EVP_DigestVerify) verify = nullptr;
};

// The lookup runs once per process, on the first call, and its outcome is kept, a failure
// included: a library that could not be loaded then is not tried again. Null means that the
// library or one of the functions is absent.
const Ed25519 *ed25519()
{
    static const std::optional<Ed25519> api = []() -> std::optional<Ed25519> {
        // The major version comes from the headers this code is built with, so the loaded library
        // fits the declared signatures. Leaving the lambda destroys the QLibrary object but does
        // not unload the library, so the resolved pointers stay usable.
        QLibrary library(QStringLiteral("crypto"), OPENSSL_VERSION_MAJOR);
        if (!library.load())
            return std::nullopt;
        Ed25519 a;
        // The generic parameter lets one lambda cast each symbol to the exact pointer type of its
        // field.
        auto bind = [&library](auto &fn, const char *name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(library.resolve(name));
            return fn != nullptr;
        };
        if (!bind(a.newPublicKey, "EVP_PKEY_new_raw_public_key") || !bind(a.freeKey, "EVP_PKEY_free")
            || !bind(a.newContext, "EVP_MD_CTX_new") || !bind(a.freeContext, "EVP_MD_CTX_free")
            || !bind(a.verifyInit, "EVP_DigestVerifyInit") || !bind(a.verify, "EVP_DigestVerify"))
            return std::nullopt;
        return a;
    }();
    return api ? &*api : nullptr;
}

// A member that must be text when present: nothing for absent or null.
bool readText(const QJsonObject &o, const char *key, QString *out)
{
    // *out keeps its earlier value when the member is absent or null, so callers pass strings that
    // start empty. A number where text belongs returns false, and parseAnswer() then drops the
    // whole offer.
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return true;
    if (!v.isString())
        return false;
    *out = v.toString();
    return true;
}

// lstat() looks at the path itself, so a symbolic link fails the directory test even if it points
// to a good folder. The mask 077 covers the group and other bits: mode 0700 passes, while 0750
// leaves 050 and fails.
bool ownedPrivateDir(const QString &path)
{
    struct stat st {};
    if (lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

} // namespace

QVariantMap UpdateInfo::toMap() const
{
    // The keys must stay equal to those fromMap() reads, since a key it does not find silently
    // becomes an empty string, false or 0.
    return {{QStringLiteral("latest"), latest}, {QStringLiteral("mandatory"), mandatory},
            {QStringLiteral("url"), url}, {QStringLiteral("sha256"), sha256},
            {QStringLiteral("signature"), signature}, {QStringLiteral("size"), size}};
}

UpdateInfo UpdateInfo::fromMap(const QVariantMap &map)
{
    UpdateInfo info;
    info.latest = map.value(QStringLiteral("latest")).toString();
    info.mandatory = map.value(QStringLiteral("mandatory")).toBool();
    info.url = map.value(QStringLiteral("url")).toString();
    info.sha256 = map.value(QStringLiteral("sha256")).toString();
    info.signature = map.value(QStringLiteral("signature")).toString();
    info.size = map.value(QStringLiteral("size")).toLongLong();
    return info;
}

UpdateService::UpdateService(Options options, PreferencesStore *prefs, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_prefs(prefs)
    , m_checkNam(new QNetworkAccessManager(this))
    , m_downloadNam(new QNetworkAccessManager(this))
{
    // of() finds the service by this name. With a different one here, each call of of() would make
    // another service.
    setObjectName(QStringLiteral("updateService"));
}

UpdateService::~UpdateService()
{
    cancelDownload();
}

UpdateService::Options UpdateService::defaultOptions(const Registry &registry)
{
    Options o;
    o.apiBase = registry.settings().apiBase;
    o.buildText = QString::number(PackageInfo::buildNumber());
    o.version = PackageInfo::version();
    o.tempRoot = QDir::tempPath();
    o.publisherKey = registry.settings().updatePublisherKey;
    o.installCommand = registry.settings().updateInstallCommand;
    o.startProcess = [](const QString &program, const QStringList &args) {
        // Started detached, the installer outlives this client, which ends right after.
        return QProcess::startDetached(program, args);
    };
    // exit() only tells the event loop to stop, so the code after this call in install() still
    // finishes.
    o.exitClient = [] { QCoreApplication::exit(0); };
    return o;
}

UpdateService *UpdateService::of(Registry *registry)
{
    // Direct children are enough, because attach() makes the registry the parent. The same parent
    // link deletes the service together with the registry.
    if (auto *existing = registry->findChild<UpdateService *>(QStringLiteral("updateService"), Qt::FindDirectChildrenOnly))
        return existing;
    return attach(registry, defaultOptions(*registry));
}

UpdateService *UpdateService::attach(Registry *registry, Options options)
{
    return new UpdateService(std::move(options), registry->preferences(), registry);
}

int UpdateService::buildNumberOf(const QString &text)
{
    // " 42 " gives 42, while an empty text or "1.2" gives 0. A running build of 0 counts as older
    // than an offered build of 1 or more.
    bool ok = false;
    const int n = text.trimmed().toInt(&ok, 10);
    return ok ? n : 0;
}

// Reads the offer from data.windows. A member of the wrong type rejects the whole answer instead
// of being skipped, so a half-understood offer is not returned. Absent or null members keep their
// defaults; without a build, offered stays 0 and a running build of 0 or more gets nothing.
std::optional<UpdateInfo> UpdateService::parseAnswer(const QByteArray &body, int currentBuild)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonValue data = doc.object().value(QStringLiteral("data"));
    if (!data.isObject())
        return std::nullopt;
    const QJsonValue windows = data.toObject().value(QStringLiteral("windows"));
    if (!windows.isObject())
        return std::nullopt;
    const QJsonObject w = windows.toObject();

    qint64 offered = 0;
    const QJsonValue build = w.value(QStringLiteral("build"));
    if (build.isDouble()) {
        // A fraction is cut off, so 12.9 counts as build 12. The limit of 9e15 lies just under
        // 2^53, up to which a double holds whole numbers exactly, and keeps the cast to qint64
        // within range.
        const double d = std::trunc(build.toDouble());
        if (!std::isfinite(d) || std::abs(d) > 9e15)
            return std::nullopt;
        offered = qint64(d);
    } else if (!build.isUndefined() && !build.isNull()) {
        return std::nullopt;
    }

    UpdateInfo info;
    // Read only so that notes of a wrong type reject the answer; the text itself does not go into
    // the result.
    QString notes;
    const QJsonValue mandatory = w.value(QStringLiteral("mandatory"));
    if (mandatory.isBool())
        info.mandatory = mandatory.toBool();
    else if (!mandatory.isUndefined() && !mandatory.isNull())
        return std::nullopt;
    if (!readText(w, "latest", &info.latest) || !readText(w, "notes", &notes) || !readText(w, "url", &info.url)
        || !readText(w, "sha256", &info.sha256) || !readText(w, "signature", &info.signature))
        return std::nullopt;
    // Checked before conversion: a size must be a whole number of bytes a
    // download could have (up to 1 TiB).
    const QJsonValue size = w.value(QStringLiteral("size"));
    if (size.isDouble()) {
        const double d = size.toDouble();
        if (!(d >= 0 && d <= double(qint64(1) << 40)) || d != std::trunc(d))
            return std::nullopt;
        info.size = qint64(d);
    } else if (!size.isUndefined() && !size.isNull()) {
        return std::nullopt;
    }
    // An equal build is no update: running 120, an offer of 120 yields nothing and 121 yields the
    // offer.
    if (currentBuild >= offered)
        return std::nullopt;
    return info;
}

QString UpdateService::fileNameFor(const QString &url)
{
    // The query goes first: it may itself carry slashes.
    QString path = url.left(url.indexOf(QLatin1Char('?')));
    path = path.left(path.indexOf(QLatin1Char('#')));
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    // The name is appended to the updates folder, so anything that could point elsewhere gives way
    // to the default name. Nothing is percent-decoded: "%2F" stays three ordinary characters of
    // the name.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")
        || name.contains(QLatin1Char('\\')) || name.contains(QLatin1Char('/')) || name.contains(QChar(0))
        || drive.match(name).hasMatch())
        return kDefaultFileName;
    return name;
}

QStringList UpdateService::installArguments(const QString &command, const QString &file)
{
    // The command is split before the path goes in, so a path with spaces stays one argument. "run
    // -i {file}" with "/tmp/a b" gives "run", "-i" and "/tmp/a b"; plain "run -i" gets the path
    // appended. An empty command stays an empty list, which install() refuses.
    QStringList args = QProcess::splitCommand(command);
    bool placed = false;
    for (QString &a : args) {
        if (a.contains(QLatin1String("{file}"))) {
            a.replace(QLatin1String("{file}"), file);
            placed = true;
        }
    }
    if (!args.isEmpty() && !placed)
        args << file;
    return args;
}

QString UpdateService::updatesFolder() const
{
    const QString root = m_options.tempRoot.isEmpty() ? QDir::tempPath() : m_options.tempRoot;
    // For user 1000 and the root /tmp this is /tmp/corvane-1000/updates; the user id keeps the
    // folders of several users apart.
    return root + QStringLiteral("/corvane-%1/updates").arg(getuid());
}

// The temporary folder is shared with other users: our folder must be ours,
// private and not a link somewhere else.
QString UpdateService::preparedFolder() const
{
    const QString folder = updatesFolder();
    const QString parent = QFileInfo(folder).path();
    // The parent comes first because mkdir() makes one level only, and because a private parent
    // keeps other users away from the folder inside it.
    for (const QString &dir : {parent, folder}) {
        // The second existence test accepts a folder that another process made between the first
        // test and mkdir(). Whether it may be used is decided by the ownership check below.
        if (!QFileInfo::exists(dir) && mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && !QFileInfo::exists(dir))
            throw PlainFailure(QStringLiteral("cannot create %1").arg(dir));
        if (!ownedPrivateDir(dir))
            throw PlainFailure(QStringLiteral("%1 is not a private folder of this user").arg(dir));
    }
    return folder;
}

// Gives -1 when the request fails or names no readable length. download() takes that as no match
// and fetches the file anew.
QCoro::Task<qint64> UpdateService::headLength(QString url)
{
    QNetworkRequest request{QUrl(url)};
    QPointer<QNetworkReply> reply = m_downloadNam->head(request);
    co_await qCoro(reply.data()).waitForFinished();
    if (!reply)
        co_return -1;
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError)
        co_return -1;
    bool ok = false;
    const qint64 length = reply->rawHeader("content-length").trimmed().toLongLong(&ok, 10);
    co_return ok ? length : -1;
}

QCoro::Task<QString> UpdateService::download(QString url, std::function<void(double)> progress, qint64 announcedSize)
{
    // An announced 50000000 bytes with the default margin of 1048576 allows 51048576. Without an
    // announced size the general maximum applies.
    const qint64 cap = announcedSize > 0 ? announcedSize + m_options.downloadMargin : m_options.maxDownloadBytes;
    const QString folder = preparedFolder();
    const QString target = folder + QLatin1Char('/') + fileNameFor(url);

    if (QFileInfo::exists(target)) {
        const qint64 length = co_await headLength(url);
        // Equal size is enough to skip the transfer; the content is judged later by install(). A
        // length of 0 or -1 does not match, so an empty file left behind is not reused.
        if (length > 0 && length == QFileInfo(target).size()) {
            if (progress)
                progress(1.0);
            co_return target;
        }
        if (!QFile::remove(target))
            throw PlainFailure(QStringLiteral("cannot remove %1").arg(target));
    }

    // The file takes its final name only once complete.
    const QString part = target + QStringLiteral(".part");
    // A part file left by an interrupted run has to go first, since NewOnly refuses to open a path
    // that exists.
    QFile::remove(part);
    // Shared between this coroutine and the readyRead handler, so the file lives as long as either
    // of them needs it.
    auto file = std::make_shared<QFile>(part);
    if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw PlainFailure(QStringLiteral("cannot write %1").arg(part));
    file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    QNetworkRequest request{QUrl(url)};
    // A stalled or endless transfer ends: a limit on pauses and one on the whole.
    request.setTransferTimeout(int(m_options.downloadGapLimit.count()));
    QNetworkReply *reply = m_downloadNam->get(request);
    // Set before the first wait on this reply, so that cancelDownload() can reach the transfer
    // from then on.
    m_reply = reply;
    auto writeFailed = std::make_shared<bool>(false);
    // After abort() the reply reports the same cancellation whatever the cause, so the cause is
    // kept here for the message. The first one recorded stays.
    enum class Cut { None, TooLarge, TooSlow };
    auto cut = std::make_shared<Cut>(Cut::None);
    auto overCap = [reply, cut, cap](qint64 bytes) {
        if (cap > 0 && bytes > cap && *cut == Cut::None) {
            *cut = Cut::TooLarge;
            reply->abort();
        }
    };
    // A declared length above the cap ends the transfer before the body is taken. The same check
    // on received bytes covers an answer that declares none.
    connect(reply, &QNetworkReply::metaDataChanged, this, [reply, overCap] {
        bool ok = false;
        const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
        if (ok)
            overCap(length);
    });
    // As a child of the reply the timer goes away with it and cannot fire on a deleted one.
    auto *whole = new QTimer(reply);
    whole->setSingleShot(true);
    connect(whole, &QTimer::timeout, reply, [reply, cut] {
        if (*cut == Cut::None) {
            *cut = Cut::TooSlow;
            reply->abort();
        }
    });
    whole->start(m_options.downloadTimeLimit);
    // Each chunk goes to disk as it arrives, so the installer is not gathered in memory. A short
    // write, as on a full disk, stops the transfer.
    connect(reply, &QNetworkReply::readyRead, this, [reply, file, writeFailed] {
        const QByteArray chunk = reply->readAll();
        if (file->write(chunk) != chunk.size() && !*writeFailed) {
            *writeFailed = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::downloadProgress, this, [progress, overCap](qint64 received, qint64 total) {
        overCap(received);
        // Without a known total there is no fraction to report, so progress stays silent. 25 of
        // 100 bytes reports 0.25.
        if (progress && total > 0)
            progress(double(received) / double(total));
    });
    co_await qCoro(reply).waitForFinished();
    m_reply.clear();
    reply->deleteLater();
    // Picks up bytes that came after the last readyRead. An aborted reply is closed and must not
    // be read.
    if (reply->isOpen())
        file->write(reply->readAll());
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool flushed = file->flush();
    file->close();
    // The causes noted here come before the reply's own error, which would only say that the
    // operation was cancelled. cancelDownload() notes none, so its message is the reply's text.
    QString failure;
    if (*cut == Cut::TooLarge)
        failure = QStringLiteral("the installer is larger than %1 bytes").arg(cap);
    else if (*cut == Cut::TooSlow)
        failure = QStringLiteral("the download took longer than %1 s").arg(m_options.downloadTimeLimit.count() / 1000);
    else if (*writeFailed || !flushed)
        failure = QStringLiteral("cannot write %1").arg(part);
    else if (reply->error() != QNetworkReply::NoError)
        failure = reply->errorString();
    else if (status < 200 || status > 299)
        failure = QStringLiteral("HTTP status %1").arg(status);
    if (!failure.isEmpty()) {
        QFile::remove(part);
        throw PlainFailure(failure);
    }
    // rename() does not replace an existing file, which is why an old target was removed above.
    if (!QFile::rename(part, target)) {
        QFile::remove(part);
        throw PlainFailure(QStringLiteral("cannot move %1 into place").arg(part));
    }
    co_return target;
}

void UpdateService::cancelDownload()
{
    // The abort ends the wait in download(), which then deletes the part file and throws. With no
    // transfer running this does nothing.
    if (m_reply)
        m_reply->abort();
}

QString UpdateService::verifyFile(const QString &path, const UpdateInfo &info, const QString &publisherKey)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{64}$"));
    if (!hex.match(info.sha256).hasMatch())
        return QStringLiteral("the offer carries no checksum");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read %1").arg(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return QStringLiteral("cannot read %1").arg(path);
    const QByteArray digest = hash.result();
    // toHex() writes lower case, so an offer with upper-case digits is lowered before the
    // comparison.
    if (digest.toHex() != info.sha256.toLower().toLatin1())
        return QStringLiteral("checksum mismatch");

    const QByteArray key = QByteArray::fromBase64(publisherKey.toLatin1());
    const QByteArray sig = QByteArray::fromBase64(info.signature.toLatin1());
    // Decoding skips characters that are not base64, so the length is what shows a bad value: a
    // raw Ed25519 key has 32 bytes and a signature 64.
    if (key.size() != 32)
        return QStringLiteral("no publisher key configured");
    if (sig.size() != 64)
        return QStringLiteral("the offer carries no signature");
    const Ed25519 *crypto = ed25519();
    if (!crypto)
        return QStringLiteral("cannot load libcrypto to check the signature");
    EVP_PKEY *pkey = crypto->newPublicKey(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char *>(key.constData()), key.size());
    if (!pkey)
        return QStringLiteral("invalid publisher key");
    EVP_MD_CTX *ctx = crypto->newContext();
    // Ed25519 takes no separate digest type, hence the null arguments and the one-shot verify
    // call. The signed message is the 32 raw digest bytes, not the file or the hex text. Only a
    // result of 1 means valid; errors may be negative, which a plain truth test would accept.
    const bool valid = ctx && crypto->verifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1
        && crypto->verify(ctx, reinterpret_cast<const unsigned char *>(sig.constData()), sig.size(),
                          reinterpret_cast<const unsigned char *>(digest.constData()), digest.size()) == 1;
    // Freeing a null context is allowed, so this also serves the case where none could be made.
    crypto->freeContext(ctx);
    crypto->freeKey(pkey);
    return valid ? QString() : QStringLiteral("signature is not the publisher's");
}

QCoro::Task<> UpdateService::install(QString path, UpdateInfo info)
{
    if (path.isEmpty())
        throw PlainFailure(QStringLiteral("nothing downloaded"));
    // The checks come before any side effect: a file that fails them leaves no mark and starts no
    // process.
    const QString why = verifyFile(path, info, m_options.publisherKey);
    if (!why.isEmpty())
        throw PlainFailure(why);
    const QStringList args = installArguments(m_options.installCommand, path);
    if (args.isEmpty())
        throw PlainFailure(QStringLiteral("no installer command configured"));
    // Marked before the start, because the client may be gone soon after it. If the start fails
    // the mark stays, but it has no effect until a run with a higher build number.
    co_await markUpdateStarted(info.latest);
    if (!m_options.startProcess || !m_options.startProcess(args.first(), args.mid(1)))
        throw PlainFailure(QStringLiteral("cannot start %1").arg(args.first()));
    if (m_options.exitClient)
        m_options.exitClient();
}

QCoro::Task<> UpdateService::markUpdateStarted(QString version)
{
    m_prefs->setString(prefs::pendingUpdateVersion, version);
    co_return;
}

QCoro::Task<std::optional<QString>> UpdateService::consumeJustUpdatedVersion()
{
    const int current = buildNumberOf(m_options.buildText);
    // Read before the next line overwrites it. With 120 stored and 121 running, a pending mark
    // yields the running version once; the next call finds 121 and yields nothing. A first run has
    // no stored build and yields nothing either.
    const std::optional<int> last = m_prefs->getInt(prefs::lastSeenBuild);
    m_prefs->setInt(prefs::lastSeenBuild, current);
    const bool upgraded = last && *last < current;
    // Both conditions are needed: a higher build without the mark did not come through install(),
    // and a mark without a higher build means the update has not taken effect.
    if (upgraded && m_prefs->contains(prefs::pendingUpdateVersion)) {
        m_prefs->remove(prefs::pendingUpdateVersion);
        co_return m_options.version;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<UpdateInfo>> UpdateService::check()
{
    const int current = buildNumberOf(m_options.buildText);
    QNetworkRequest request{QUrl(m_options.apiBase + QStringLiteral("/app-version"))};
    request.setTransferTimeout(kVersionTimeoutMs);
    QNetworkReply *reply = m_checkNam->get(request);
    // Bounded in size and in time as a whole, not only between bytes.
    auto *whole = new QTimer(reply);
    whole->setSingleShot(true);
    connect(whole, &QTimer::timeout, reply, &QNetworkReply::abort);
    whole->start(kVersionTotalMs);
    // Counted while the bytes arrive, so an oversized answer is cut off instead of being read to
    // its end.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        if (received > kMaxAnswerBytes)
            reply->abort();
    });
    co_await qCoro(reply).waitForFinished();
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The aborts above also end up here as a reply error, so a timeout and an oversized answer
    // yield nothing, like a failed request.
    if (reply->error() != QNetworkReply::NoError || status < 200 || status > 299)
        co_return std::nullopt;
    const QByteArray body = reply->readAll();
    std::optional<UpdateInfo> info = parseAnswer(body, current);
    // Listeners connected directly run before the awaiting caller gets the result.
    if (info)
        emit offered(*info);
    co_return info;
}

} // namespace corvane
