/*
 * Talks to the web site's support chat: JSON requests go through an HttpClient, while photos and
 * the live stream use a separate network manager. Each request names the conversation by the
 * device id, sent as chatId. History entries, stream lines and answers to a post all pass through
 * SupportMessage::fromJson, so one set of type rules covers them. A stream takes its address from
 * streamUrl(), its object from newStream() and its start from openStream(). Nothing here reopens a
 * dropped stream by itself; appendMissed() merges a history fetched afterwards into the shown
 * list.
 */
#include "support_service.h"

#include "../api/http.h"
#include "../platform/json_number.h"
#include "../platform/failure.h"
#include "../storage/storage_service.h"

#include <QCoro/QCoroNetworkReply>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>

Q_LOGGING_CATEGORY(lcSupport, "corvane.support")

namespace corvane {

// ---- messages -----------------------------------------------------------------------------------------

SupportMessage SupportMessage::fromJson(const QJsonObject &o)
{
    SupportMessage m;
    const auto text = [&o](const char *key, QString &into) {
        const QJsonValue v = o.value(QLatin1String(key));
        // An absent key leaves the member's default, so a message without "from" counts as sent by
        // "admin". An explicit null is a present value and fails the text check below.
        if (v.isUndefined())
            return;
        if (!v.isString())
            throw TypeFailure(QStringLiteral("support message: \"%1\" is not a text").arg(QLatin1String(key)));
        into = v.toString();
    };
    text("from", m.from);
    text("text", m.text);
    const QJsonValue ts = o.value(QLatin1String("ts"));
    if (!ts.isUndefined()) {
        const std::optional<qint64> whole = jsonTruncated<qint64>(ts);
        if (!whole)
            throw TypeFailure(QStringLiteral("support message: \"ts\" is not a time in milliseconds"));
        m.ts = *whole;
    }
    const QJsonValue file = o.value(QLatin1String("fileId"));
    // Unlike the other keys, "fileId" may be null, which means the same as leaving it out.
    if (!file.isUndefined() && !file.isNull()) {
        if (!file.isString())
            throw TypeFailure(QStringLiteral("support message: \"fileId\" is not a text"));
        m.fileId = file.toString();
    }
    return m;
}

QString formatChatTime(const QDateTime &time)
{
    return time.toLocalTime().toString(QStringLiteral("HH:mm"));
}

// ---- the event stream's lines ---------------------------------------------------------------------------

QList<SupportMessage> SseParser::feed(const QByteArray &bytes)
{
    // Bytes gather in m_pending until a line end arrives, possibly several calls later. Decoding
    // waits for the whole line, so a chunk may end in the middle of a UTF-8 character.
    QList<SupportMessage> out;
    for (const char c : bytes) {
        // The CR has already ended the line. The flag outlives the call, so "data: {}\r" in one
        // chunk and "\n" in the next still make one line end, not two.
        if (c == '\n' && m_afterCr) {
            m_afterCr = false; // the LF of a CRLF pair
            continue;
        }
        m_afterCr = c == '\r';
        if (c == '\n' || c == '\r') {
            takeLine(m_pending, out);
            m_pending.clear();
        } else {
            m_pending.append(c);
        }
    }
    // A stream that never ends a line must not grow without bound.
    if (m_pending.size() > 1024 * 1024)
        m_pending.clear();
    return out;
}

void SseParser::takeLine(const QByteArray &line, QList<SupportMessage> &out)
{
    // Blank lines, comments and other fields such as "event:" or "id:" carry no message. Each
    // "data:" line is parsed on its own.
    if (!line.startsWith("data:"))
        return;
    // Skips the five characters of "data:" and trims the optional space after it. The round trip
    // through QString turns invalid UTF-8 into replacement characters, which the JSON parser
    // accepts, where the raw bytes would make it reject the whole message.
    const QByteArray payload = QString::fromUtf8(line.mid(5)).trimmed().toUtf8();
    if (payload.isEmpty())
        return;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return;
    try {
        out.append(SupportMessage::fromJson(doc.object()));
    } catch (const Failure &) {
        // A malformed message is skipped, the stream goes on.
    }
}

// ---- order and duplicates -------------------------------------------------------------------------------

QList<SupportMessage> appendMissed(QList<SupportMessage> shown, const QList<SupportMessage> &history)
{
    // Only the messages shown at the start are compared. Two equal entries in the history are
    // therefore both appended when neither was shown before: with 3 shown messages, the 4th and
    // later ones never count as duplicates.
    const qsizetype before = shown.size();
    for (const SupportMessage &m : history) {
        // Computed anew in each pass, because append() may reallocate the list and invalidate
        // earlier iterators.
        const auto end = shown.cbegin() + before;
        if (std::none_of(shown.cbegin(), end, [&m](const SupportMessage &s) { return s.sameAs(m); }))
            shown.append(m);
    }
    return shown;
}

// ---- photos ---------------------------------------------------------------------------------------------

QByteArray sniffImageType(const QByteArray &head)
{
    if (head.startsWith("\x89PNG\r\n\x1a\n"))
        return "image/png";
    if (head.startsWith("\xff\xd8\xff"))
        return "image/jpeg";
    if (head.startsWith("GIF87a") || head.startsWith("GIF89a"))
        return "image/gif";
    // A WebP file is a RIFF container: bytes 4 to 7 hold a length that differs per file, so only
    // "RIFF" at 0 and "WEBP" at 8 are compared. That needs at least 12 bytes.
    if (head.size() >= 12 && head.startsWith("RIFF") && head.mid(8, 4) == "WEBP")
        return "image/webp";
    return {};
}

PhotoCheck checkPhoto(const QString &path, qint64 maxBytes)
{
    PhotoCheck check;
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists() || !info.isFile()) {
        check.error = QStringLiteral("Файл не найден");
        return check;
    }
    // The size is known before reading, so a huge file is never loaded.
    if (info.size() > maxBytes) {
        // Three significant digits without trailing zeros: a limit of 1048576 bytes reads as "1",
        // one of 1572864 as "1.5".
        check.error = QStringLiteral("Фото больше %1 МБ").arg(double(maxBytes) / (1024 * 1024), 0, 'g', 3);
        return check;
    }
    if (info.size() == 0) {
        check.error = QStringLiteral("Файл пустой");
        return check;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        check.error = QStringLiteral("Не удалось прочитать файл");
        return check;
    }
    // The file may have grown since its size was taken. Asking for one byte over the limit reveals
    // that, while the read itself stays bounded: for a limit of 1048576 at most 1048577 bytes are
    // loaded.
    const QByteArray bytes = file.read(maxBytes + 1);
    if (bytes.size() > maxBytes) {
        check.error = QStringLiteral("Фото больше %1 МБ").arg(double(maxBytes) / (1024 * 1024), 0, 'g', 3);
        return check;
    }
    // The content decides, not the name: a renamed program is not a photo.
    const QByteArray type = sniffImageType(bytes.left(16));
    // The longest signature check looks at 12 bytes, so the 16 passed in are enough for each
    // accepted type.
    if (type.isEmpty()) {
        check.error = QStringLiteral("Можно отправить только фото (PNG, JPEG, GIF или WebP)");
        return check;
    }
    check.bytes = bytes;
    check.contentType = type;
    return check;
}

// ---- the stream -----------------------------------------------------------------------------------------

SupportStream::SupportStream(QNetworkAccessManager *nam, QObject *parent)
    : QObject(parent), m_nam(nam), m_connectTimer(new QTimer(this))
{
    m_connectTimer->setObjectName(QStringLiteral("supportStreamConnect"));
    m_connectTimer->setSingleShot(true);
    // m_reply stays set during this abort, so the finished() handler takes it for the current
    // reply and emits dropped(). close() clears it first to get the opposite effect.
    connect(m_connectTimer, &QTimer::timeout, this, [this] {
        if (m_reply)
            m_reply->abort(); // finished() follows and reports the drop
    });
}

SupportStream::~SupportStream() { close(); }

void SupportStream::open(const QUrl &url, std::chrono::milliseconds connectTimeout)
{
    // Ends an earlier stream without a dropped() signal. The fresh parser then keeps a
    // half-received line of the old stream from being joined to the first line of the new one.
    close();
    m_parser = SseParser();
    QNetworkRequest request(url);
    request.setRawHeader("Accept", "text/event-stream");
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    QNetworkReply *reply = m_nam->get(request);
    // Each handler below compares its own reply with m_reply, so late signals of a replaced or
    // closed reply change nothing.
    m_reply = reply;
    m_connectTimer->start(connectTimeout);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        // metaDataChanged() can come more than once for a reply; m_open keeps opened() to one
        // emission per stream.
        if (reply != m_reply || m_open)
            return;
        // The limit covers only the wait for headers. Left running, the timer would cut off a
        // healthy stream.
        m_connectTimer->stop();
        // Any other answer ends by itself and counts as a drop.
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
            return;
        m_open = true;
        emit opened();
    });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
        // The body of an answer other than 200, such as an error page, never reaches the parser.
        if (reply != m_reply || !m_open)
            return;
        for (const SupportMessage &m : m_parser.feed(reply->readAll())) {
            // A receiver may call close() or open() while handling a message. The rest of this
            // batch then belongs to a stream that is no longer current and is discarded.
            if (reply != m_reply)
                return; // closed by a receiver
            emit message(m);
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        if (reply != m_reply)
            return;
        // The state is reset before the signal, so a receiver can call open() straight from
        // dropped() without its new reply being overwritten here.
        m_reply = nullptr;
        m_open = false;
        m_connectTimer->stop();
        emit dropped();
    });
}

void SupportStream::close()
{
    // May be called repeatedly or with nothing open; the destructor and open() rely on that.
    m_connectTimer->stop();
    m_open = false;
    if (QNetworkReply *reply = m_reply) {
        m_reply = nullptr; // finished() of an aborted reply is no drop
        reply->abort();
        reply->deleteLater();
    }
}

// ---- the service ----------------------------------------------------------------------------------------

SupportService::SupportService(QString webBase, StorageService *storage, QObject *parent)
    : QObject(parent),
      m_apiBase(webBase + QStringLiteral("/api/support-chat")),
      m_storage(storage),
      m_http(new HttpClient(QString(), this)),
      m_nam(new QNetworkAccessManager(this))
{
    // Applies to the JSON requests only. The ten seconds equal the initial m_connectTimeout, which
    // openStream() uses.
    m_http->setConnectTimeout(std::chrono::seconds(10));
    m_http->setReceiveTimeout(std::chrono::seconds(20));
    // Photo posts and streams follow redirects, but not from https to http.
    m_nam->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

SupportService::~SupportService() = default;

void SupportService::setConnectTimeout(std::chrono::milliseconds t)
{
    // Kept for streams opened later; a stream already waiting for its headers keeps the limit it
    // was started with.
    m_connectTimeout = t;
    m_http->setConnectTimeout(t);
}

QString SupportService::fileUrl(const QString &fileId) const
{
    // A slash is escaped too: the id "a/b" gives ".../file/a%2Fb".
    return m_apiBase + QStringLiteral("/file/") + QString::fromLatin1(QUrl::toPercentEncoding(fileId));
}

void SupportService::noteAcceptsPhotos(const QJsonValue &body)
{
    // Only ever switches the flag on: an answer without the key, or with anything but a JSON true,
    // leaves an earlier yes in place.
    if (body.toObject().value(QLatin1String("acceptsPhotos")).toBool())
        m_acceptsPhotos = true;
}

QCoro::Task<QList<SupportMessage>> SupportService::history()
{
    QList<SupportMessage> list;
    try {
        // Members are used again after each co_await, so the service must outlive the running
        // task. The same holds for the other coroutines here.
        const QString chatId = co_await m_storage->getDeviceId();
        HttpRequest request;
        request.path = m_apiBase + QStringLiteral("/history");
        request.query = {{QStringLiteral("chatId"), chatId}};
        const HttpResponse response = co_await m_http->fetch(request);
        // Read before "data" is checked, so the flag counts even when the answer has no message
        // list.
        noteAcceptsPhotos(response.body);
        const QJsonValue data = response.body.toObject().value(QLatin1String("data"));
        if (!data.isArray())
            co_return list;
        const QJsonArray items = data.toArray();
        for (qsizetype i = 0; i < items.size(); ++i) {
            if (!items.at(i).isObject())
                continue;
            // One malformed message costs only itself, not the whole chat.
            try {
                list.append(SupportMessage::fromJson(items.at(i).toObject()));
            } catch (const Failure &f) {
                qCInfo(lcSupport).noquote() << "history: message" << i << "skipped:" << f.text();
            }
        }
    } catch (const Failure &f) {
        qCInfo(lcSupport) << "history unavailable:" << f.text();
        list.clear();
    }
    co_return list;
}

QCoro::Task<> SupportService::link()
{
    try {
        const std::optional<QString> token = co_await m_storage->getToken();
        // No token or an empty one means nobody is signed in, so there is no account to link and
        // no request is made.
        if (!token || token->isEmpty())
            co_return;
        const QString chatId = co_await m_storage->getDeviceId();
        HttpRequest request;
        request.method = QStringLiteral("POST");
        request.path = m_apiBase + QStringLiteral("/link");
        request.body = QJsonObject{{QStringLiteral("chatId"), chatId}, {QStringLiteral("token"), *token}};
        const HttpResponse response = co_await m_http->fetch(request);
        noteAcceptsPhotos(response.body);
    } catch (const Failure &f) {
        qCInfo(lcSupport) << "link failed:" << f.text();
    }
}

namespace {

std::optional<SupportMessage> acceptedMessage(const QJsonValue &body)
{
    // The post has already succeeded when this runs. A missing or malformed "data" therefore gives
    // no message instead of an error, which would tell the user that sending failed.
    const QJsonValue data = body.toObject().value(QLatin1String("data"));
    if (!data.isObject())
        return std::nullopt;
    try {
        return SupportMessage::fromJson(data.toObject());
    } catch (const Failure &) {
        return std::nullopt;
    }
}

QString sendError(const QJsonValue &body)
{
    if (!body.isObject())
        return SupportService::kSendFailed;
    const QJsonValue error = body.toObject().value(QLatin1String("error"));
    if (error.isUndefined() || error.isNull())
        return SupportService::kSendFailed;
    // QJsonDocument holds only an array or object, so an error that is not a text is wrapped in an
    // array and the brackets are cut off again: 42 becomes "[42]", then "42".
    return error.isString() ? error.toString() : QString::fromUtf8(QJsonDocument(QJsonArray{error}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

} // namespace

QCoro::Task<std::optional<SupportMessage>> SupportService::send(QString text)
{
    // The storage reads stand outside the try block, so their failures reach the caller unchanged.
    const std::optional<QString> token = co_await m_storage->getToken();
    const QString chatId = co_await m_storage->getDeviceId();
    HttpRequest request;
    request.method = QStringLiteral("POST");
    request.path = m_apiBase + QStringLiteral("/message");
    QJsonObject body{{QStringLiteral("chatId"), chatId}, {QStringLiteral("text"), text}};
    if (token)
        body.insert(QStringLiteral("token"), *token);
    request.body = body;
    QString message;
    try {
        const HttpResponse response = co_await m_http->fetch(request);
        co_return acceptedMessage(response.body);
    } catch (const HttpFailure &f) {
        // Without a response, as when the connection fails, there is no body to take an error text
        // from.
        message = f.hasResponse() ? sendError(f.body()) : kSendFailed;
    }
    throw PlainFailure(message);
}

QCoro::Task<std::optional<SupportMessage>> SupportService::sendPhoto(QByteArray bytes, QByteArray contentType)
{
    const std::optional<QString> token = co_await m_storage->getToken();
    const QString chatId = co_await m_storage->getDeviceId();
    QUrl url(m_apiBase + QStringLiteral("/photo"));
    // The body is the raw image, so the chat id travels in the query and the token in a header,
    // where send() puts both in its JSON.
    url.setQuery(QUrlQuery{{QStringLiteral("chatId"), chatId}});
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    if (token && !token->isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    // Aborts after 20 seconds without any bytes moving; a slow upload that still makes progress
    // goes on.
    request.setTransferTimeout(20000);
    QNetworkReply *reply = m_nam->post(request, bytes);
    co_await qCoro(reply).waitForFinished();
    // Deletion waits for the event loop, so the reply can still be read below as long as no
    // co_await is added after this line.
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QJsonValue body = decodeJsonBody(reply->readAll());
    // Both tests are needed: a transfer that breaks after its headers has status 200 and an error.
    if (reply->error() == QNetworkReply::NoError && status >= 200 && status < 300)
        co_return acceptedMessage(body);
    // The status is 0 when no HTTP answer came, and only the fixed text is left to show.
    throw PlainFailure(status ? sendError(body) : kSendFailed);
}

QCoro::Task<QUrl> SupportService::streamUrl()
{
    const QString chatId = co_await m_storage->getDeviceId();
    QUrl url(m_apiBase + QStringLiteral("/stream"));
    url.setQuery(QUrlQuery{{QStringLiteral("chatId"), chatId}});
    co_return url;
}

} // namespace corvane
