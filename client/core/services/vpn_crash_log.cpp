#include "vpn_crash_log.h"

#include "../storage/preferences.h"

namespace corvane::crashlog {

QString stamp(const QDateTime &at)
{
    // Qt keeps milliseconds only, so the optional microsecond digits never apply.
    return at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

void save(PreferencesStore *preferences, const QDateTime &at, const QString &text)
{
    try {
        preferences->setString(prefs::vpnCrashLog, QLatin1Char('[') + stamp(at) + QStringLiteral("] ") + text);
    } catch (...) {
        // A crash log that cannot be written is not worth another failure.
    }
}

std::optional<QString> pop(PreferencesStore *preferences)
{
    try {
        const auto log = preferences->getString(prefs::vpnCrashLog);
        if (!log)
            return std::nullopt;
        preferences->remove(prefs::vpnCrashLog);
        return log;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace corvane::crashlog
