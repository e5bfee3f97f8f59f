#pragma once

#include <QHash>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>

namespace corvane {

// Every preference key the client uses.
namespace prefs {
inline const QString deviceId = QStringLiteral("device_id");
inline const QString isLoggedIn = QStringLiteral("is_logged_in");
inline const QString autoMode = QStringLiteral("auto_mode");
inline const QString preferredServerId = QStringLiteral("preferred_server_id");
inline const QString lastConnectedServer = QStringLiteral("last_connected_server");
inline const QString killSwitch = QStringLiteral("kill_switch");
inline const QString enabledServices = QStringLiteral("enabled_services");
inline const QString knownServices = QStringLiteral("known_services");
inline const QString myListEnabled = QStringLiteral("my_list_enabled");
inline const QString myExclusions = QStringLiteral("my_exclusions");
inline const QString vpnCrashLog = QStringLiteral("vpn_crash_log");
inline const QString cachedConfigNormal = QStringLiteral("cached_config_normal");
inline const QString freeTrialDialogShown = QStringLiteral("free_trial_dialog_shown");
inline QString subWarningShown(int days) { return QStringLiteral("sub_warning_shown_%1d").arg(days); }
inline const QString lastSeenBuild = QStringLiteral("last_seen_build");
inline const QString pendingUpdateVersion = QStringLiteral("pending_update_version");
} // namespace prefs

// The preferences store: texts, booleans, integers and lists of texts. A missing
// key (or a value of another type) reads as nothing. Operations throw on a store
// that cannot be read or written.
class PreferencesStore {
public:
    virtual ~PreferencesStore() = default;

    std::optional<QString> getString(const QString &key);
    std::optional<bool> getBool(const QString &key);
    std::optional<int> getInt(const QString &key);
    std::optional<QStringList> getStringList(const QString &key);

    void setString(const QString &key, const QString &value) { put(key, value); }
    void setBool(const QString &key, bool value) { put(key, value); }
    void setInt(const QString &key, int value) { put(key, value); }
    void setStringList(const QString &key, const QStringList &value);
    virtual void remove(const QString &key) = 0;
    virtual bool contains(const QString &key) = 0;

protected:
    virtual std::optional<QVariant> get(const QString &key) = 0;
    virtual void put(const QString &key, const QVariant &value) = 0;
};

// Backed by an INI file under XDG_CONFIG_HOME/corvane/.
class SettingsPreferences final : public PreferencesStore {
public:
    // Empty path: the user's configuration folder.
    explicit SettingsPreferences(const QString &path = QString());
    QString fileName() const { return m_file; }
    void remove(const QString &key) override;
    bool contains(const QString &key) override;

protected:
    std::optional<QVariant> get(const QString &key) override;
    void put(const QString &key, const QVariant &value) override;

private:
    void reopen();
    // Stores value under key (removes it for nothing); a failed write
    // leaves the previous value in place and throws.
    void write(const QString &key, const std::optional<QVariant> &value);
    // Throws and starts afresh when the last operation failed.
    void check(const char *what);
    // Before a read: a store left broken by an earlier fault is opened again.
    void readable();
    QString m_file;
    std::unique_ptr<QSettings> m_settings;
};

// In memory, for tests; can be told to fail.
class MemoryPreferences final : public PreferencesStore {
public:
    bool failing = false;
    QHash<QString, QVariant> values;
    void remove(const QString &key) override;
    bool contains(const QString &key) override;

protected:
    std::optional<QVariant> get(const QString &key) override;
    void put(const QString &key, const QVariant &value) override;
};

} // namespace corvane
