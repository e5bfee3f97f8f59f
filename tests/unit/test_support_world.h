#pragma once

// What the support chat tests share: the development service and a client
// registry pointed at it with in-memory stores, so each world is a new device
// with a chat of its own.

#include "coro_test.h"
#include "dev_http.h"
#include "registry_parts.h"
#include "service_process.h"

#include "core/platform/clock.h"
#include "core/services/registry.h"
#include "core/services/support_service.h"
#include "core/storage/preferences.h"
#include "core/storage/secure_store.h"
#include "core/storage/storage_service.h"
#include "features/support/support_controller.h"

namespace corvane::testing {

struct SupportWorld {
    std::unique_ptr<Registry> registry;
    ManualClock *clock = nullptr;
    QString base;

    explicit SupportWorld(const QString &devBase, const QDateTime &now = QDateTime(QDate(2026, 6, 1), QTime(12, 0)))
        : base(devBase)
    {
        AppSettings settings;
        settings.apiBase = devBase + QStringLiteral("/api");
        settings.webBase = devBase;
        registry = std::make_unique<Registry>(settings);
        give<MemoryPreferences>(*registry, &Registry::setPreferences);
        registry->setSecureStore(std::make_unique<MemorySecureStore>());
        clock = give<ManualClock>(*registry, &Registry::setClock, now);
    }

    QString chatId() { return await(registry->storage()->getDeviceId()); }
    SupportService *service() { return registry->supportService(); }

    // A session of the demo account, as a sign-in would leave it.
    void signIn()
    {
        const QJsonObject answer =
            devRequest(base, "POST", QStringLiteral("/dev/session"),
                       QJsonObject{{"email", "demo@corvane.example"}, {"deviceId", chatId()}})
                .toObject();
        const QJsonObject data = answer.value("data").toObject();
        const QString token = data.contains("token") ? data.value("token").toString() : answer.value("token").toString();
        await(registry->storage()->saveToken(token));
    }

    // A reply from support staff through the dev control; its delivery count.
    int supportSays(const QString &text, const QString &fileId = {})
    {
        QJsonObject body{{"chatId", chatId()}, {"text", text}};
        if (!fileId.isEmpty())
            body.insert("fileId", fileId);
        return devRequest(base, "POST", QStringLiteral("/dev/support/message"), body)
            .toObject().value("data").toObject().value("deliveredTo").toInt();
    }
    // The same, dated `ts` (milliseconds), or without a time when `ts` is null.
    int supportSaysAt(const QString &text, const QJsonValue &ts)
    {
        return devRequest(base, "POST", QStringLiteral("/dev/support/message"),
                          QJsonObject{{"chatId", chatId()}, {"text", text}, {"ts", ts}})
            .toObject().value("data").toObject().value("deliveredTo").toInt();
    }
    int closeStreams()
    {
        return devRequest(base, "POST", QStringLiteral("/dev/support/close-streams"), QJsonObject{{"chatId", chatId()}})
            .toObject().value("data").toObject().value("closed").toInt();
    }
};

// A one-pixel PNG.
inline QByteArray tinyPng()
{
    return QByteArray::fromBase64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");
}

} // namespace corvane::testing
