#pragma once

// The support chat's own client of the chat API on the web site: history,
// linking the device's conversation to the account, posting text and photos,
// and the live stream of server-sent events. A separate HTTP client without
// the backend's hooks or headers.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace corvane {

class HttpClient;
class StorageService;

// One chat message. fromJson applies the defaults of missing keys; a present
// value of the wrong type is a TypeFailure.
struct SupportMessage {
    QString from = QStringLiteral("admin");
    QString text;
    qint64 ts = 0;
    std::optional<QString> fileId;

    QDateTime time() const { return QDateTime::fromMSecsSinceEpoch(ts); }
    bool isPhoto() const { return fileId && !fileId->isEmpty(); }
    bool isAdmin() const { return from == QLatin1String("admin"); }
    // The same message seen twice (the history after a reconnect and what was shown).
    bool sameAs(const SupportMessage &o) const
    {
        return from == o.from && ts == o.ts && text == o.text && fileId.value_or(QString()) == o.fileId.value_or(QString());
    }

    static SupportMessage fromJson(const QJsonObject &o);
};

// "09:05": local hour and minute, 24-hour clock.
QString formatChatTime(const QDateTime &time);

// Splits a server-sent-event byte stream into messages: only "data:" lines
// whose payload is a JSON object count; lines end at LF, CR or CRLF, also
// when a chunk ends between CR and LF or inside a UTF-8 sequence.
class SseParser {
public:
    QList<SupportMessage> feed(const QByteArray &bytes);

private:
    void takeLine(const QByteArray &line, QList<SupportMessage> &out);
    QByteArray m_pending;
    bool m_afterCr = false;
};

// The shown list with the messages of a history fetched after a reconnect
// that it does not show yet (same sender, text, file and time), appended in
// the history's order. Only this catch-up de-duplicates; live arrivals and
// sent messages are appended as they come.
QList<SupportMessage> appendMissed(QList<SupportMessage> shown, const QList<SupportMessage> &history);

// A photo the user picked, read and checked before anything is sent: a
// regular file of at most maxBytes whose content is PNG, JPEG, GIF or WebP.
struct PhotoCheck {
    QString error; // empty when fine
    QByteArray bytes;
    QByteArray contentType;
    bool ok() const { return error.isEmpty(); }
};
PhotoCheck checkPhoto(const QString &path, qint64 maxBytes);
// The image type by its first bytes; empty when it is none of the accepted ones.
QByteArray sniffImageType(const QByteArray &head);

// Waits between attempts to reopen a dropped stream: the steps in turn, then
// the last one again.
class ReconnectSchedule {
public:
    using ms = std::chrono::milliseconds;
    explicit ReconnectSchedule(QList<ms> steps = {ms(1000), ms(2000), ms(5000), ms(10000), ms(30000)})
        : m_steps(std::move(steps))
    {
    }
    ms next() { return m_steps.isEmpty() ? ms(0) : m_steps.at(std::min<int>(m_attempt++, int(m_steps.size()) - 1)); }
    void reset() { m_attempt = 0; }
    int attempts() const { return m_attempt; }

private:
    QList<ms> m_steps;
    int m_attempt = 0;
};

// The live stream of one chat. Emits opened() once the answer's headers say
// 200, message() per arrival and dropped() once when it ends for any reason
// other than close().
class SupportStream : public QObject {
    Q_OBJECT
public:
    SupportStream(QNetworkAccessManager *nam, QObject *parent = nullptr);
    ~SupportStream() override;

    // No receive limit once open: a quiet chat is not a dropped one.
    void open(const QUrl &url, std::chrono::milliseconds connectTimeout);
    void close();
    bool isOpen() const { return m_open; }

signals:
    void opened();
    void message(const corvane::SupportMessage &message);
    void dropped();

private:
    void finish();
    QNetworkAccessManager *m_nam;
    QPointer<QNetworkReply> m_reply;
    QTimer *m_connectTimer;
    SseParser m_parser;
    bool m_open = false;
};

class SupportService : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxPhotoBytes = 1024 * 1024;
    static inline const QString kSendFailed = QStringLiteral("Не удалось отправить");

    SupportService(QString webBase, StorageService *storage, QObject *parent = nullptr);
    ~SupportService() override;

    QString apiBase() const { return m_apiBase; }
    // The photo's address; the id is escaped so it stays one path segment.
    QString fileUrl(const QString &fileId) const;

    // Never fails: a failure gives an empty list.
    QCoro::Task<QList<SupportMessage>> history();
    // Whether the chat service takes photos from the user. The chat API has
    // no photo upload of its own; a service that has one says so with
    // "acceptsPhotos": true beside "data" in its history or link answer.
    bool acceptsPhotos() const { return m_acceptsPhotos; }
    // Binds the conversation to the account when signed in; failures are ignored.
    QCoro::Task<> link();
    // The accepted message as the service stored it, when it says. Throws a
    // PlainFailure with the service's "error" or "Не удалось отправить".
    QCoro::Task<std::optional<SupportMessage>> send(QString text);
    QCoro::Task<std::optional<SupportMessage>> sendPhoto(QByteArray bytes, QByteArray contentType);
    // The stream of this chat, not yet open; `owner` keeps it.
    QCoro::Task<QUrl> streamUrl();
    SupportStream *newStream(QObject *owner) { return new SupportStream(m_nam, owner); }
    void openStream(SupportStream *stream, const QUrl &url) { stream->open(url, m_connectTimeout); }

    void setConnectTimeout(std::chrono::milliseconds t);

private:
    void noteAcceptsPhotos(const QJsonValue &body);

    QString m_apiBase;
    StorageService *m_storage;
    HttpClient *m_http;
    QNetworkAccessManager *m_nam;
    std::chrono::milliseconds m_connectTimeout{10000};
    bool m_acceptsPhotos = false;
};

} // namespace corvane
