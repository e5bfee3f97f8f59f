/*
 * Gets the connection configuration through a request function handed in at construction, keeps a
 * copy in storage and falls back to it when the request fails. fetch() reads the cache first,
 * since having one decides how long the request may take. A fresh answer is saved and returned, a
 * refusal is reported as an expired subscription, and other failures lead to the cached copy.
 * patchForPlatform() and migrateOldCache() are separate steps that fetch() does not call.
 */
#include "vpn_config_source.h"

#include "../api/http.h"
#include "../platform/async.h"
#include "../platform/failure.h"
#include "../storage/preferences.h"
#include "../storage/storage_service.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>

namespace corvane {

namespace {
Q_LOGGING_CATEGORY(lcVpn, "corvane.vpn")
}

VpnConfigSource::VpnConfigSource(StorageService *storage, Request request, QObject *parent)
    : QObject(parent), m_storage(storage), m_request(std::move(request))
{
}

QCoro::Task<std::optional<QString>> VpnConfigSource::readCache()
{
    try {
        QCoro::Task<std::optional<QString>> read = m_storage->getVpnConfigCache();
        // Two levels of optional: the outer one is empty on a timeout, the inner one when storage
        // has no entry. fetch() sees both as no cache.
        const auto result = co_await withTimeout(std::move(read), m_limits.cacheRead);
        if (result)
            co_return *result;
        qCWarning(lcVpn) << "the configuration cache did not answer in time";
    } catch (const std::exception &e) {
        qCWarning(lcVpn) << "the configuration cache cannot be read:" << failureText(e);
    }
    co_return std::nullopt;
}

QCoro::Task<QJsonObject> VpnConfigSource::fetch(bool autoMode, QStringList excluded, QStringList packages,
                                                bool killSwitch, std::optional<Server> server, bool *fromCache)
{
    // The object may be deleted while a wait is suspended, so this pointer is tested before
    // members are used again.
    QPointer<VpnConfigSource> self(this);
    const std::optional<QString> cache = co_await readCache();
    if (!self)
        throw PlainFailure(QStringLiteral("the connection controller has gone"));
    const auto limit = cache ? m_limits.withCache : m_limits.withoutCache;

    std::optional<QJsonObject> fetched;
    bool refused = false;
    // GCC 12 destroys temporaries of a conditional expression twice when they
    // sit inside a co_await expression: every argument below is a named local.
    QString serverId;
    if (server)
        serverId = server->id;
    try {
        QCoro::Task<QJsonObject> request =
            m_request(autoMode, std::move(excluded), std::move(packages), killSwitch, serverId);
        fetched = co_await withTimeout(std::move(request), limit);
        if (!fetched)
            qCWarning(lcVpn) << "no configuration within" << limit.count() << "ms";
    } catch (const HttpFailure &f) {
        // Only status 403 counts as a refusal. A 500, a timeout or a lost connection leaves
        // refused false and goes on to the cache.
        refused = f.status() == 403;
        qCWarning(lcVpn) << "configuration request failed:" << f.text();
    } catch (const std::exception &e) {
        qCWarning(lcVpn) << "configuration request failed:" << failureText(e);
    }
    if (!self)
        throw PlainFailure(QStringLiteral("the connection controller has gone"));

    if (fetched) {
        try {
            const QString encoded = QString::fromUtf8(QJsonDocument(*fetched).toJson(QJsonDocument::Compact));
            co_await m_storage->saveVpnConfigCache(encoded);
        } catch (const std::exception &e) {
            // The fresh configuration is still good; only the fallback is lost.
            qCWarning(lcVpn) << "the configuration cache cannot be written:" << failureText(e);
        }
        co_return *fetched;
    }

    if (refused) {
        try {
            // A named local for the same compiler reason as above. If writing it fails, the caller
            // still gets the expiry failure.
            const QString expiredMark;
            co_await m_storage->saveVpnConfigCache(expiredMark);
        } catch (const std::exception &e) {
            qCWarning(lcVpn) << "the expiry mark cannot be written:" << failureText(e);
        }
        throw PlainFailure(kSubscriptionExpired);
    }
    if (!cache)
        throw PlainFailure(kNoCacheMessage);
    // Tested before parsing, so an empty entry is reported as an expired subscription and not as
    // damage.
    if (cache->isEmpty())
        throw PlainFailure(kSubscriptionExpired);
    const QJsonDocument doc = QJsonDocument::fromJson(cache->toUtf8());
    if (!doc.isObject())
        throw PlainFailure(QStringLiteral("the cached configuration is damaged"));
    qCInfo(lcVpn) << "backend unreachable: using the cached configuration";
    // Written only on this path and not reset elsewhere, so the caller sets it to false beforehand
    // and keeps it alive until the task ends.
    if (fromCache)
        *fromCache = true;
    co_return doc.object();
}

QJsonObject VpnConfigSource::patchForPlatform(QJsonObject config)
{
    const QJsonValue log = config.value(QStringLiteral("log"));
    if (log.isObject()) {
        // toObject() returns a copy, so the change takes effect only through the insert below. The
        // other log settings stay.
        QJsonObject copy = log.toObject();
        copy.remove(QStringLiteral("output"));
        config.insert(QStringLiteral("log"), copy);
    }
    const QJsonValue inbounds = config.value(QStringLiteral("inbounds"));
    if (inbounds.isArray()) {
        QJsonArray out;
        for (const QJsonValue &in : inbounds.toArray()) {
            if (in.isObject()) {
                QJsonObject copy = in.toObject();
                copy.remove(QStringLiteral("exclude_package"));
                out.append(copy);
            } else {
                // Entries that are not objects pass through unchanged, which keeps the number and
                // order of the inbounds.
                out.append(in);
            }
        }
        config.insert(QStringLiteral("inbounds"), out);
    }
    return config;
}

// Removes the outdated preference key. A failure is swallowed: the key then stays, and the caller
// carries on.
void VpnConfigSource::migrateOldCache()
{
    try {
        m_storage->preferences()->remove(prefs::cachedConfigNormal);
    } catch (...) {
    }
}

} // namespace corvane
