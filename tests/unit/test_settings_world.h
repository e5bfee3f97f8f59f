/*
 * Runs the settings controller against a scripted server on the loopback address, with a recording
 * browser and a fixed app list. A test fills in the backend's answers, signs in, opens a
 * controller and then reads back the requests sent and the links opened. The answers are public
 * fields of the backend, so they can be changed between those steps.
 */
#pragma once

// What the settings tests share: a loopback backend with promo codes, the bot
// sync and the billing hand-off, and the client world signed in on it.

#include "client_world.h"

#include "core/api/api_client.h"
#include "core/api/http.h"
#include "core/platform/browser_launcher.h"
#include "features/settings/settings_controller.h"
#include "features/settings/settings_presets.h"

namespace corvane::testing {

class SettingsApi : public LoopbackBackend {
public:
    // Per path: the answer to give (a 200 with that body, or a failure).
    QHash<QString, Reply> replies;
    // What "/auth/profile" reports as the subscription.
    QJsonObject profileSubscription;
    QString telegramId;

protected:
    Reply answer(const QString &path, const QUrlQuery &) override
    {
        // Scripted replies come first, so a test can make even the built-in paths below fail.
        if (replies.contains(path))
            return replies.value(path);
        if (path == QLatin1String("/api/auth/profile")) {
            // An empty telegramId or subscription is left out of the user rather than sent as a
            // blank value.
            QJsonObject user{{"id", "u1"}, {"email", "a@corvane.example"}, {"vlessUuid", "v"}};
            if (!telegramId.isEmpty())
                user.insert(QStringLiteral("telegramId"), telegramId);
            // The profile is the user with its subscription inside.
            if (!profileSubscription.isEmpty())
                user.insert(QStringLiteral("subscription"), profileSubscription);
            return data(user);
        }
        if (path == QLatin1String("/api/auth/sync-bot-subscription") || path == QLatin1String("/api/auth/logout"))
            return data(QJsonObject{{"ok", true}});
        if (path == QLatin1String("/api/auth/web-session"))
            return data(QJsonObject{{"url", "http://127.0.0.1:9/billing?s=abc"}});
        return notFound();
    }
};

class RecordingBrowser final : public BrowserLauncher {
public:
    QStringList opened;
    bool open(const QString &url) override
    {
        // Success is reported without launching anything, and the link is kept for the test to
        // check.
        opened << url;
        return true;
    }
};

class FixedApps final : public InstalledApps {
public:
    QList<InstalledApp> apps;
    QList<InstalledApp> list() override { return apps; }
};

struct SettingsWorld : ClientWorld<SettingsApi> {
    RecordingBrowser *browser = nullptr;
    QList<HttpRequest> sent;

    SettingsWorld() : ClientWorld(QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC))
    {
        api.up();
        browser = give<RecordingBrowser>(*registry, &Registry::setBrowserLauncher);
        registry->setPresetCatalogue(presetGroups());
        registry->apiClient()->setRetryBaseDelay(std::chrono::milliseconds(5));
        // The lambda holds this, so a world must stay where it was built. With the HTTP client as
        // context, the connection ends with that client.
        QObject::connect(registry->apiClient()->http(), &HttpClient::sending, registry->apiClient()->http(),
                         [this](const HttpRequest &r) { sent.append(r); });
    }

    void signIn(int daysLeft = 30, bool active = true)
    {
        // One object feeds both the profile answer and the sign-in, so the two agree.
        const QJsonObject s = subscription(QStringLiteral("Премиум (30 дней)"), daysLeft, active, QStringLiteral("2030-01-01T00:00:00Z"));
        api.profileSubscription = s;
        signInWith(s);
    }

    std::unique_ptr<SettingsController> open()
    {
        auto c = std::make_unique<SettingsController>();
        // The registry is borrowed and must be set before the opening hook runs; destroy the
        // controller before the world.
        c->setRegistry(registry.get());
        c->_onOpened();
        return c;
    }
};

} // namespace corvane::testing
