/*
 * Holds the account's sign-in state and moves it between signed out, loading and signed in.
 * Start-up, token sign-in and a ready sign-in answer each parse the server's data into an
 * AuthState, and setState publishes it. Profiles fetched from the server are checked and cached on
 * the way, so that a later start can work offline. Signing out raises m_signOuts and deletes the
 * token, the profile cache and the tunnel configuration. Coroutines hold a QPointer to the
 * notifier and test it after a wait, before touching members again.
 */
#include "auth_service.h"

#include "../api/api_client.h"
#include "../platform/async.h"
#include "../platform/device_info.h"
#include "../platform/tunnel_channel.h"
#include "../storage/storage_service.h"
#include "../utils/device_info_helper.h"

#include <QJsonDocument>
#include <QLoggingCategory>
#include <QTimer>

Q_LOGGING_CATEGORY(lcAuth, "corvane.auth")

namespace corvane {

namespace {

const QString kData = QStringLiteral("data");

QString encodeJson(const QJsonValue &value)
{
    // A QJsonDocument holds only an array or an object at its top, and any other value would come
    // out as {}. storeProfile has made sure of an object before calling this.
    const QJsonDocument doc = value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
    return QString::fromUtf8(doc.toJson(QJsonDocument::Compact));
}

// Absent and null both mean no subscription, while any other non-object throws, so malformed data
// is not mistaken for an account without one.
std::optional<Subscription> subscriptionOf(const QJsonObject &holder)
{
    const QJsonValue v = holder.value(QLatin1String("subscription"));
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isObject())
        throw TypeFailure(QStringLiteral("subscription: expected object"));
    return Subscription::fromJson(v.toObject());
}

} // namespace

// ---- AuthState ------------------------------------------------------------

AuthState AuthState::copyWith(AuthStateChange change) const
{
    // An unset user, subscription or loading flag keeps its old value; an explicit false for
    // loading counts as set. The error is different: it is always replaced, so leaving it out
    // clears the previous message.
    AuthState next = *this;
    if (change.user)
        next.m_user = std::move(change.user);
    if (change.subscription)
        next.m_subscription = std::move(change.subscription);
    if (change.isLoading)
        next.m_isLoading = *change.isLoading;
    next.m_error = std::move(change.error);
    return next;
}

// ---- AuthNotifier ---------------------------------------------------------

AuthNotifier::AuthNotifier(ApiClient *api, StorageService *storage, DeviceInfo *deviceInfo, ChannelSource channel,
                           QObject *parent)
    : QObject(parent), m_api(api), m_storage(storage), m_deviceInfo(deviceInfo), m_channel(std::move(channel)),
      m_reminders(std::make_unique<LocalReminders>())
{
    // The client keeps this callback and is not owned here, so it may call after the notifier is
    // gone; the QPointer turns that into a no-op.
    QPointer<AuthNotifier> self(this);
    m_api->setOnUnauthorized([self] {
        if (self)
            fireAndForget(self->signOutAfterUnauthorized());
    });
}

AuthNotifier::~AuthNotifier()
{
    dispose();
}

void AuthNotifier::setReminders(std::unique_ptr<LocalReminders> reminders)
{
    // Null is replaced by a default instance, so m_reminders can be used elsewhere without a
    // check.
    m_reminders = reminders ? std::move(reminders) : std::make_unique<LocalReminders>();
}

bool AuthNotifier::heartbeatActive() const
{
    return m_heartbeat && m_heartbeat->isActive();
}

// All state changes pass through here. After dispose they are dropped silently, so a coroutine
// that finishes late emits nothing.
void AuthNotifier::setState(AuthState next)
{
    if (m_disposed)
        return;
    // The new state is in place before either signal, so a slot that reads the notifier sees it,
    // and the old one travels as the argument for comparison.
    AuthState previous = std::exchange(m_state, std::move(next));
    emit stateChanged(previous);
    emit changed();
}

// Builds the next state on top of m_state without publishing it. It throws when the profile, its
// user or its subscription cannot be parsed, which is why storeProfile can use it purely as a
// check.
AuthState AuthNotifier::_stateFromProfile(const QJsonValue &profile, bool isLoading) const
{
    if (!profile.isObject())
        throw TypeFailure(QStringLiteral("profile: expected object"));
    const QJsonObject object = profile.toObject();
    User user = User::fromJson(object);
    std::optional<Subscription> subscription = subscriptionOf(object);
    return m_state.copyWith({.user = std::move(user), .subscription = std::move(subscription), .isLoading = isLoading});
}

QString AuthNotifier::deviceName() const
{
    return m_deviceInfo ? DeviceInfoHelper::getDeviceName(*m_deviceInfo) : DeviceInfoHelper::getDeviceName();
}

// Throws before writing when the data is unusable. Callers build the state again afterwards, so
// that it rests on m_state as it is once the save has finished.
QCoro::Task<> AuthNotifier::storeProfile(QJsonValue data)
{
    // Check the profile before it replaces a good cached one.
    (void)_stateFromProfile(data, false);
    co_await m_storage->saveProfileCache(encodeJson(data));
}

// Restores a session from the stored token. The server's profile is preferred, the cached one
// serves when that fails, and only without either does the state become signed out. True means
// that an account is shown, not that the server was reached.
QCoro::Task<bool> AuthNotifier::tryAutoLogin()
{
    QPointer<AuthNotifier> self(this);
    StorageService *storage = m_storage;

    // Three outcomes: empty when the store threw or took too long, false when it holds no token,
    // true when it does. Only the empty case shows the keyring message.
    std::optional<bool> hasToken;
    try {
        hasToken = co_await withTimeout(storage->hasToken(), m_timings.tokenCheckLimit);
    } catch (const std::exception &e) {
        // An unreadable store counts as no token.
        qCWarning(lcAuth).noquote() << "the keyring could not be read at start:" << failureText(e);
    } catch (...) {
    }
    if (!self)
        co_return false;
    if (!hasToken) {
        // Locked, absent or hanging: the sign-in screen says why.
        setState(m_state.copyWith({.isLoading = false, .error = keyringUnavailableText}));
        co_return false;
    }
    if (!*hasToken) {
        setState(m_state.copyWith({.isLoading = false}));
        co_return false;
    }

    setState(m_state.copyWith({.isLoading = true}));

    // A catch handler may not contain co_await, so the exception is kept here and the fallback and
    // clean-up run after the block.
    std::exception_ptr failure;
    try {
        const auto body = co_await withTimeout(m_api->getProfile(), m_timings.profileLimit);
        if (!self)
            co_return false;
        // Throwing sends a timeout down the same path as a failed request.
        if (!body)
            throw PlainFailure(QStringLiteral("the profile did not arrive in time"));
        const QJsonValue data = body->value(kData);
        co_await storeProfile(data);
        if (!self)
            co_return false;
        setState(_stateFromProfile(data, false));

        const QString deviceId = co_await storage->getDeviceId();
        if (!self)
            co_return false;
        _startHeartbeat(deviceId);
        _scheduleNotifications(m_state.subscription());
        co_await _saveLoginFlag(true);
        qCInfo(lcAuth) << "session restored";
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return false;
    qCInfo(lcAuth).noquote() << "profile not loaded at start:" << failureText(failure);

    // Offline start: the cached profile is enough to show the account.
    try {
        const auto cached = co_await storage->getProfileCache();
        if (!self)
            co_return false;
        // Malformed text or a non-object falls through to the refusal check below, as does a
        // profile that parses as JSON but makes _stateFromProfile throw.
        if (cached) {
            QJsonParseError error;
            const QJsonDocument doc = QJsonDocument::fromJson(cached->toUtf8(), &error);
            if (error.error == QJsonParseError::NoError && doc.isObject()) {
                setState(_stateFromProfile(doc.object(), false));
                qCInfo(lcAuth) << "signed in from the cached profile";
                co_return true;
            }
        }
    } catch (...) {
        // A broken cache is as good as none.
    }
    if (!self)
        co_return false;

    // Reached only when the cache gave no account. The stored data is removed only if the server
    // answered 401 or named the device as removed; after a timeout or a network error the token
    // stays for the next start.
    bool refused = false;
    try {
        std::rethrow_exception(failure);
    } catch (const HttpFailure &f) {
        refused = f.status() == 401 || f.errorCode() == errorcodes::deviceRemoved;
    } catch (...) {
    }
    if (refused) {
        qCInfo(lcAuth) << "the stored session was refused; removing it";
        // Each deletion has its own try block, so one that fails does not keep the others from
        // running.
        try {
            co_await storage->deleteToken();
        } catch (...) {
        }
        try {
            co_await storage->deleteProfileCache();
        } catch (...) {
        }
        try {
            co_await storage->deleteVpnConfigCache();
        } catch (...) {
        }
        if (!self)
            co_return false;
    }
    setState(AuthState::signedOut());
    co_return false;
}

// Puts an overall limit on tryAutoLogin, whose separate steps have limits of their own or none, so
// that a slow store or server cannot hold up the start.
QCoro::Task<bool> AuthNotifier::restoreSession()
{
    QPointer<AuthNotifier> self(this);
    std::optional<bool> result;
    try {
        result = co_await withTimeout(tryAutoLogin(), m_timings.startupLimit);
    } catch (...) {
    }
    if (!self)
        co_return false;
    // An exception and an elapsed limit both leave result empty, and both need the loading flag
    // cleared.
    if (!result) {
        qCWarning(lcAuth) << "session restore is taking too long; continuing without waiting";
        setLoading(false);
        co_return false;
    }
    co_return *result;
}

// Signs in with a token obtained elsewhere: saves it, registers the device, then lets the profile
// request decide. On failure the saved token is removed again and the error is put into the state.
QCoro::Task<bool> AuthNotifier::loginWithToken(QString token)
{
    QPointer<AuthNotifier> self(this);
    ApiClient *api = m_api;
    StorageService *storage = m_storage;

    setState(m_state.copyWith({.isLoading = true}));

    std::exception_ptr failure;
    try {
        co_await storage->saveToken(token);
        const QString deviceId = co_await storage->getDeviceId();
        if (!self)
            co_return false;
        // Stays on for both the registration and the profile request. It is switched off once the
        // profile has arrived, and again after the catch block for a call that threw in between.
        api->setSuppress401(true);
        try {
            co_await api->registerDevice(deviceId, deviceName());
        } catch (const std::exception &e) {
            // The profile decides; a failed registration is not fatal.
            qCInfo(lcAuth).noquote() << "device registration failed:" << failureText(e);
        }
        if (!self)
            co_return false;
        const QJsonObject body = co_await api->getProfile();
        if (!self)
            co_return false;
        api->setSuppress401(false);
        const QJsonValue data = body.value(kData);
        // A profile that fails the check throws here, so a sign-in with unusable data ends in the
        // failure path before any user is shown.
        co_await storeProfile(data);
        if (!self)
            co_return false;
        setState(_stateFromProfile(data, false));
        _startHeartbeat(deviceId);
        co_await _saveLoginFlag(true);
        qCInfo(lcAuth) << "signed in with a session token";
        co_return true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return false;
    api->setSuppress401(false);
    qCInfo(lcAuth).noquote() << "token sign-in failed:" << failureText(failure);
    try {
        // Without this, tryAutoLogin would find the failed token at the next start and try it
        // again.
        co_await storage->deleteToken();
    } catch (...) {
    }
    if (!self)
        co_return false;
    setState(m_state.copyWith({.isLoading = false, .error = _parseError(failure)}));
    co_return false;
}

// Takes a sign-in answer that already contains the account. Here the user sits under its own key
// beside the subscription, whereas in a profile the object itself is the user. Neither a token nor
// a profile is stored by this method.
QCoro::Task<> AuthNotifier::loginFromResponse(QJsonObject data)
{
    QPointer<AuthNotifier> self(this);
    std::exception_ptr failure;
    try {
        // Fetched first because it is the only wait: state, heartbeat and reminders then follow
        // without a suspension between them.
        const QString deviceId = co_await m_storage->getDeviceId();
        if (!self)
            co_return;
        std::optional<Subscription> subscription = subscriptionOf(data);
        const QJsonValue userJson = data.value(QLatin1String("user"));
        if (!userJson.isObject())
            throw TypeFailure(QStringLiteral("user: expected object"));
        User user = User::fromJson(userJson.toObject());
        // The subscription is copied, not moved, because the reminders below still need it.
        setState(m_state.copyWith({.user = std::move(user), .subscription = subscription, .isLoading = false}));
        _startHeartbeat(deviceId);
        _scheduleNotifications(subscription);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    qCInfo(lcAuth).noquote() << "sign-in answer not usable:" << failureText(failure);
    setState(m_state.copyWith({.isLoading = false, .error = _parseError(failure)}));
}

// Updates the account in the background. A failure is only logged at debug level and leaves the
// current state as it is, with no error shown.
QCoro::Task<> AuthNotifier::refreshProfile()
{
    QPointer<AuthNotifier> self(this);
    // Remembers the count to detect a sign-out during a wait. If it was 3 and logout makes it 4,
    // the comparison fails and the late profile is dropped instead of signing the user back in.
    const quint64 signOuts = m_signOuts;
    try {
        const auto body = co_await withTimeout(m_api->getProfile(), m_timings.profileLimit);
        if (!self || !body || m_signOuts != signOuts)
            co_return;
        const QJsonValue data = body->value(kData);
        co_await storeProfile(data);
        if (!self || m_signOuts != signOuts)
            co_return;
        // Keeps the current loading flag, since another operation may be the one that set it.
        setState(_stateFromProfile(data, m_state.isLoading()));
    } catch (const std::exception &e) {
        qCDebug(lcAuth).noquote() << "profile refresh failed:" << failureText(e);
    } catch (...) {
    }
}

AuthState AuthNotifier::setLoading(bool loading)
{
    // Naming only the loading flag also clears any earlier error, as copyWith always replaces it.
    setState(m_state.copyWith({.isLoading = loading}));
    return m_state;
}

// Shows the signed-out state before the first wait, so a slow or locked store does not delay what
// the user sees. The deletions follow one after another, each with its own limit.
QCoro::Task<> AuthNotifier::logout()
{
    QPointer<AuthNotifier> self(this);
    StorageService *storage = m_storage;
    const auto limit = m_timings.deletionLimit;

    stopHeartbeat();
    m_api->setSuppress401(false);
    // Raised before the state changes, so that a refreshProfile in flight discards its answer.
    ++m_signOuts;
    setState(AuthState::signedOut());
    qCInfo(lcAuth) << "signed out";

    co_await _saveLoginFlag(false);
    if (!self)
        co_return;

    // Not awaited: an engine that is missing or slow to answer must not hold up the deletions
    // below.
    if (TunnelChannel *channel = m_channel ? m_channel() : nullptr)
        fireAndForget(channel->invoke(QStringLiteral("clearWidgetData")));

    // The cached tunnel configuration carries this account's credentials: it
    // must not serve the next account.
    for (auto deletion : {&StorageService::deleteToken, &StorageService::deleteProfileCache,
                          &StorageService::deleteVpnConfigCache}) {
        try {
            // A timeout or a std::exception is logged and the loop goes on, so trouble with the
            // token does not leave the tunnel configuration undeleted. In the worst case the three
            // take three times the limit.
            if (!co_await withTimeoutVoid((storage->*deletion)(), limit))
                qCWarning(lcAuth) << "a secure-store deletion did not finish in time";
        } catch (const std::exception &e) {
            qCWarning(lcAuth).noquote() << "a secure-store deletion failed:" << failureText(e);
        }
        if (!self)
            co_return;
    }

    try {
        m_reminders->cancelAll();
    } catch (...) {
    }
}

// May be called more than once, and the destructor calls it again. Afterwards setState does
// nothing and _startHeartbeat creates no timer, even for coroutines still under way.
void AuthNotifier::dispose()
{
    if (m_disposed)
        return;
    stopHeartbeat();
    m_disposed = true;
}

// Turns a failure into the text shown to the user. A server error code is considered first, then a
// connection problem; everything else, including failures that are not HttpFailure, gets the
// generic text.
QString AuthNotifier::_parseError(std::exception_ptr failure)
{
    static const QString generic = QStringLiteral("Произошла ошибка. Попробуйте снова.");
    try {
        std::rethrow_exception(failure);
    } catch (const HttpFailure &f) {
        if (const auto code = f.errorCode()) {
            // Matched as a prefix because the limit may follow a colon: a code ending in ":3"
            // yields "3", taken from after the last colon. Without a colon the text falls back to
            // "5".
            if (code->startsWith(errorcodes::deviceLimitReached)) {
                const qsizetype colon = code->lastIndexOf(QLatin1Char(':'));
                const QString limit = colon >= 0 ? code->mid(colon + 1) : QStringLiteral("5");
                return QStringLiteral("Достигнут лимит устройств (") + limit
                    + QStringLiteral("). Войдите на другом устройстве и удалите лишние в разделе \"Устройства\".");
            }
            if (*code == errorcodes::deviceRemoved)
                return QStringLiteral("Это устройство было удалено. Войдите снова.");
            // Any other code is shown to the user unchanged.
            return *code;
        }
        if (f.kind() == HttpFailureKind::ConnectionTimeout || f.kind() == HttpFailureKind::ConnectionError)
            return QStringLiteral("Нет соединения с сервером");
        return generic;
    } catch (...) {
        return generic;
    }
}

QCoro::Task<> AuthNotifier::_saveLoginFlag(bool value)
{
    // Nothing reads the flag; a store that refuses it must not undo a sign-in.
    try {
        m_storage->preferences()->setBool(prefs::isLoggedIn, value);
    } catch (const std::exception &e) {
        qCWarning(lcAuth).noquote() << "could not store the sign-in flag:" << failureText(e);
    }
    // Nothing here suspends; this statement is what makes the function a coroutine, so that
    // callers can await it.
    co_return;
}

void AuthNotifier::_startHeartbeat(QString deviceId)
{
    // Ends an earlier timer first, so a repeated sign-in leaves one heartbeat running, with the
    // new device id.
    stopHeartbeat();
    if (m_disposed)
        return;
    m_heartbeat = new QTimer(this);
    m_heartbeat->setInterval(m_timings.heartbeatInterval);
    ApiClient *api = m_api;
    // The device id is captured by value, as the parameter is gone when the timer fires. The first
    // request goes out after a full interval, not at once.
    connect(m_heartbeat, &QTimer::timeout, this, [api, deviceId] { fireAndForget(api->heartbeat(deviceId)); });
    m_heartbeat->start();
}

void AuthNotifier::_scheduleNotifications(const std::optional<Subscription> &subscription)
{
    if (!subscription || !subscription->isActive)
        return;
    // Errors stop here because tryAutoLogin calls this inside its try block, where an exception
    // would be taken for a failed profile load.
    try {
        m_reminders->schedule(*subscription);
    } catch (...) {
    }
}

// Can be called with no timer running. The pointer is cleared at once, while the timer itself is
// deleted later by the event loop.
void AuthNotifier::stopHeartbeat()
{
    if (m_heartbeat) {
        m_heartbeat->stop();
        m_heartbeat->deleteLater();
        m_heartbeat = nullptr;
    }
}

// Runs when the client reports an unauthorized session. Unlike logout it empties the store first
// and shows the signed-out state last; a failed deletion is ignored and does not stop the next
// one.
QCoro::Task<> AuthNotifier::signOutAfterUnauthorized()
{
    QPointer<AuthNotifier> self(this);
    StorageService *storage = m_storage;
    // Raised before the first wait, so a profile refresh already under way cannot restore the
    // account.
    ++m_signOuts;
    try {
        co_await storage->deleteToken();
    } catch (...) {
    }
    if (!self)
        co_return;
    try {
        co_await storage->deleteProfileCache();
    } catch (...) {
    }
    if (!self)
        co_return;
    try {
        co_await storage->deleteVpnConfigCache();
    } catch (...) {
    }
    if (self) {
        qCInfo(lcAuth) << "signed out after repeated 401 answers";
        setState(AuthState::signedOut());
    }
}

} // namespace corvane
