/*
 * Feeds the home screen from the VPN, subscription and automatic-mode state reached through the
 * registry, and turns a tap into navigation or a tunnel toggle. Plain functions choose the texts,
 * the card and the due warnings; the controller keeps its own status, server, card and banner and
 * signals when they change. attach() wires the sources and loads first values; later VPN changes
 * pass through onVpnStateChanged(). The card is built from m_status and m_displayed, so both must
 * be current before refreshCard(). Opening is a coroutine: sync, crash log, pause, welcome dialog
 * if due, pause, subscription warning.
 */
#include "home_controller.h"

#include "core/platform/async.h"
#include "core/services/auth_service.h"
#include "core/services/registry.h"
#include "core/services/state_controller.h"
#include "core/storage/preferences.h"
#include "core/utils/plan_name.h"

#include <QFile>

#include <algorithm>
#include <QLoggingCategory>
#include <QQmlEngine>
#include <QRandomGenerator>
#include <QTimer>

Q_LOGGING_CATEGORY(lcHome, "corvane.home")

namespace corvane {

// ---- texts ------------------------------------------------------------------------------------------

QString statusWord(VpnStatus status)
{
    switch (status) {
    case VpnStatus::Disconnected:
        return QStringLiteral("DISCONNECTED");
    case VpnStatus::Connecting:
        return QStringLiteral("CONNECTING...");
    case VpnStatus::Connected:
        return QStringLiteral("CONNECTED");
    case VpnStatus::Disconnecting:
        return QStringLiteral("DISCONNECTING...");
    }
    // Reached only by a value outside the four enumerators. With no default case, compilers that
    // check switches can point out a newly added status.
    return QString();
}

QString statusLine(VpnStatus status)
{
    switch (status) {
    case VpnStatus::Disconnected:
        return QStringLiteral("Соединение не защищено");
    case VpnStatus::Connecting:
        return QStringLiteral("Устанавливается соединение");
    case VpnStatus::Connected:
        return QStringLiteral("Соединение защищено");
    case VpnStatus::Disconnecting:
        return QStringLiteral("Отключение...");
    }
    return QString();
}

QString formatDate(const QDateTime &date)
{
    // An invalid date is not rejected: QDate then reports 0 for day, month and year, and the text
    // becomes "00.00.0".
    const QDate d = date.date();
    return QStringLiteral("%1.%2.%3")
        .arg(d.day(), 2, 10, QLatin1Char('0'))
        .arg(d.month(), 2, 10, QLatin1Char('0'))
        .arg(d.year());
}

LocationCard buildLocationCard(const std::optional<Server> &displayed, bool autoMode, VpnStatus status,
                               bool youtubeSplit)
{
    const bool connected = status == VpnStatus::Connected;
    // In automatic mode a server from an earlier connection is not what the
    // next tap will use, so it shows only while that tunnel is up.
    const Server *shown = displayed && (!autoMode || connected) ? &*displayed : nullptr;

    // Worked case: automatic mode, connected to a German server with code "DE" gives the flag
    // "de", the title "Автовыбор" and the country as the line. After disconnecting, the same
    // server is ignored and the card shows the bolt and the best-ping line.
    LocationCard card;
    card.connected = connected;
    if (!shown) {
        card.flag = LocationCard::Flag::Bolt;
    } else if (shown->isYouTube()) {
        card.flag = LocationCard::Flag::VideoMark;
    } else {
        card.flag = LocationCard::Flag::Country;
        card.flagCode = shown->countryCode.toLower();
    }

    // Automatic mode keeps its own title even while a server is shown; the country then moves to
    // the line below, so the user still sees where the tunnel ends.
    if (!shown || (autoMode && connected))
        card.title = QStringLiteral("Автовыбор");
    else
        card.title = shown->isYouTube() ? shown->name : shown->country;

    // The order matters: the country line needs a server, so a connected state that has none yet
    // falls through to the plain connected text.
    if (autoMode && connected && shown)
        card.line = shown->country;
    else if (connected)
        card.line = QStringLiteral("Подключен");
    else if (!shown)
        card.line = QStringLiteral("Лучший сервер по пингу");
    else
        card.line = QStringLiteral("Отключен");
    // Appended to whichever line was chosen above, so it can follow a country as well as the plain
    // connected text.
    if (connected && youtubeSplit)
        card.line += QStringLiteral(" · YT без рекламы");

    card.lineHighlighted = connected && !autoMode;
    return card;
}

TapAction tapAction(VpnStatus status, bool hasActiveSubscription)
{
    // The status is part of the test so that a client that is connecting or connected can still be
    // stopped after its subscription lapses.
    if (status == VpnStatus::Disconnected && !hasActiveSubscription)
        return TapAction::OpenSettings;
    return TapAction::Toggle;
}

std::optional<int> subscriptionWarningDays(const std::optional<Subscription> &subscription)
{
    if (!subscription || !subscription->isActive)
        return std::nullopt;
    // Just these two values warn: 2 gives 2 and 1 gives 1, while 0 or 3 gives nothing even though
    // the subscription is active.
    if (subscription->daysLeft == 1 || subscription->daysLeft == 2)
        return subscription->daysLeft;
    return std::nullopt;
}

bool isFreeTrial(const std::optional<Subscription> &subscription)
{
    // The plan name must match exactly, letter case included.
    return subscription && subscription->isActive && subscription->planName == HomeController::kFreeTrialPlan;
}

const QStringList &homeQuotes()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The list must not become empty: callers clamp an index to size - 1, and std::clamp
    // with an upper bound of -1 below its lower bound of 0 is undefined.
    static const QStringList quotes{
        QStringLiteral("Одна ошибка и ты ошибся"),
        QStringLiteral("Не знаешь, как поступить — поступи как знаешь"),
        QStringLiteral("Если жизнь — это вызов, то я перезвоню"),
        QStringLiteral("Тише пинг — дальше будешь"),
        QStringLiteral("Семь раз отмерь пинг, один раз подключись"),
        QStringLiteral("Не всё то интернет, что грузится"),
        QStringLiteral("Лучше поздно подключиться, чем рано отключиться"),
        QStringLiteral("Шаг назад — это тот же шаг вперёд, только назад"),
        QStringLiteral("Кто не рискует, тот не рискует"),
        QStringLiteral("Утро вечера мудренее, особенно если вечером не спать"),
        QStringLiteral("Если долго идти вперёд, позади окажется то, что было впереди"),
    };
    return quotes;
}

// ---- the screen -------------------------------------------------------------------------------------

HomeController::HomeController(QObject *parent)
    : QObject(parent), m_pickQuote([](int count) { return int(QRandomGenerator::global()->bounded(count)); })
{
}

HomeController::~HomeController() = default;

void HomeController::componentComplete()
{
    // A registry set beforehand wins over the engine's.
    if (!m_registry)
        m_registry = Registry::fromEngine(qmlEngine(this));
    if (!m_registry) {
        qCWarning(lcHome) << "no registry: the home screen shows nothing";
        return;
    }
    // Done at once, so the bindings have real values before the opening sequence starts. The timer
    // below has this object as its context and is dropped if the screen is destroyed first.
    attach();
    // After the first frame.
    QTimer::singleShot(0, this, [this] { fireAndForget(_onOpened()); });
}

const VpnState *HomeController::vpnState() const
{
    // A null result means there is no registry. Callers that got a pointer rely on this and use
    // m_registry without testing it again.
    return m_registry ? &m_registry->vpnProvider()->state() : nullptr;
}

void HomeController::attach()
{
    // Called from componentComplete(), _onOpened() and tap(); the first call that finds a registry
    // does the work. Without the flag each further call would connect the signals again and every
    // change would be handled several times.
    if (m_attached || !m_registry)
        return;
    m_attached = true;

    VpnNotifier *vpn = m_registry->vpnProvider();
    connect(vpn, &VpnNotifier::stateChanged, this, &HomeController::onVpnStateChanged);
    connect(m_registry->authProvider(), &AuthNotifier::changed, this, &HomeController::subscriptionChanged);
    connect(m_registry->autoModeProvider(), &BoolState::valueChanged, this, &HomeController::refreshCard);

    // A user who picked a server sees it from the start, before any connection.
    std::optional<bool> storedAuto;
    // A failed read leaves storedAuto empty, which is treated like a preference that was never
    // stored.
    try {
        storedAuto = m_registry->preferences()->getBool(prefs::autoMode);
    } catch (const std::exception &e) {
        qCWarning(lcHome) << "cannot read the automatic mode:" << e.what();
    }
    // An empty optional does not equal false, so the last server is loaded only when automatic
    // mode was explicitly switched off.
    if (storedAuto == false && !m_displayed) {
        if (std::optional<Server> last = VpnNotifier::loadLastServer(m_registry->preferences()))
            m_displayed = std::move(last);
    }

    // Status and server come before the card, which is built from both. A server in the current
    // state replaces the stored one loaded above.
    m_status = vpn->state().status();
    takeServer(vpn->state());
    refreshCard();
    refreshErrorBanner();
    // Bindings made before the registry was known read the values again.
    emit subscriptionChanged();
    emit statusChanged();
    emit cardChanged();
}

QString HomeController::planName() const
{
    if (!m_registry)
        return shortPlanName(std::nullopt);
    const auto &subscription = m_registry->authProvider()->state().subscription();
    return shortPlanName(subscription ? std::optional<QString>(subscription->planName) : std::nullopt);
}

bool HomeController::hasActiveSubscription() const
{
    if (!m_registry)
        return false;
    const auto &subscription = m_registry->authProvider()->state().subscription();
    return subscription && subscription->isActive;
}

QString HomeController::subscriptionText() const
{
    // Passing this check also proves that the registry and the subscription exist, which the line
    // below dereferences without testing.
    if (!hasActiveSubscription())
        return QStringLiteral("Нет подписки");
    return QStringLiteral("До ") + formatDate(m_registry->authProvider()->state().subscription()->endDate);
}

QString HomeController::cardFlag() const
{
    switch (m_card.flag) {
    case LocationCard::Flag::Bolt:
        return QStringLiteral("bolt");
    case LocationCard::Flag::VideoMark:
        return QStringLiteral("video");
    case LocationCard::Flag::Country:
        return QStringLiteral("country");
    }
    return QString();
}

bool HomeController::cardFlagAvailable() const
{
    // Asked before the picture is requested, so a missing flag never logs a
    // load failure: the code shows in its place.
    return !m_card.flagCode.isEmpty()
        && QFile::exists(QStringLiteral(":/assets/flags/") + m_card.flagCode + QStringLiteral(".svg"));
}

// ---- the connection ---------------------------------------------------------------------------------

void HomeController::takeServer(const VpnState &state)
{
    // A state without a server leaves the held one alone, so in manual mode the card goes on
    // showing it after the tunnel is down.
    const auto &server = state.connectedServer();
    if (!server)
        return;
    // Comparing the id alone would miss a server that kept its id but got a new name, country or
    // icon, and the card would show the old data.
    const bool same = m_displayed && m_displayed->id == server->id && m_displayed->name == server->name
        && m_displayed->country == server->country && m_displayed->countryCode == server->countryCode
        && m_displayed->iconKey == server->iconKey;
    if (!same)
        m_displayed = server;
}

void HomeController::refreshCard()
{
    const VpnState *state = vpnState();
    if (!state)
        return;
    // The status comes from m_status, not from the state just fetched, so a caller must update
    // m_status first or the card lags behind the connection.
    const LocationCard next =
        buildLocationCard(m_displayed, m_registry->autoModeProvider()->value(), m_status, state->youtubeSplit());
    if (next == m_card)
        return;
    m_card = next;
    emit cardChanged();
}

void HomeController::refreshErrorBanner()
{
    const VpnState *state = vpnState();
    if (!state)
        return;
    // No error becomes an empty string, and an error that matches none of the names below also
    // ends without a banner.
    const QString error = state->error().value_or(QString());
    const QString next = error == VpnNotifier::kNoNetwork           ? QStringLiteral("noNetwork")
                       : error == VpnNotifier::kSubscriptionExpired ? QStringLiteral("expired")
                       : error == VpnNotifier::kEngineStopped       ? QStringLiteral("engineStopped")
                       : error == VpnNotifier::kKillSwitchBlocked   ? QStringLiteral("killSwitch")
                                                                    : QString();
    // This return also limits the profile refresh below to the moment the banner turns to
    // "expired"; later state changes with the same error do not start another.
    if (next == m_errorBanner)
        return;
    m_errorBanner = next;
    emit errorBannerChanged();
    // The backend knows the subscription ran out before the session does: a
    // fresh profile puts "Нет подписки" in the header too.
    if (m_errorBanner == QLatin1String("expired"))
        fireAndForget(m_registry->authProvider()->refreshProfile());
}

void HomeController::setQuote(const QString &quote)
{
    if (quote == m_quote)
        return;
    m_quote = quote;
    emit quoteChanged();
}

void HomeController::onVpnStateChanged(const VpnState &previous)
{
    VpnNotifier *vpn = m_registry ? m_registry->vpnProvider() : nullptr;
    if (!vpn)
        return;
    const VpnState &state = vpn->state();

    // Compared with the previous state because other changes arrive here too; a change that leaves
    // the status alone must not pick a new quote.
    if (state.status() != previous.status()) {
        m_status = state.status();
        // Sent before the quote and the card are updated, so a handler that reads those here still
        // gets their old values.
        emit statusChanged();
        if (m_status == VpnStatus::Connected) {
            const QStringList &quotes = homeQuotes();
            // The picker can be replaced, so its result is forced into range: with 11 quotes, an
            // answer of 11 becomes 10 and -1 becomes 0.
            setQuote(quotes.at(std::clamp(m_pickQuote(int(quotes.size())), 0, int(quotes.size()) - 1)));
        } else if (m_status == VpnStatus::Disconnected) {
            // The quote goes at Disconnected, not at Disconnecting, so it stays on screen while
            // the tunnel is being taken down.
            setQuote(QString());
        }
    }

    // Compared with the previous state, so a notice still present during unrelated changes is not
    // announced twice.
    if (state.switchNotice() && state.switchNotice() != previous.switchNotice()) {
        // A copy, because the deferred check below runs later, when the state may already hold
        // another notice or none.
        const QString notice = *state.switchNotice();
        emit noticeRequested(notice);
        // Cleared once this change has reached every watcher; only if it is
        // still this notice (clearing also drops the error, and any later
        // state without the notice has none to lose).
        QPointer<VpnNotifier> target(vpn);
        QTimer::singleShot(0, this, [target, notice] {
            if (target && target->state().switchNotice() == notice)
                target->clearSwitchNotice();
        });
    }

    takeServer(state);
    refreshCard();
    refreshErrorBanner();
}

void HomeController::_syncWithVpnState()
{
    const VpnState *state = vpnState();
    if (!state)
        return;
    // Normally attach() or a state change has already brought m_status up to date; the signal is
    // sent only if it still differs.
    if (state->status() != m_status) {
        m_status = state->status();
        emit statusChanged();
    }
    // A screen opened on a tunnel that is already up shows a quote as well.
    if (m_status == VpnStatus::Connected && m_quote.isEmpty()) {
        // attach() takes the status without choosing a quote, so this is where such a screen gets
        // one. The emptiness test above keeps a quote already chosen.
        const QStringList &quotes = homeQuotes();
        setQuote(quotes.at(std::clamp(m_pickQuote(int(quotes.size())), 0, int(quotes.size()) - 1)));
    }
    takeServer(*state);
    refreshCard();
    refreshErrorBanner();
    // From here on colour changes animate.
    if (!m_synced) {
        m_synced = true;
        emit syncedChanged();
    }
}

// ---- the tap ----------------------------------------------------------------------------------------

void HomeController::tap()
{
    // Lets a tap work even if it comes before the opening sequence has attached the controller.
    attach();
    if (!m_registry)
        return;
    VpnNotifier *vpn = m_registry->vpnProvider();
    // Decided on the notifier's live status rather than the copy in m_status.
    if (tapAction(vpn->state().status(), hasActiveSubscription()) == TapAction::OpenSettings) {
        emit navigateRequested(kSettings);
        return;
    }
    // Not waited for: the state tells the screen how it goes.
    fireAndForget(vpn->toggle());
}

void HomeController::dismissCrashLog()
{
    if (m_crashLog.isEmpty())
        return;
    m_crashLog.clear();
    emit crashLogChanged();
}

// ---- opening ----------------------------------------------------------------------------------------

QCoro::Task<> HomeController::_onOpened()
{
    // The coroutine can outlast the screen. After each pause this pointer is tested before any
    // member is touched; with the operands of that test swapped, a destroyed object would be read.
    QPointer<HomeController> self(this);
    attach();
    if (!m_registry)
        co_return;
    _syncWithVpnState();

    // Already removed from storage: it shows this once.
    if (std::optional<QString> log = VpnNotifier::popCrashLog(m_registry->preferences())) {
        m_crashLog = *log;
        emit crashLogChanged();
    }

    // 800 ms by default. The connection state and the crash log are already on screen by now; only
    // the dialogs wait.
    co_await delay(m_timings.dialogDelay);
    if (!self || !m_registry)
        co_return;
    if (_checkFirstLoginDialog())
        co_return; // goes on when the dialog is closed
    co_await afterFirstLoginDialog();
}

bool HomeController::_checkFirstLoginDialog()
{
    // Needs a registry: the caller checks it, this method does not.
    PreferencesStore *preferences = m_registry->preferences();
    try {
        if (preferences->getBool(prefs::freeTrialDialogShown) == true)
            return false;
    } catch (const std::exception &e) {
        // Unknown whether it was shown: better not than every time.
        qCWarning(lcHome) << "cannot read the welcome flag:" << e.what();
        return false;
    }
    // Returns before the flag is written, so a user who gets the free trial later is still
    // welcomed then.
    if (!isFreeTrial(m_registry->authProvider()->state().subscription()))
        return false;
    // A failed write is only logged and the dialog still opens, so it may appear again the next
    // time the screen opens.
    try {
        preferences->setBool(prefs::freeTrialDialogShown, true);
    } catch (const std::exception &e) {
        qCWarning(lcHome) << "cannot store the welcome flag:" << e.what();
    }
    // Set before the signal, so that a handler closing the dialog at once is not ignored by
    // welcomeDialogClosed().
    m_welcomeOpen = true;
    emit welcomeDialogRequested();
    return true;
}

void HomeController::welcomeDialogClosed()
{
    // A close reported twice, or without an open dialog, must not start a second run towards the
    // subscription warning.
    if (!m_welcomeOpen)
        return;
    m_welcomeOpen = false;
    fireAndForget(afterFirstLoginDialog());
}

QCoro::Task<> HomeController::afterFirstLoginDialog()
{
    // Guards the pause below in the same way as in _onOpened(): the screen may be gone when it
    // ends.
    QPointer<HomeController> self(this);
    co_await delay(m_timings.warningDelay);
    if (self && m_registry)
        _checkSubscriptionWarning();
}

void HomeController::_checkSubscriptionWarning()
{
    // Read after the pauses, so a profile that arrived in the meantime counts. The caller has
    // checked the registry.
    const std::optional<int> days = subscriptionWarningDays(m_registry->authProvider()->state().subscription());
    if (!days)
        return;
    // The key is made from the day count, which keeps the warning at 2 days apart from the one at
    // 1 day.
    const QString key = prefs::subWarningShown(*days);
    PreferencesStore *preferences = m_registry->preferences();
    try {
        if (preferences->getBool(key) == true)
            return;
        // Stored before the warning is shown. Unlike the welcome dialog, a failed write here
        // cancels the warning, so it cannot come back at every opening while storage fails.
        preferences->setBool(key, true);
    } catch (const std::exception &e) {
        qCWarning(lcHome) << "cannot keep the warning flag:" << e.what();
        return;
    }
    emit subscriptionWarningRequested(*days);
}

} // namespace corvane
