#pragma once

#include "http_server.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace devserver {

// Random values come from the operating system's generator: codes and tokens
// of this service unlock accounts, even in development.
QString randomDigits(int count);
QString randomHex(int bytes);
QString randomToken();  // 256 bits, URL-safe base64 without padding
QString randomUuid();   // version 4, lower case, 36 characters
QString tokenHash(const QString &token);

qint64 nowMs();
QString isoTime(qint64 ms);  // UTC with "Z"

bool isValidEmail(const QString &email);
QString normalizeEmail(const QString &email);

QString htmlEscape(const QString &text);

// Reads a JSON object body. An empty body reads as an empty object when allowed.
std::optional<HttpResponse> parseJsonObject(const HttpRequest &request, QJsonObject *out, bool allowEmpty = false);

// Typed access to the fields of a request body; the first problem wins and
// becomes a 400 answer with a readable "error".
class Fields {
public:
    explicit Fields(const QJsonObject &object) : _object(object) {}

    QString requiredString(const QString &key, int maxLength = 512, bool allowEmpty = false);
    std::optional<QString> optionalString(const QString &key, int maxLength = 512);  // absent or null → nullopt
    std::optional<bool> optionalBool(const QString &key);
    std::optional<qint64> optionalInt(const QString &key, qint64 min, qint64 max);
    QJsonObject requiredObject(const QString &key);
    bool isNull(const QString &key) const { return _object.contains(key) && _object.value(key).isNull(); }
    bool has(const QString &key) const { return _object.contains(key); }

    bool ok() const { return _error.isEmpty(); }
    HttpResponse errorResponse() const { return HttpResponse::error(400, _error); }
    void fail(const QString &message)
    {
        if (_error.isEmpty())
            _error = message;
    }

private:
    QJsonObject _object;
    QString _error;
};

}  // namespace devserver
