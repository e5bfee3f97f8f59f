#include "util.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cmath>

namespace devserver {

QString randomDigits(int count)
{
    QString out;
    out.reserve(count);
    for (int i = 0; i < count; ++i)
        out += QChar(u'0' + QRandomGenerator::system()->bounded(10));
    return out;
}

static QByteArray randomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    for (int i = 0; i < count; ++i)
        bytes[i] = char(QRandomGenerator::system()->bounded(256));
    return bytes;
}

QString randomHex(int bytes)
{
    return QString::fromLatin1(randomBytes(bytes).toHex());
}

QString randomToken()
{
    return QString::fromLatin1(randomBytes(32).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString randomUuid()
{
    QByteArray b = randomBytes(16);
    b[6] = char((b[6] & 0x0f) | 0x40);
    b[8] = char((b[8] & 0x3f) | 0x80);
    const QString hex = QString::fromLatin1(b.toHex());
    return hex.mid(0, 8) + u'-' + hex.mid(8, 4) + u'-' + hex.mid(12, 4) + u'-' + hex.mid(16, 4) + u'-' + hex.mid(20, 12);
}

QString tokenHash(const QString &token)
{
    return QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString isoTime(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

bool isValidEmail(const QString &email)
{
    static const QRegularExpression re(QStringLiteral("^[a-zA-Z0-9._%+\\-]+@[a-zA-Z0-9.\\-]+\\.[a-zA-Z]{2,}$"));
    return email.size() <= 254 && re.match(email).hasMatch();
}

QString normalizeEmail(const QString &email)
{
    return email.trimmed().toLower();
}

QString htmlEscape(const QString &text)
{
    return text.toHtmlEscaped();
}

std::optional<HttpResponse> parseJsonObject(const HttpRequest &request, QJsonObject *out, bool allowEmpty)
{
    if (request.body.trimmed().isEmpty()) {
        if (allowEmpty) {
            *out = {};
            return std::nullopt;
        }
        return HttpResponse::error(400, QStringLiteral("Пустое тело запроса: ожидается JSON-объект"));
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(request.body, &error);
    if (error.error != QJsonParseError::NoError)
        return HttpResponse::error(400, QStringLiteral("Некорректный JSON: %1").arg(error.errorString()));
    if (!doc.isObject())
        return HttpResponse::error(400, QStringLiteral("Ожидается JSON-объект"));
    *out = doc.object();
    return std::nullopt;
}

QString Fields::requiredString(const QString &key, int maxLength, bool allowEmpty)
{
    const QJsonValue v = _object.value(key);
    if (v.isUndefined() || v.isNull()) {
        fail(QStringLiteral("Поле \"%1\" обязательно").arg(key));
        return {};
    }
    if (!v.isString()) {
        fail(QStringLiteral("Поле \"%1\" должно быть строкой").arg(key));
        return {};
    }
    const QString s = v.toString();
    if (!allowEmpty && s.trimmed().isEmpty()) {
        fail(QStringLiteral("Поле \"%1\" не должно быть пустым").arg(key));
        return {};
    }
    if (s.size() > maxLength) {
        fail(QStringLiteral("Поле \"%1\" слишком длинное").arg(key));
        return {};
    }
    return s;
}

std::optional<QString> Fields::optionalString(const QString &key, int maxLength)
{
    const QJsonValue v = _object.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isString()) {
        fail(QStringLiteral("Поле \"%1\" должно быть строкой").arg(key));
        return std::nullopt;
    }
    if (v.toString().size() > maxLength) {
        fail(QStringLiteral("Поле \"%1\" слишком длинное").arg(key));
        return std::nullopt;
    }
    return v.toString();
}

std::optional<bool> Fields::optionalBool(const QString &key)
{
    const QJsonValue v = _object.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isBool()) {
        fail(QStringLiteral("Поле \"%1\" должно быть true или false").arg(key));
        return std::nullopt;
    }
    return v.toBool();
}

std::optional<qint64> Fields::optionalInt(const QString &key, qint64 min, qint64 max)
{
    const QJsonValue v = _object.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    const double d = v.toDouble();
    if (!v.isDouble() || std::floor(d) != d) {
        fail(QStringLiteral("Поле \"%1\" должно быть целым числом").arg(key));
        return std::nullopt;
    }
    // max + 1 is exact where max itself may round up (2^63): checked before
    // the conversion below, which is undefined out of range.
    if (!(d >= double(min) && d < double(max) + 1.0)) {
        fail(QStringLiteral("Поле \"%1\" вне допустимого диапазона (%2..%3)").arg(key).arg(min).arg(max));
        return std::nullopt;
    }
    return qint64(d);
}

QJsonObject Fields::requiredObject(const QString &key)
{
    const QJsonValue v = _object.value(key);
    if (v.isUndefined() || v.isNull()) {
        fail(QStringLiteral("Поле \"%1\" обязательно").arg(key));
        return {};
    }
    if (!v.isObject()) {
        fail(QStringLiteral("Поле \"%1\" должно быть объектом").arg(key));
        return {};
    }
    return v.toObject();
}

}  // namespace devserver
