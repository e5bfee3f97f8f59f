#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace corvane {

class PreferencesStore;
class Registry;

// A newer build offered by the version service.
struct UpdateInfo {
    QString latest;
    bool mandatory = false;
    QString url;
    // Our additions to the answer: the installer's SHA-256 (hex) and the
    // publisher's Ed25519 signature of that digest (base64). Empty when absent.
    QString sha256;
    QString signature;
    // The installer's size in bytes as the offer announces it; 0 when absent.
    qint64 size = 0;

    QVariantMap toMap() const;
    static UpdateInfo fromMap(const QVariantMap &map);
};

// Checks the version service, downloads installers and keeps the bookkeeping
// across runs. One per process, owned by the registry (see of()).
class UpdateService : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString apiBase;
        QString buildText;   // the running build number as text
        QString version;     // the running version, shown to the user
        // Downloads land in <tempRoot>/corvane-<uid>/updates (private to the user).
        QString tempRoot;
        QString publisherKey;    // base64 of the raw Ed25519 public key
        QString installCommand;  // program and arguments; "{file}" is the verified package
        // The side effects at the end of an install; tests replace them.
        std::function<bool(const QString &program, const QStringList &args)> startProcess;
        std::function<void()> exitClient;
        // The largest download taken when the offer announces no size; with a
        // size, that size plus the margin.
        qint64 maxDownloadBytes = qint64(1) << 30;
        qint64 downloadMargin = 1024 * 1024;
        // The whole transfer, and the longest pause without a byte.
        std::chrono::milliseconds downloadTimeLimit{std::chrono::minutes(30)};
        std::chrono::milliseconds downloadGapLimit{std::chrono::seconds(60)};
    };

    // The version answer is small; anything larger is not taken.
    static constexpr qint64 kMaxAnswerBytes = 4 * 1024 * 1024;

    UpdateService(Options options, PreferencesStore *prefs, QObject *parent = nullptr);
    ~UpdateService() override;

    // The registry's service, made on first use from its settings.
    static UpdateService *of(Registry *registry);
    // Lets a test put its own service in place before first use.
    static UpdateService *attach(Registry *registry, Options options);
    static Options defaultOptions(const Registry &registry);

    const Options &options() const { return m_options; }

    // Never fails: any failure yields nothing.
    QCoro::Task<std::optional<UpdateInfo>> check();
    // The local path of the installer; throws a Failure when the download fails.
    // `announcedSize` (0: unknown) bounds what is taken.
    QCoro::Task<QString> download(QString url, std::function<void(double)> progress, qint64 announcedSize = 0);
    // Aborts a running download (its download() then fails).
    void cancelDownload();
    bool downloading() const { return !m_reply.isNull(); }

    // Checks the file against the offer's checksum and publisher signature,
    // marks the update as started, starts the installer and ends the client.
    // Throws a Failure (and starts nothing) when any step fails.
    QCoro::Task<> install(QString path, UpdateInfo info);

    QCoro::Task<> markUpdateStarted(QString version);
    QCoro::Task<std::optional<QString>> consumeJustUpdatedVersion();

    // Pure parts, public for tests.
    static int buildNumberOf(const QString &text);
    // The offer in a version-service body for the running build, or nothing.
    static std::optional<UpdateInfo> parseAnswer(const QByteArray &body, int currentBuild);
    static QString fileNameFor(const QString &url);
    // Empty when the file matches the checksum and carries a valid signature
    // of the publisher's key; otherwise why not.
    static QString verifyFile(const QString &path, const UpdateInfo &info, const QString &publisherKey);
    static QStringList installArguments(const QString &command, const QString &file);
    QString updatesFolder() const;

signals:
    // A check found a newer build (also for the desktop's notices).
    void offered(const corvane::UpdateInfo &info);

private:
    QString preparedFolder() const;
    QCoro::Task<qint64> headLength(QString url);

    Options m_options;
    PreferencesStore *m_prefs;
    QNetworkAccessManager *m_checkNam;
    QNetworkAccessManager *m_downloadNam;
    QPointer<QNetworkReply> m_reply;
};

} // namespace corvane
