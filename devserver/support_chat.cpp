#include "support_chat.h"

#include "app.h"
#include "util.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace devserver {

namespace {

constexpr int maxTextLength = 1000;
constexpr int maxMessagesPerMinute = 30;
constexpr int historyLimit = 500;

bool validChatId(const QString &id)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_.:\\-]{1,128}$"));
    return re.match(id).hasMatch();
}

const QList<QByteArray> &imageTypes()
{
    static const QList<QByteArray> types{"image/png", "image/jpeg", "image/gif", "image/webp"};
    return types;
}

// What the bytes are, whatever the sender says.
QByteArray imageType(const QByteArray &bytes)
{
    if (bytes.startsWith("\x89PNG\r\n\x1a\n"))
        return "image/png";
    if (bytes.startsWith("\xff\xd8\xff"))
        return "image/jpeg";
    if (bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a"))
        return "image/gif";
    if (bytes.size() >= 12 && bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP")
        return "image/webp";
    return {};
}

QJsonObject messageJson(const QVariantMap &row)
{
    QJsonObject o{{"from", row.value("sender").toString()},
                  {"text", row.value("text").toString()},
                  {"ts", double(row.value("ts").toLongLong())}};
    if (!row.value("file_id").isNull())
        o.insert("fileId", row.value("file_id").toString());
    return o;
}

// The chat API has no photo upload; this service has one ("/photo") and
// says so beside the data of its history and link answers.
HttpResponse withPhotos(const QJsonValue &data)
{
    return HttpResponse::json(200, QJsonObject{{"data", data}, {"acceptsPhotos", true}});
}

}  // namespace

void SupportChat::ensureChat(const QString &chatId)
{
    _app.db.exec(QStringLiteral("INSERT OR IGNORE INTO chats(chat_id, created_at) VALUES(?, ?)"), {chatId, nowMs()});
}

QJsonObject SupportChat::store(const QString &chatId, const QString &sender, const QString &text, const QString &fileId,
                               std::optional<qint64> ts)
{
    ensureChat(chatId);
    QVariantMap row{{"sender", sender}, {"text", text}, {"ts", ts.value_or(nowMs())},
                    {"file_id", fileId.isEmpty() ? QVariant() : QVariant(fileId)}};
    _app.db.exec(QStringLiteral("INSERT INTO chat_messages(chat_id, sender, text, ts, file_id) VALUES(?, ?, ?, ?, ?)"),
                 {chatId, sender, text, row.value("ts"), row.value("file_id")});
    return messageJson(row);
}

void SupportChat::linkByToken(const QString &chatId, const QString &token)
{
    if (token.isEmpty())
        return;
    // A stale token does not keep a user from reaching support; it only does not link.
    auto session = _app.db.row(QStringLiteral("SELECT account_id FROM sessions WHERE token_hash = ? AND revoked IS NULL"),
                               {tokenHash(token)});
    if (session) {
        ensureChat(chatId);
        _app.db.exec(QStringLiteral("UPDATE chats SET account_id = ? WHERE chat_id = ?"), {session->value("account_id"), chatId});
    }
}

HttpResponse SupportChat::history(HttpRequest &request)
{
    const QString chatId = request.queryValue(QStringLiteral("chatId"));
    if (!validChatId(chatId))
        return HttpResponse::error(400, QStringLiteral("Некорректный chatId"));
    const auto rows = _app.db.rows(QStringLiteral("SELECT * FROM (SELECT * FROM chat_messages WHERE chat_id = ?"
                                                  " ORDER BY id DESC LIMIT ?) ORDER BY id"),
                                   {chatId, historyLimit});
    QJsonArray list;
    for (const auto &row : rows)
        list.append(messageJson(row));
    return withPhotos(list);
}

HttpResponse SupportChat::link(HttpRequest &request)
{
    QJsonObject body;
    if (auto bad = parseJsonObject(request, &body))
        return *bad;
    Fields f(body);
    const QString chatId = f.requiredString(QStringLiteral("chatId"), 128);
    const QString token = f.requiredString(QStringLiteral("token"), 256);
    if (!f.ok())
        return f.errorResponse();
    if (!validChatId(chatId))
        return HttpResponse::error(400, QStringLiteral("Некорректный chatId"));
    auto session = _app.db.row(QStringLiteral("SELECT account_id FROM sessions WHERE token_hash = ? AND revoked IS NULL"),
                               {tokenHash(token)});
    if (!session)
        return HttpResponse::error(401, QStringLiteral("Сессия недействительна"));
    ensureChat(chatId);
    _app.db.exec(QStringLiteral("UPDATE chats SET account_id = ? WHERE chat_id = ?"), {session->value("account_id"), chatId});
    return withPhotos(QJsonObject{{"linked", true}});
}

HttpResponse SupportChat::message(HttpRequest &request)
{
    QJsonObject body;
    if (auto bad = parseJsonObject(request, &body))
        return *bad;
    Fields f(body);
    const QString chatId = f.requiredString(QStringLiteral("chatId"), 128);
    const QString text = f.requiredString(QStringLiteral("text"), 100000, true).trimmed();
    const auto token = f.optionalString(QStringLiteral("token"), 256);
    if (!f.ok())
        return f.errorResponse();
    if (!validChatId(chatId))
        return HttpResponse::error(400, QStringLiteral("Некорректный chatId"));
    if (text.isEmpty())
        return HttpResponse::error(400, QStringLiteral("Сообщение пустое"));
    if (text.size() > maxTextLength)
        return HttpResponse::error(400, QStringLiteral("Сообщение слишком длинное (не больше %1 символов)").arg(maxTextLength));
    const int recent = _app.db.scalar(QStringLiteral("SELECT COUNT(*) FROM chat_messages WHERE chat_id = ? AND sender = 'user' AND ts > ?"),
                                      {chatId, nowMs() - 60000})
                           .toInt();
    if (recent >= maxMessagesPerMinute)
        return HttpResponse::error(429, QStringLiteral("Слишком много сообщений. Подождите минуту."));
    if (token)
        linkByToken(chatId, *token);
    return HttpResponse::data(store(chatId, QStringLiteral("user"), text, {}));
}

HttpResponse SupportChat::stream(HttpRequest &request)
{
    const QString chatId = request.queryValue(QStringLiteral("chatId"));
    if (!validChatId(chatId))
        return HttpResponse::error(400, QStringLiteral("Некорректный chatId"));
    return HttpResponse::stream([this, chatId](EventStream *stream) {
        auto &list = _streams[chatId];
        list.removeIf([](const QPointer<EventStream> &s) { return s.isNull() || !s->isOpen(); });
        list.append(stream);
        QObject::connect(stream, &EventStream::closed, stream, [this, chatId, stream] {
            auto it = _streams.find(chatId);
            if (it == _streams.end())
                return;
            it->removeIf([stream](const QPointer<EventStream> &s) { return s.isNull() || s == stream; });
            if (it->isEmpty())
                _streams.erase(it);
        });
    });
}

int SupportChat::openStreams(const QString &chatId) const
{
    int n = 0;
    for (const auto &s : _streams.value(chatId))
        if (s && s->isOpen())
            ++n;
    return n;
}

HttpResponse SupportChat::file(HttpRequest &request)
{
    const QString id = request.params.value("id");
    auto row = _app.db.row(QStringLiteral("SELECT content_type, data FROM files WHERE id = ?"), {id});
    if (!row)
        return HttpResponse::error(404, QStringLiteral("Файл не найден"));
    HttpResponse r = HttpResponse::bytes(row->value("data").toByteArray(), row->value("content_type").toByteArray());
    r.setHeader("Cache-Control", "private, max-age=86400");
    return r;
}

HttpResponse SupportChat::photo(HttpRequest &request)
{
    const QString chatId = request.queryValue(QStringLiteral("chatId"));
    if (!validChatId(chatId))
        return HttpResponse::error(400, QStringLiteral("Некорректный chatId"));
    const QByteArray type = request.header("content-type").split(';').value(0).trimmed().toLower();
    if (!imageTypes().contains(type) || imageType(request.body) != type)
        return HttpResponse::error(415, QStringLiteral("Можно отправить только фото (PNG, JPEG, GIF или WebP)"));
    const QByteArray auth = request.header("authorization");
    if (auth.startsWith("Bearer "))
        linkByToken(chatId, QString::fromUtf8(auth.mid(7).trimmed()));
    const QString id = randomHex(8);
    _app.db.exec(QStringLiteral("INSERT INTO files(id, content_type, data, created_at) VALUES(?, ?, ?, ?)"),
                 {id, QString::fromLatin1(type), request.body, nowMs()});
    return HttpResponse::data(store(chatId, QStringLiteral("user"), QStringLiteral(""), id));
}

HttpResponse SupportChat::closeStreams(HttpRequest &request)
{
    QJsonObject body;
    if (auto bad = parseJsonObject(request, &body))
        return *bad;
    const QString chatId = body.value("chatId").toString();
    int closed = 0;
    for (const auto &s : _streams.value(chatId))
        if (s && s->isOpen()) {
            s->close();
            ++closed;
        }
    return HttpResponse::data(QJsonObject{{"closed", closed}});
}

HttpResponse SupportChat::postSupportMessage(HttpRequest &request)
{
    QJsonObject body;
    if (auto bad = parseJsonObject(request, &body))
        return *bad;
    // Tests that do not know a client's device id name its signed-in account instead.
    if (!body.contains("chatId") && body.value("email").isString()) {
        const auto account = _app.accounts.byEmail(body.value("email").toString().trimmed().toLower());
        const auto chat = account ? _app.db.row(QStringLiteral("SELECT chat_id FROM chats WHERE account_id = ?"
                                                               " ORDER BY created_at DESC LIMIT 1"), {account->id})
                                  : std::nullopt;
        if (!chat)
            return HttpResponse::error(404, QStringLiteral("No linked chat for that e-mail"));
        body.insert("chatId", chat->value("chat_id").toString());
    }
    Fields f(body);
    const QString chatId = f.requiredString(QStringLiteral("chatId"), 128);
    const QString text = f.optionalString(QStringLiteral("text"), 10000).value_or(QStringLiteral(""));
    const QString fileId = f.optionalString(QStringLiteral("fileId"), 128).value_or(QString());
    if (!f.ok())
        return f.errorResponse();
    if (!validChatId(chatId))
        return HttpResponse::error(400, QStringLiteral("Некорректный chatId"));
    if (text.isEmpty() && fileId.isEmpty())
        return HttpResponse::error(400, QStringLiteral("Нужен text или fileId"));
    if (!fileId.isEmpty() && !_app.db.row(QStringLiteral("SELECT 1 FROM files WHERE id = ?"), {fileId}))
        return HttpResponse::error(404, QStringLiteral("Файл не найден"));
    // Tests may date a message ("ts": a number) or send it without a time ("ts": null, kept as 0).
    const QJsonValue tsValue = body.value(QLatin1String("ts"));
    if (!tsValue.isUndefined() && !tsValue.isNull() && !tsValue.isDouble())
        return HttpResponse::error(400, QStringLiteral("\"ts\" must be a number or null"));
    const std::optional<qint64> ts = tsValue.isUndefined() ? std::nullopt : std::optional<qint64>(qint64(tsValue.toDouble()));
    QJsonObject message = store(chatId, QStringLiteral("admin"), text, fileId, ts);
    if (tsValue.isNull())
        message.remove(QLatin1String("ts"));
    const QByteArray json = QJsonDocument(message).toJson(QJsonDocument::Compact);
    int delivered = 0;
    for (const auto &s : _streams.value(chatId)) {
        if (s && s->isOpen()) {
            s->sendData(json);
            ++delivered;
        }
    }
    QJsonObject data = message;
    data.insert("deliveredTo", delivered);
    return HttpResponse::data(data);
}

HttpResponse SupportChat::uploadFile(HttpRequest &request)
{
    const QByteArray type = request.header("content-type").split(';').value(0).trimmed().toLower();
    if (!type.startsWith("image/"))
        return HttpResponse::error(415, QStringLiteral("Нужна картинка (Content-Type image/*)"));
    if (request.body.isEmpty())
        return HttpResponse::error(400, QStringLiteral("Пустой файл"));
    const QString id = randomHex(8);
    _app.db.exec(QStringLiteral("INSERT INTO files(id, content_type, data, created_at) VALUES(?, ?, ?, ?)"),
                 {id, QString::fromLatin1(type), request.body, nowMs()});
    return HttpResponse::data(QJsonObject{{"fileId", id}});
}

void registerSupportRoutes(App &app, Router &router)
{
    SupportChat *chat = app.chat.get();
    router.add("GET", "/api/support-chat/history", [chat](HttpRequest &r) { return chat->history(r); });
    router.add("POST", "/api/support-chat/link", [chat](HttpRequest &r) { return chat->link(r); });
    router.add("POST", "/api/support-chat/message", [chat](HttpRequest &r) { return chat->message(r); });
    router.add("GET", "/api/support-chat/stream", [chat](HttpRequest &r) { return chat->stream(r); });
    router.add("POST", "/api/support-chat/photo", [chat](HttpRequest &r) { return chat->photo(r); });
    router.add("GET", "/api/support-chat/file/:id", [chat](HttpRequest &r) { return chat->file(r); });
}

}  // namespace devserver
