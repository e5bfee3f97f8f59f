// The support chat API under "/api/support-chat": conversations keyed by the
// device's chat id, live delivery of support messages over server-sent events.
#pragma once

#include "http_server.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QString>

#include <optional>

namespace devserver {

class App;

class SupportChat {
public:
    explicit SupportChat(App &app) : _app(app) {}

    HttpResponse history(HttpRequest &request);
    HttpResponse link(HttpRequest &request);
    HttpResponse message(HttpRequest &request);
    HttpResponse stream(HttpRequest &request);
    HttpResponse file(HttpRequest &request);
    // A photo from the user: image bytes in the body, the chat in the query.
    HttpResponse photo(HttpRequest &request);

    // A message from support staff: stored and pushed to every open stream of the chat.
    HttpResponse postSupportMessage(HttpRequest &request);
    HttpResponse uploadFile(HttpRequest &request);
    // Drops the chat's open streams, as a broken connection would.
    HttpResponse closeStreams(HttpRequest &request);

    int openStreams(const QString &chatId) const;

private:
    void ensureChat(const QString &chatId);
    void linkByToken(const QString &chatId, const QString &token);
    // Stamped now unless `ts` is given.
    QJsonObject store(const QString &chatId, const QString &sender, const QString &text, const QString &fileId,
                      std::optional<qint64> ts = std::nullopt);

    App &_app;
    QHash<QString, QList<QPointer<EventStream>>> _streams;
};

}  // namespace devserver
