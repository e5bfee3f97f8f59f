/*
 * Keeps the session token and two JSON caches in the secure store and the device identifier in the
 * preferences. Reads and deletions go straight to the secure store, and what it throws reaches the
 * caller. Saves go through _safeWrite, which clears more of the store after each failed attempt.
 * Nothing here puts overlapping calls in order, so a caller that depends on one finishing must
 * await it first.
 */
#include "storage_service.h"

#include <QUuid>

namespace corvane {

QCoro::Task<> StorageService::saveToken(QString token)
{
    co_await _safeWrite(securekeys::authToken, token);
}

QCoro::Task<std::optional<QString>> StorageService::getToken()
{
    co_return co_await m_secure->read(securekeys::authToken, SecureOptions::Primary);
}

QCoro::Task<bool> StorageService::hasToken()
{
    // A failed read throws instead of answering false, so a caller can tell "no token" from "store
    // unavailable". A stored empty string still counts as a token.
    const auto token = co_await m_secure->read(securekeys::authToken, SecureOptions::Primary);
    co_return token.has_value();
}

QCoro::Task<> StorageService::deleteToken()
{
    co_await m_secure->remove(securekeys::authToken, SecureOptions::Primary);
}

QCoro::Task<> StorageService::saveProfileCache(QString json)
{
    co_await _safeWrite(securekeys::profileCache, json);
}

QCoro::Task<std::optional<QString>> StorageService::getProfileCache()
{
    co_return co_await m_secure->read(securekeys::profileCache, SecureOptions::Primary);
}

QCoro::Task<> StorageService::deleteProfileCache()
{
    co_await m_secure->remove(securekeys::profileCache, SecureOptions::Primary);
}

QCoro::Task<> StorageService::saveVpnConfigCache(QString json)
{
    co_await _safeWrite(securekeys::vpnConfigCache, json);
}

QCoro::Task<> StorageService::deleteVpnConfigCache()
{
    co_await m_secure->remove(securekeys::vpnConfigCache, SecureOptions::Primary);
}

QCoro::Task<std::optional<QString>> StorageService::getVpnConfigCache()
{
    co_return co_await m_secure->read(securekeys::vpnConfigCache, SecureOptions::Primary);
}

QCoro::Task<QString> StorageService::getDeviceId()
{
    if (const auto stored = m_prefs->getString(prefs::deviceId))
        co_return *stored;
    // There is no co_await between the lookup and the save, so two calls on one thread cannot both
    // make an identifier.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_prefs->setString(prefs::deviceId, id);
    co_return id;
}

QCoro::Task<> StorageService::_safeWrite(QString key, QString value)
{
    // 1. Replace the entry.
    try {
        // If this throws, the write below is skipped and step 2 takes over. Once it succeeds the
        // old value is gone, even if the write then fails.
        co_await m_secure->remove(key, SecureOptions::Primary);
        co_await m_secure->write(key, value, SecureOptions::Primary);
        co_return;
    } catch (...) {
    }
    // 2. A damaged entry: clear it under both option sets and write again.
    for (const auto options : {SecureOptions::Primary, SecureOptions::Fallback}) {
        // Each removal has its own try, so a failure under one option set does not keep the other
        // from being cleared.
        try {
            co_await m_secure->remove(key, options);
        } catch (...) {
        }
    }
    try {
        co_await m_secure->write(key, value, SecureOptions::Primary);
        co_return;
    } catch (...) {
    }
    // 3. A damaged store: clear it and write once more; a failure here reaches
    // the caller. A cache never costs the session: writing one clears the
    // caches only and keeps the token.
    for (const auto options : {SecureOptions::Primary, SecureOptions::Fallback}) {
        if (key == securekeys::authToken) {
            try {
                co_await m_secure->removeAll(options);
            } catch (...) {
            }
            continue;
        }
        // Both caches go, whichever one is being written: saving profileCache also drops
        // vpnConfigCache.
        for (const QString &cache : {securekeys::profileCache, securekeys::vpnConfigCache}) {
            try {
                co_await m_secure->remove(cache, options);
            } catch (...) {
            }
        }
    }
    // The third and last attempt, under Primary like the others, because the getters read with
    // Primary.
    co_await m_secure->write(key, value, SecureOptions::Primary);
}

} // namespace corvane
