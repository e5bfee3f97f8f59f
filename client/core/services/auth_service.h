#pragma once

#include "../models/models.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace corvane {

class ApiClient;
class DeviceInfo;
class StorageService;
class TunnelChannel;

// The fields a copy of AuthState may set. An empty field keeps the current
// value, so a copy never clears user or subscription; error is never carried
// over.
struct AuthStateChange {
    std::optional<User> user = std::nullopt;
    std::optional<Subscription> subscription = std::nullopt;
    std::optional<bool> isLoading = std::nullopt;
    std::optional<QString> error = std::nullopt;
};

// Whether someone is signed in, with which account and subscription, and
// whether that is still being found out. Immutable; signed in means a user.
class AuthState {
public:
    // Loading, nothing else: the state before the session is restored.
    static AuthState initial() { return AuthState(true); }
    // Not loading, nothing else.
    static AuthState signedOut() { return AuthState(false); }

    AuthState() = default; // the initial state

    const std::optional<User> &user() const { return m_user; }
    const std::optional<Subscription> &subscription() const { return m_subscription; }
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString> &error() const { return m_error; }
    bool isSignedIn() const { return m_user.has_value(); }

    AuthState copyWith(AuthStateChange change = {}) const;

private:
    explicit AuthState(bool loading) : m_isLoading(loading) {}

    std::optional<User> m_user;
    std::optional<Subscription> m_subscription;
    bool m_isLoading = true;
    std::optional<QString> m_error;
};

// The platform's local reminders about an ending subscription. The desktop
// has none: both calls do nothing.
class LocalReminders {
public:
    virtual ~LocalReminders() = default;
    virtual void schedule(const Subscription &) {}
    virtual void cancelAll() {}
};

// Time limits of the session's outside calls; tests shrink them.
struct AuthTimings {
    std::chrono::milliseconds heartbeatInterval{120000};
    std::chrono::milliseconds tokenCheckLimit{5000};   // hasToken at restore
    std::chrono::milliseconds profileLimit{5000};      // profile at restore and refresh
    std::chrono::milliseconds deletionLimit{2000};     // each deletion at logout
    std::chrono::milliseconds startupLimit{10000};     // the whole restore at start-up
};

// Holder of the auth session (authProvider). Each change publishes a new
// AuthState and emits stateChanged with the previous one.
class AuthNotifier : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool signedIn READ isSignedIn NOTIFY changed)
    Q_PROPERTY(QString email READ email NOTIFY changed)
    Q_PROPERTY(QString planName READ planName NOTIFY changed)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
public:
    using ChannelSource = std::function<TunnelChannel *()>;

    // Installs the API client's onUnauthorized. `channel` gives the native
    // channel when logout needs it (may give null).
    AuthNotifier(ApiClient *api, StorageService *storage, DeviceInfo *deviceInfo, ChannelSource channel,
                 QObject *parent = nullptr);
    ~AuthNotifier() override;

    const AuthState &state() const { return m_state; }
    bool isSignedIn() const { return m_state.isSignedIn(); }
    QString email() const { return m_state.user() ? m_state.user()->email : QString(); }
    QString planName() const { return m_state.subscription() ? m_state.subscription()->planName : QString(); }
    bool isLoading() const { return m_state.isLoading(); }
    QString error() const { return m_state.error().value_or(QString()); }

    void setTimings(const AuthTimings &t) { m_timings = t; }
    const AuthTimings &timings() const { return m_timings; }
    void setReminders(std::unique_ptr<LocalReminders> reminders);
    bool heartbeatActive() const;

    // Restores the session from the stored token; true when a session exists
    // afterwards (also an offline one from the cached profile). Never fails.
    QCoro::Task<bool> tryAutoLogin();
    // The start-up restore: tryAutoLogin bounded by the start-up limit; on
    // time-out the session stops loading with whatever it holds (the abandoned
    // restore may still update it later) and the result is false.
    QCoro::Task<bool> restoreSession();
    // Signs in with a session token from QR sign-in, an invitation or a
    // Telegram login. False (with error set) when refused.
    QCoro::Task<bool> loginWithToken(QString token);
    // Takes over the "data" of an e-mail code sign-in whose caller has stored
    // the token and the profile cache.
    QCoro::Task<> loginFromResponse(QJsonObject data);
    // Reloads the profile; every failure leaves the state as it was.
    QCoro::Task<> refreshProfile();
    AuthState setLoading(bool loading);
    // Signs out locally: the signed-out state is published first, the stored
    // secrets are removed afterwards. Never fails.
    QCoro::Task<> logout();
    // Stops the heartbeat; the holder is not used afterwards.
    void dispose();

    // The user text for a failed sign-in.
    static QString _parseError(std::exception_ptr failure);
    // The error at start when the keyring cannot be read.
    static inline const QString keyringUnavailableText =
        QStringLiteral("Хранилище паролей системы недоступно. Разблокируйте его и войдите снова.");

signals:
    void stateChanged(const corvane::AuthState &previous);
    // After every change, for property bindings.
    void changed();

private:
    void setState(AuthState next);
    AuthState _stateFromProfile(const QJsonValue &profile, bool isLoading) const;
    QCoro::Task<> _saveLoginFlag(bool value);
    void _startHeartbeat(QString deviceId);
    void _scheduleNotifications(const std::optional<Subscription> &subscription);
    void stopHeartbeat();
    QCoro::Task<> signOutAfterUnauthorized();
    QCoro::Task<> storeProfile(QJsonValue data);
    QString deviceName() const;

    ApiClient *m_api;
    StorageService *m_storage;
    DeviceInfo *m_deviceInfo;
    ChannelSource m_channel;
    std::unique_ptr<LocalReminders> m_reminders;
    AuthTimings m_timings;
    AuthState m_state = AuthState::initial();
    QTimer *m_heartbeat = nullptr;
    // Bumped by every sign-out, so a profile refresh that was under way
    // cannot bring the old session back.
    quint64 m_signOuts = 0;
    bool m_disposed = false;
};

} // namespace corvane

Q_DECLARE_METATYPE(corvane::AuthState)
