/*
 * Turns backend JSON objects into typed records and back, and parses ISO date-times strictly. Each
 * fromJson goes field by field through small readers that check the JSON type before converting.
 * The required readers throw a TypeFailure for a missing, null or mistyped value, while the
 * optional ones take missing and null as absent but still throw on a wrong type. A record is
 * returned only once its fields have passed, so callers get a whole record or an exception.
 */
#include "models.h"

#include "../platform/failure.h"
#include "../platform/json_number.h"

#include <QJsonArray>

namespace corvane {

namespace {

bool isAsciiDigit(QChar c)
{
    // QChar::isDigit would also accept digits of other scripts, so the range is spelled out.
    return c >= u'0' && c <= u'9';
}

// What the regex engines call \s: space, tab, and line feed to carriage return.
bool isAsciiSpace(QChar c)
{
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

const char *typeName(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::Null: return "null";
    case QJsonValue::Bool: return "bool";
    case QJsonValue::Double: return "number";
    case QJsonValue::String: return "text";
    case QJsonValue::Array: return "list";
    case QJsonValue::Object: return "object";
    case QJsonValue::Undefined: return "nothing";
    }
    return "?";
}

// Being noreturn, it lets the readers convert the value right after their check. A text in
// Server's port gives "Server.port: expected integer, got text".
[[noreturn]] void wrongType(const char *record, const QString &key, const char *expected, const QJsonValue &v)
{
    throw TypeFailure(QStringLiteral("%1.%2: expected %3, got %4")
                          .arg(QLatin1String(record), key, QLatin1String(expected), QLatin1String(typeName(v))));
}

QString requiredText(const char *record, const QJsonObject &o, const QString &key)
{
    // A missing key reads as Undefined, so it fails the check below and is reported as "got
    // nothing".
    const QJsonValue v = o.value(key);
    if (!v.isString())
        wrongType(record, key, "text", v);
    return v.toString();
}

QString optionalText(const char *record, const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull())
        return {};
    if (!v.isString())
        wrongType(record, key, "text", v);
    return v.toString();
}

bool isInteger(const QJsonValue &v)
{
    return jsonInteger<int>(v).has_value();
}

int requiredInt(const char *record, const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    // The check has to come before the conversion, because toInt gives 0 for a value it can't
    // convert and the error would pass as a real zero.
    if (!isInteger(v))
        wrongType(record, key, "integer", v);
    return v.toInt();
}

std::optional<int> optionalInt(const char *record, const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!isInteger(v))
        wrongType(record, key, "integer", v);
    return v.toInt();
}

bool requiredBool(const char *record, const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (!v.isBool())
        wrongType(record, key, "boolean", v);
    return v.toBool();
}

std::optional<bool> optionalBool(const char *record, const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isBool())
        wrongType(record, key, "boolean", v);
    return v.toBool();
}

QDateTime requiredDate(const char *record, const QJsonObject &o, const QString &key)
{
    // Read outside the try, so that a missing or mistyped field keeps its own message; only a text
    // that doesn't parse gets the one below, which adds record and key.
    const QString text = requiredText(record, o, key);
    try {
        return parseIsoDateTime(text);
    } catch (const TypeFailure &) {
        throw TypeFailure(QStringLiteral("%1.%2: not an ISO 8601 date-time: %3").arg(QLatin1String(record), key, text));
    }
}

} // namespace

// Scans the text from left to right, then rebuilds it in one normal form for Qt to parse. Time
// "10:20", fraction "5" and zone "+0300" become "T10:20:00.500+03:00" after the date. Throws
// TypeFailure on anything else, including empty input.
QDateTime parseIsoDateTime(const QString &input)
{
    // date, optional time (T or space), optional fraction (any length),
    // optional zone. Read by hand rather than by a regular expression: this
    // runs at every start, and the regex engine alone keeps half a megabyte
    // resident.
    const QString s = input.trimmed();
    // The one cursor that the helpers below share. They move it only on a match, so a failed
    // attempt leaves it where it was.
    qsizetype pos = 0;
    auto digits = [&s, &pos](qsizetype n) {
        for (qsizetype i = 0; i < n; ++i)
            if (pos + i >= s.size() || !isAsciiDigit(s.at(pos + i)))
                return false;
        pos += n;
        return true;
    };
    auto is = [&s, &pos](char c) { return pos < s.size() && s.at(pos) == QLatin1Char(c); };
    auto accept = [&is, &pos](char c) {
        if (!is(c))
            return false;
        ++pos;
        return true;
    };
    auto fail = [&input] { return TypeFailure(QStringLiteral("not an ISO 8601 date-time: %1").arg(input)); };

    if (!(digits(4) && accept('-') && digits(2) && accept('-') && digits(2)))
        throw fail();
    const QString date = s.first(pos);
    QString time, fraction, zone;
    if (is('T') || is(' ')) {
        const qsizetype start = ++pos;
        if (digits(2) && accept(':') && digits(2)) {
            const qsizetype minutesEnd = pos;
            // The colon may already be consumed when the seconds turn out missing, hence the step
            // back. "10:20:" then leaves its colon unread and fails the end check.
            if (!(accept(':') && digits(2)))
                pos = minutesEnd;
            time = s.mid(start, pos - start);
            // A separator counts only with a digit after it; otherwise it stays unread and the end
            // check rejects the text.
            if ((is('.') || is(',')) && pos + 1 < s.size() && isAsciiDigit(s.at(pos + 1))) {
                const qsizetype from = ++pos;
                while (pos < s.size() && isAsciiDigit(s.at(pos)))
                    ++pos;
                fraction = s.mid(from, pos - from);
            }
        } else {
            // Back on the separator itself: a space is skipped below and a zone may still follow,
            // while a "T" without a time is rejected at the end.
            pos = start - 1; // a lone separator: only white space may follow
        }
    }
    while (pos < s.size() && isAsciiSpace(s.at(pos)))
        ++pos;
    if (is('Z') || is('z')) {
        zone = s.mid(pos++, 1);
    } else if (is('+') || is('-')) {
        const qsizetype from = pos++;
        if (!digits(2))
            throw fail();
        const qsizetype hoursEnd = pos;
        accept(':');
        // Zone minutes are optional, so "+03" is enough. Stepping back also gives up a colon just
        // taken, which makes "+03:" fail.
        if (!digits(2))
            pos = hoursEnd;
        zone = s.mid(from, pos - from);
    }
    // Anything left unread makes the whole text invalid; no trailing characters are ignored.
    if (pos != s.size())
        throw fail();

    QString text = date + QLatin1Char('T') + (time.isEmpty() ? QStringLiteral("00:00:00") : time);
    // Ten characters of date, the "T" and "HH:MM" make 16, so only a time without seconds is
    // padded.
    if (text.size() == 16)
        text += QStringLiteral(":00");
    // Cut or padded to exactly three digits, without rounding: "5" gives "500" and "123456" gives
    // "123".
    if (!fraction.isEmpty())
        text += QLatin1Char('.') + (fraction + QStringLiteral("00")).left(3);
    // "+03" becomes "+03:00" and "+0300" gets its colon at index 3. An empty zone stays empty,
    // which Qt reads as local time.
    if (zone == QLatin1String("z"))
        zone = QStringLiteral("Z");
    else if (zone.size() == 3)
        zone += QStringLiteral(":00");
    else if (zone.size() == 5)
        zone.insert(3, QLatin1Char(':'));
    text += zone;
    const QDateTime dt = QDateTime::fromString(text, Qt::ISODateWithMs);
    // The scan checks only the shape; a month 13 or an hour 25 is caught here.
    if (!dt.isValid())
        throw fail();
    return dt;
}

User User::fromJson(const QJsonObject &o)
{
    User u;
    u.id = requiredText("User", o, QStringLiteral("id"));
    u.email = requiredText("User", o, QStringLiteral("email"));
    u.name = optionalText("User", o, QStringLiteral("name"));
    u.vlessUuid = requiredText("User", o, QStringLiteral("vlessUuid"));
    u.telegramId = optionalText("User", o, QStringLiteral("telegramId"));
    u.emailVerified = optionalBool("User", o, QStringLiteral("emailVerified")).value_or(false);
    return u;
}

QString User::displayEmail(const QString &placeholderSuffix) const
{
    // Every text ends with an empty suffix, so without the first test an unset suffix would hide
    // every address.
    if (!placeholderSuffix.isEmpty() && email.endsWith(placeholderSuffix))
        return {};
    return email;
}

Subscription Subscription::fromJson(const QJsonObject &o)
{
    Subscription s;
    s.isActive = requiredBool("Subscription", o, QStringLiteral("isActive"));
    s.endDate = requiredDate("Subscription", o, QStringLiteral("endDate"));
    s.planName = requiredText("Subscription", o, QStringLiteral("planName"));
    s.daysLeft = requiredInt("Subscription", o, QStringLiteral("daysLeft"));
    // A missing or null limit counts as 5 devices.
    s.devicesLimit = optionalInt("Subscription", o, QStringLiteral("devicesLimit")).value_or(5);
    return s;
}

Server Server::fromJson(const QJsonObject &o)
{
    Server s;
    s.id = requiredText("Server", o, QStringLiteral("id"));
    s.name = requiredText("Server", o, QStringLiteral("name"));
    s.country = requiredText("Server", o, QStringLiteral("country"));
    s.countryCode = requiredText("Server", o, QStringLiteral("countryCode"));
    s.city = requiredText("Server", o, QStringLiteral("city"));
    s.ip = optionalText("Server", o, QStringLiteral("ip"));
    s.port = optionalInt("Server", o, QStringLiteral("port"));
    // Read only for the type check: a mistyped pingMs or isReachable still rejects the server, but
    // the values are not kept.
    optionalInt("Server", o, QStringLiteral("pingMs"));
    optionalBool("Server", o, QStringLiteral("isReachable"));
    s.protocol = optionalText("Server", o, QStringLiteral("protocol"));
    s.iconKey = optionalText("Server", o, QStringLiteral("iconKey"));
    return s;
}

// Empty optional fields are left out, and fromJson reads them back as empty. A port of 0 is
// written, since only an unset port is skipped.
QJsonObject Server::toJson() const
{
    QJsonObject o{{QStringLiteral("id"), id},
                  {QStringLiteral("name"), name},
                  {QStringLiteral("country"), country},
                  {QStringLiteral("countryCode"), countryCode},
                  {QStringLiteral("city"), city}};
    if (!ip.isEmpty())
        o.insert(QStringLiteral("ip"), ip);
    if (port)
        o.insert(QStringLiteral("port"), *port);
    if (!protocol.isEmpty())
        o.insert(QStringLiteral("protocol"), protocol);
    if (!iconKey.isEmpty())
        o.insert(QStringLiteral("iconKey"), iconKey);
    return o;
}

QString Server::flagEmoji() const
{
    const QString code = countryCode.toUpper();
    QString out;
    for (const QChar c : code) {
        // Moves A to Z onto the regional indicator symbols, which pair up as flags: "A" is 65 and
        // becomes 127462 (U+1F1E6). The upper-casing above is needed for the offset to fit, and
        // the result exceeds 16 bits, hence fromUcs4.
        const char32_t shifted = static_cast<char32_t>(c.unicode()) + 127397;
        out += QString::fromUcs4(&shifted, 1);
    }
    return out;
}

Device Device::fromJson(const QJsonObject &o)
{
    Device d;
    d.id = requiredText("Device", o, QStringLiteral("id"));
    d.name = requiredText("Device", o, QStringLiteral("name"));
    d.platform = requiredText("Device", o, QStringLiteral("platform"));
    // May be absent and is then empty, unlike id, which must be there.
    d.deviceId = optionalText("Device", o, QStringLiteral("deviceId"));
    d.lastSeen = requiredDate("Device", o, QStringLiteral("lastSeen"));
    return d;
}

} // namespace corvane
