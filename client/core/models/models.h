#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <optional>

namespace corvane {

// Records read from the backend's JSON. fromJson throws TypeFailure on a missing
// required key, a value of the wrong type or a date that does not parse.
// Records are compared by id; they have no equality of their own.

struct User {
    QString id;
    QString email;
    QString name;
    QString vlessUuid;
    QString telegramId;
    bool emailVerified = false;

    static User fromJson(const QJsonObject &json);
    // The e-mail, or empty for accounts created through Telegram whose address
    // ends with the placeholder suffix (a setting).
    QString displayEmail(const QString &placeholderSuffix) const;
};

struct Subscription {
    bool isActive = false;
    QDateTime endDate;
    QString planName;
    int daysLeft = 0;
    int devicesLimit = 5;

    static Subscription fromJson(const QJsonObject &json);
};

struct Server {
    QString id;
    QString name;
    QString country;
    QString countryCode;
    QString city;
    QString ip;
    std::optional<int> port;
    QString protocol;
    QString iconKey;

    static Server fromJson(const QJsonObject &json);
    QJsonObject toJson() const;
    bool isYouTube() const { return iconKey == QLatin1String("youtube"); }
    bool isHysteria2() const { return protocol == QLatin1String("hysteria2"); }
    QString flagEmoji() const;
};

struct Device {
    QString id;
    QString name;
    QString platform;
    QString deviceId;
    QDateTime lastSeen;

    static Device fromJson(const QJsonObject &json);
};

// ISO 8601 date-time, with or without zone (local time without one).
// Throws TypeFailure when the text does not parse.
QDateTime parseIsoDateTime(const QString &text);

} // namespace corvane
