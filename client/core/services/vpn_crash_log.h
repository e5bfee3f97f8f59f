#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace corvane {

class PreferencesStore;

// The last tunnel failure ("vpn_crash_log"), the one diagnostic the client
// keeps; the home screen shows it once.
namespace crashlog {
// "YYYY-MM-DD HH:MM:SS.mmm"
QString stamp(const QDateTime &at);
// Replaces the stored log with "[stamp] text"; a failing store is ignored.
void save(PreferencesStore *preferences, const QDateTime &at, const QString &text);
// The stored log, removed as it is read; nothing when absent or unreadable.
std::optional<QString> pop(PreferencesStore *preferences);
} // namespace crashlog

} // namespace corvane
