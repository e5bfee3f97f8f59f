/*
 * Drives the settings screen: plain functions turn models and failures into display text, and the
 * controller holds the screen's state and reacts to the user. Opening runs in a fixed order:
 * connect to the registry's notifiers, load the stored settings, build the account rows, then
 * queue a profile refresh. Later profile changes come back through the auth notifier into
 * rebuildAccount. Exclusion edits change the lists in memory, signal QML, save to the preferences
 * and ask for a reconnect. Network operations are coroutines that hold guarded pointers, because
 * the screen or the registry can be destroyed while they are suspended.
 */
#include "settings_controller.h"

#include "core/api/api_client.h"
#include "core/api/http.h"
#include "core/platform/browser_launcher.h"
#include "core/platform/failure.h"
#include "core/platform/package_info.h"
#include "core/platform/tunnel_channel.h"
#include "core/services/auth_service.h"
#include "core/services/registry.h"
#include "core/services/state_controller.h"
#include "core/services/telegram_binding.h"
#include "core/services/vpn_service.h"
#include "core/storage/preferences.h"
#include "core/utils/plan_name.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>

#include <algorithm>

// Failures that the screen absorbs are logged at info level under this name, so a Qt logging rule
// can filter them separately.
Q_LOGGING_CATEGORY(lcSettingsScreen, "corvane.settings.screen")

namespace corvane {

// A missing subscription and an inactive one share the same status line; only the title tells them
// apart. With 12 days left and isActive set, the status reads "Активна · ещё 12 дн.".
SubscriptionHeader subscriptionHeader(const std::optional<Subscription> &subscription)
{
    SubscriptionHeader h;
    h.title = subscription ? shortPlanName(subscription->planName) : QStringLiteral("Нет подписки");
    // Set before the status, which reads daysLeft only when this is true. A true value implies
    // that the optional holds a subscription, so the dereference is valid.
    h.active = subscription && subscription->isActive;
    h.status = h.active ? QStringLiteral("Активна · ещё %1 дн.").arg(subscription->daysLeft)
                        : QStringLiteral("Истекла — нажмите для продления");
    return h;
}

QString promoErrorText(const std::exception &failure)
{
    if (const auto *http = dynamic_cast<const HttpFailure *>(&failure)) {
        // toObject() gives an empty object for a body of another kind, and the lookup then yields
        // undefined. A null or undefined "error" falls through to the generic text.
        const QJsonValue error = http->body().toObject().value(QStringLiteral("error"));
        // QJsonDocument serialises only arrays and objects, so a non-string value is wrapped in an
        // array and the brackets are cut off again: 42 becomes "[42]", mid(1) leaves "42]" and
        // chopped(1) leaves "42".
        if (http->body().isObject() && !error.isNull() && !error.isUndefined())
            return error.isString() ? error.toString() : QString::fromUtf8(QJsonDocument(QJsonArray{error}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
    }
    return QStringLiteral("Ошибка");
}

QString syncErrorText(const std::exception &failure)
{
    // Lower-cased once so the lower-case words below match in any spelling. The match is by
    // substring: "Socket closed" contains "socket" and gives the network hint, while "Forbidden"
    // matches no word and gives the general text.
    const QString text = failureText(failure).toLower();
    for (const char *word : {"connection", "network", "socket", "timeout", "null"})
        if (text.contains(QLatin1String(word)))
            return QStringLiteral("Проверьте подключение к сети и повторите");
    return QStringLiteral("Ошибка обновления подписки");
}

namespace {
QString strippedSite(const QString &typed)
{
    static const QRegularExpression scheme(QStringLiteral("^https?://"));
    static const QRegularExpression www(QStringLiteral("^www\\."));
    QString d = typed.trimmed().toLower();
    d.remove(scheme);
    d.remove(www);
    return d;
}

// The text goes into a query string and a routing rule: no inner blanks,
// controls or quoting characters, and no longer than a host name can be.
bool fitsAsHost(const QString &d)
{
    // An empty text passes this check. Both callers cope with that: normalizeSiteDomain returns it
    // as it is, and siteDomainRefusal tests for it separately.
    for (const QChar c : d)
        if (c.isSpace() || c.category() == QChar::Other_Control || c == u'"' || c == u'\'' || c == u'\\'
            || c == u'<' || c == u'>' || c == u',')
            return false;
    return d.size() <= 253;
}
} // namespace

QString normalizeSiteDomain(const QString &typed)
{
    // Empty input and refused input both come back as an empty string, so a caller that must tell
    // them apart asks siteDomainRefusal.
    const QString d = strippedSite(typed);
    return fitsAsHost(d) ? d : QString();
}

QString siteDomainRefusal(const QString &typed)
{
    const QString d = strippedSite(typed);
    return d.isEmpty() || fitsAsHost(d) ? QString() : SettingsController::kSiteRefusal;
}

namespace {
// The result points into the catalogue passed in and must not outlive it. An unknown id gives
// null, which callers check.
const SettingsPresetGroup *findGroup(const PresetCatalogue &catalogue, const QString &groupId)
{
    for (const SettingsPresetGroup &g : catalogue)
        if (g.id == groupId)
            return &g;
    return nullptr;
}
// Counts by walking the group's services, not the enabled ids. Ids from other groups and repeated
// ids in the enabled list therefore don't affect the number.
int enabledCount(const SettingsPresetGroup &g, const QStringList &enabled)
{
    return int(std::count_if(g.services.begin(), g.services.end(),
                             [&](const SettingsServiceItem &s) { return enabled.contains(s.id); }));
}
} // namespace

bool isGroupFullyEnabled(const PresetCatalogue &catalogue, const QString &groupId, const QStringList &enabled)
{
    // An unknown group is not full. A group without services is, since 0 equals 0.
    const SettingsPresetGroup *g = findGroup(catalogue, groupId);
    return g && enabledCount(*g, enabled) == g->services.size();
}

bool isGroupPartiallyEnabled(const PresetCatalogue &catalogue, const QString &groupId, const QStringList &enabled)
{
    const SettingsPresetGroup *g = findGroup(catalogue, groupId);
    if (!g)
        return false;
    // Strictly between none and all: with three services, 1 or 2 enabled is partial, while 0 and 3
    // are not. This keeps partial and full mutually exclusive.
    const int n = enabledCount(*g, enabled);
    return n > 0 && n < g->services.size();
}

QString exclusionsSummary(const PresetCatalogue &catalogue, const QStringList &enabled, bool myListEnabled,
                          const QList<SettingsMyEntry> &entries)
{
    int groups = 0;
    // The comparison adds 0 or 1, so a group counts once however many of its services are on. Two
    // services in one group and one in another give "2 групп".
    for (const SettingsPresetGroup &g : catalogue)
        groups += enabledCount(g, enabled) > 0;
    // The own list is mentioned only when it is both switched on and non-empty; a filled list that
    // is switched off doesn't show in the summary.
    const bool mine = myListEnabled && !entries.isEmpty();
    if (groups == 0 && !mine)
        return QStringLiteral("Нет исключений");
    QStringList parts;
    if (groups > 0)
        parts << QString::number(groups) + QStringLiteral(" групп");
    if (mine)
        parts << QStringLiteral("Мои исключения");
    return parts.join(QStringLiteral(" · "));
}

QString myListSubtitle(const QList<SettingsMyEntry> &entries)
{
    if (entries.isEmpty())
        return QStringLiteral("Пусто");
    int sites = 0;
    int apps = 0;
    // Any type other than "app" counts as a site, the same split that myEntries() makes.
    for (const SettingsMyEntry &e : entries)
        (e.type == QLatin1String("app") ? apps : sites) += 1;
    QStringList parts;
    if (sites > 0)
        parts << QString::number(sites) + QStringLiteral(" сайтов");
    if (apps > 0)
        parts << QString::number(apps) + QStringLiteral(" приложений");
    return parts.join(QStringLiteral(" · "));
}

// ---- the screen -------------------------------------------------------------------------------------

SettingsController::SettingsController(QObject *parent)
    : QObject(parent), m_apps(std::make_unique<InstalledApps>())
{
}

SettingsController::~SettingsController() = default;

// The previous source is destroyed here. Null is accepted: installedApps() then returns an empty
// list.
void SettingsController::setInstalledApps(std::unique_ptr<InstalledApps> apps) { m_apps = std::move(apps); }

void SettingsController::componentComplete()
{
    // A registry set beforehand wins. The lookup happens here, not in the constructor, because an
    // object created by QML has its engine context by this point.
    if (!m_registry)
        m_registry = Registry::fromEngine(qmlEngine(this));
    _onOpened();
}

void SettingsController::attach()
{
    // The opening can run more than once, and repeated connects would call each slot several
    // times. Without a registry the flag stays unset, so a later opening can still connect.
    if (m_attached || !m_registry)
        return;
    m_attached = true;
    connect(m_registry->authProvider(), &AuthNotifier::changed, this, &SettingsController::rebuildAccount);
    connect(m_registry->killSwitchProvider(), &BoolState::valueChanged, this, &SettingsController::killSwitchChanged);
    connect(m_registry->tunnelChannel(), &TunnelChannel::engineCapsChanged, this, &SettingsController::engineCapsChanged);
    // Back from the browser (a purchase, a binding): the profile again.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        // The registry is held by a guarded pointer and may be gone when the application becomes
        // active again, hence the check at call time.
        if (state == Qt::ApplicationActive && m_registry)
            m_registry->authProvider()->refreshProfile();
    });
}

void SettingsController::_onOpened()
{
    attach();
    if (!m_registry)
        return;
    _loadSettings();
    rebuildAccount();
    refreshProfileLater();
}

// A zero timer fires once control returns to the event loop. With this object as its context, the
// timer does nothing if the screen is destroyed first.
void SettingsController::refreshProfileLater()
{
    // After the first frame; nobody waits for it.
    QTimer::singleShot(0, this, [this] {
        if (m_registry)
            m_registry->authProvider()->refreshProfile();
    });
}

// Requires a registry; _onOpened checks for it before calling.
void SettingsController::_loadSettings()
{
    PreferencesStore *prefs = m_registry->preferences();
    // Has its own try block so an unreadable kill switch doesn't stop the exclusions from loading.
    // On failure the provider keeps its current value.
    try {
        m_registry->killSwitchProvider()->setValue(prefs->getBool(prefs::killSwitch).value_or(false));
    } catch (const std::exception &e) {
        qCInfo(lcSettingsScreen).noquote() << "kill switch unreadable:" << failureText(e);
    }
    // Everything is read into locals that start at the defaults: no services, own list on, no
    // entries. If a read throws, whatever was gathered up to then is still shown.
    QStringList enabled;
    bool myListEnabled = true;
    QList<SettingsMyEntry> entries;
    try {
        enabled = m_registry->exclusionsService()->reconcileServices();
        myListEnabled = prefs->getBool(prefs::myListEnabled).value_or(true);
        for (const QString &text : prefs->getStringList(prefs::myExclusions).value_or(QStringList())) {
            // Only what the editor writes is expected; anything else is skipped
            // and disappears with the next save.
            if (const auto json = ExclusionsService::_parseExclusion(text))
                entries.append(SettingsMyEntry::fromJson(*json));
        }
    } catch (const std::exception &e) {
        qCInfo(lcSettingsScreen).noquote() << "exclusions unreadable:" << failureText(e);
    }
    // The toggles add an id only when it is missing, so removing duplicates here keeps the list
    // free of repeats from the start.
    enabled.removeDuplicates();
    m_enabled = enabled;
    m_myListEnabled = myListEnabled;
    m_entries = entries;
    emit exclusionsChanged();
}

void SettingsController::rebuildAccount()
{
    if (!m_registry)
        return;
    const AuthState &state = m_registry->authProvider()->state();
    const SubscriptionHeader header = subscriptionHeader(state.subscription());
    const QString email = state.user() ? state.user()->displayEmail(m_registry->settings().placeholderEmailSuffix) : QString();
    const QString telegramId = state.user() ? state.user()->telegramId : QString();
    // The auth notifier can fire without a change to these three values. Comparing first spares
    // QML from re-reading every account property.
    if (header == m_header && email == m_email && telegramId == m_telegramId)
        return;
    m_header = header;
    m_email = email;
    m_telegramId = telegramId;
    emit accountChanged();
}

bool SettingsController::killSwitch() const
{
    // Read from the provider each time, with no copy kept here, so a change made elsewhere in the
    // client shows up through the forwarded valueChanged signal.
    return m_registry && m_registry->killSwitchProvider()->value();
}

bool SettingsController::killSwitchEnforced() const
{
    return m_registry && m_registry->tunnelChannel()->engineCaps().killSwitch;
}

QString SettingsController::appExclusionsMissing() const
{
    // Read once: none of it changes while the client runs.
    if (!m_scopeHost)
        m_scopeHost = AppScopeHost::read();
    // The namespace prefix is needed because this member hides the free function of the same name.
    // Without a registry, default engine capabilities are used.
    return corvane::appExclusionsMissing(m_registry ? m_registry->tunnelChannel()->engineCaps() : EngineCaps(), *m_scopeHost);
}

void SettingsController::setAppScopeHost(const AppScopeHost &host)
{
    m_scopeHost = host;
    // Both application-exclusion properties use this notify signal, so replacing the host data has
    // to raise it even though the engine itself hasn't changed.
    emit engineCapsChanged();
}

QString SettingsController::versionText()
{
    // The marketing version alone; the build number is the update check's business.
    return PackageInfo::version();
}

void SettingsController::setPromoText(const QString &text)
{
    // Stops the echo when a text field writes back the value it has just received from this
    // property.
    if (text == m_promoText)
        return;
    m_promoText = text;
    emit promoChanged();
}

// ---- subscription -----------------------------------------------------------------------------------

QCoro::Task<> SettingsController::_applyPromo()
{
    // Copied before the request because the user can edit the field while the answer is awaited. A
    // blank code, or a second press during a running request, ends here.
    const QString code = m_promoText.trimmed();
    if (code.isEmpty() || m_promoApplying || !m_registry)
        co_return;
    QPointer<SettingsController> self(this);
    QPointer<Registry> registry = m_registry;
    // Set before the first suspension, so a repeated call sees the flag immediately. Old messages
    // are cleared at the same time and one signal covers all the promo properties.
    m_promoApplying = true;
    m_promoError.clear();
    m_promoSuccess.clear();
    emit promoChanged();
    QString error;
    int days = 0;
    try {
        const QJsonObject result = co_await registry->apiClient()->applyPromoCode(code);
        const QJsonValue added = result.value(QStringLiteral("daysAdded"));
        // toInt() returns 0 for a number that isn't whole, so 7.5 is compared with 0 and refused,
        // while 30 equals 30 and passes. A missing or non-numeric field is refused by isDouble().
        if (!added.isDouble() || added.toDouble() != double(added.toInt()))
            throw PlainFailure(QStringLiteral("no daysAdded in the answer"));
        days = added.toInt();
    } catch (const std::exception &e) {
        error = promoErrorText(e);
        qCInfo(lcSettingsScreen).noquote() << "promo code not applied:" << failureText(e);
    }
    // Up to here the code after the request touches only locals. Members may be used only once the
    // screen is known to exist.
    if (!self)
        co_return;
    m_promoApplying = false;
    if (!error.isEmpty()) {
        // The typed code stays in the field on failure, so it can be corrected and sent again;
        // only success clears it.
        m_promoError = error;
        emit promoChanged();
        co_return;
    }
    m_promoSuccess = QStringLiteral("+%1 дней добавлено к подписке!").arg(days);
    m_promoText.clear();
    emit promoChanged();
    // The added days reach the subscription header only through a fresh profile, since the answer
    // itself updates nothing but the message.
    if (registry)
        co_await registry->authProvider()->refreshProfile();
}

QCoro::Task<> SettingsController::_syncBotSubscription()
{
    if (m_syncRunning || !m_registry)
        co_return;
    QPointer<SettingsController> self(this);
    QPointer<Registry> registry = m_registry;
    // Raised before the first suspension, so a second press during the sync returns at the guard
    // above.
    m_syncRunning = true;
    emit syncRunningChanged();
    try {
        co_await registry->apiClient()->syncBotSubscription();
        if (!registry)
            co_return;
        // Awaited before the success notice, so the user is told only after the profile call has
        // finished. A failure of either call leads to the same error notice.
        co_await registry->authProvider()->refreshProfile();
        if (self)
            emit noticeRequested(QStringLiteral("Подписка обновлена"), false, kNoticeMs);
    } catch (const std::exception &e) {
        qCInfo(lcSettingsScreen).noquote() << "bot sync failed:" << failureText(e);
        if (self)
            emit noticeRequested(syncErrorText(e), true, kNoticeMs);
    }
    if (self) {
        m_syncRunning = false;
        emit syncRunningChanged();
    }
}

QCoro::Task<> SettingsController::_openBillingCabinet()
{
    if (!m_registry)
        co_return;
    QPointer<SettingsController> self(this);
    QPointer<Registry> registry = m_registry;
    QString url;
    try {
        url = co_await registry->apiClient()->getWebSessionUrl();
    } catch (const std::exception &e) {
        // Not fatal: the address stays empty, and the code below falls back to the login page.
        qCInfo(lcSettingsScreen).noquote() << "web session unavailable:" << failureText(e);
    }
    // From here only the registry is required. The browser opens even if the screen was closed
    // meanwhile; in that case just the notice is dropped.
    if (!registry)
        co_return;
    if (url.isEmpty()) {
        if (self)
            emit noticeRequested(QStringLiteral("Не удалось перенести вход — откроется страница входа"), false, kNoticeMs);
        url = registry->settings().webBase + QStringLiteral("/login.html");
    }
    // The launcher refuses anything but http(s); the backend's address is not trusted further.
    registry->browserLauncher()->open(url);
}

void SettingsController::openLegalPage(const QString &page)
{
    // The name is appended to the site address, so only the two known pages pass. "privacy" opens
    // the web base followed by "/privacy".
    if (!m_registry || (page != QLatin1String("privacy") && page != QLatin1String("oferta")))
        return;
    m_registry->browserLauncher()->open(m_registry->settings().webBase + QLatin1Char('/') + page);
}

// ---- kill switch, account, support ------------------------------------------------------------------

void SettingsController::setKillSwitch(bool value)
{
    if (!m_registry)
        return;
    try {
        m_registry->preferences()->setBool(prefs::killSwitch, value);
    } catch (const std::exception &e) {
        // The switch follows the store: a failed write leaves it as it was.
        qCInfo(lcSettingsScreen).noquote() << "kill switch not stored:" << failureText(e);
        return;
    }
    // Comes after the successful write, so the shown state doesn't run ahead of the stored one.
    // The screen hears of it through the provider's signal.
    m_registry->killSwitchProvider()->setValue(value);
}

void SettingsController::copyEmail()
{
    if (m_email.isEmpty())
        return;
    if (QClipboard *c = QGuiApplication::clipboard())
        c->setText(m_email);
    emit noticeRequested(QStringLiteral("Email скопирован"), false, kCopyNoticeMs);
}

void SettingsController::copyTelegramId()
{
    if (m_telegramId.isEmpty())
        return;
    if (QClipboard *c = QGuiApplication::clipboard())
        c->setText(m_telegramId);
    emit noticeRequested(QStringLiteral("Telegram ID скопирован"), false, kCopyNoticeMs);
}

void SettingsController::openSupport() { emit pushRequested(QStringLiteral("/support")); }

void SettingsController::bindTelegram() { _bindTelegram(); }

QCoro::Task<> SettingsController::_bindTelegram()
{
    QPointer<SettingsController> self(this);
    QString failure;
    // Starts as true so that an exception isn't also taken for a browser that failed to open.
    // Success produces no notice.
    bool opened = true;
    try {
        opened = co_await startTelegramBinding(m_registry, true);
    } catch (const std::exception &e) {
        failure = failureText(e);
    }
    if (!self)
        co_return;
    if (!failure.isEmpty())
        emit noticeRequested(QStringLiteral("Ошибка: ") + failure, true, kBindNoticeMs);
    else if (!opened)
        emit noticeRequested(QStringLiteral("Не удалось открыть браузер"), true, kBindNoticeMs);
}

QCoro::Task<> SettingsController::_signOut()
{
    if (!m_registry)
        co_return;
    QPointer<SettingsController> self(this);
    QPointer<Registry> registry = m_registry;
    // Not waited for: the tunnel stops while the session ends.
    [](QPointer<Registry> r) -> QCoro::Task<> {
        // The lambda captures nothing and takes the registry as a parameter. Parameters are copied
        // into the coroutine frame, whereas captures would die with the temporary lambda at the
        // first suspension. It catches its own failures because nobody awaits it.
        try {
            if (r)
                co_await r->vpnProvider()->disconnect();
        } catch (const std::exception &e) {
            qCInfo(lcSettingsScreen).noquote() << "tunnel stop failed:" << failureText(e);
        }
    }(registry);
    try {
        co_await registry->authProvider()->logout();
    } catch (const std::exception &e) {
        qCInfo(lcSettingsScreen).noquote() << "sign-out failed:" << failureText(e);
    }
    // Reached after a failed logout as well, so the user lands on the login page either way.
    if (self)
        emit navigateRequested(QStringLiteral("/login"));
}

// ---- exclusions -------------------------------------------------------------------------------------

QVariantList SettingsController::groups() const
{
    // Built anew on every read from the catalogue and the enabled ids, so no second copy of the
    // switch states has to be kept in step.
    QVariantList out;
    if (!m_registry)
        return out;
    const PresetCatalogue &catalogue = m_registry->exclusionsService()->catalogue();
    for (const SettingsPresetGroup &g : catalogue) {
        QVariantList services;
        for (const SettingsServiceItem &s : g.services)
            services.append(QVariantMap{{QStringLiteral("id"), s.id},
                                        {QStringLiteral("title"), s.title},
                                        {QStringLiteral("domains"), s.domains.join(QStringLiteral(", "))},
                                        {QStringLiteral("enabled"), m_enabled.contains(s.id)}});
        out.append(QVariantMap{{QStringLiteral("id"), g.id},
                               {QStringLiteral("title"), g.title},
                               {QStringLiteral("icon"), g.icon},
                               {QStringLiteral("subtitle"), QString::number(g.services.size()) + QStringLiteral(" сервисов")},
                               {QStringLiteral("fully"), isGroupFullyEnabled(catalogue, g.id, m_enabled)},
                               {QStringLiteral("partial"), isGroupPartiallyEnabled(catalogue, g.id, m_enabled)},
                               {QStringLiteral("services"), services}});
    }
    return out;
}

QVariantList SettingsController::myEntries() const
{
    QVariantList out;
    for (const SettingsMyEntry &e : m_entries) {
        // An application shows its package name as detail and a site its domain. A missing package
        // name becomes an empty string.
        const bool app = e.type == QLatin1String("app");
        out.append(QVariantMap{{QStringLiteral("name"), e.name},
                               {QStringLiteral("detail"), app ? e.packageName.value_or(QString()) : e.domain},
                               {QStringLiteral("isApp"), app}});
    }
    return out;
}

QString SettingsController::summary() const
{
    if (!m_registry)
        return QString();
    return exclusionsSummary(m_registry->exclusionsService()->catalogue(), m_enabled, m_myListEnabled, m_entries);
}

// Called at the end of each exclusion edit in this class, after the save.
void SettingsController::showReconnectNotice() { emit noticeRequested(kReconnectNotice, false, kNoticeMs); }

void SettingsController::saveEnabled()
{
    // Callers have already checked the registry. A failed write is only logged: the edit stays in
    // memory, unlike the kill switch, which keeps its old value.
    try {
        m_registry->preferences()->setStringList(prefs::enabledServices, m_enabled);
    } catch (const std::exception &e) {
        qCInfo(lcSettingsScreen).noquote() << "enabled services not stored:" << failureText(e);
    }
}

void SettingsController::saveMyList()
{
    // The whole list is rewritten on every save, in display order. The flag is written first, so
    // if that write throws, the stored entries are left untouched.
    QStringList texts;
    for (const SettingsMyEntry &e : m_entries)
        texts << e.toJsonText();
    try {
        m_registry->preferences()->setBool(prefs::myListEnabled, m_myListEnabled);
        m_registry->preferences()->setStringList(prefs::myExclusions, texts);
    } catch (const std::exception &e) {
        qCInfo(lcSettingsScreen).noquote() << "own exclusions not stored:" << failureText(e);
    }
}

void SettingsController::toggleGroup(const QString &groupId, bool value)
{
    if (!m_registry)
        return;
    const SettingsPresetGroup *g = findGroup(m_registry->exclusionsService()->catalogue(), groupId);
    if (!g)
        return;
    // Changes only what differs. With A on and B off, switching the group on appends B and leaves
    // A in place; switching it off removes both and keeps the ids of other groups.
    for (const SettingsServiceItem &s : g->services) {
        if (value && !m_enabled.contains(s.id))
            m_enabled.append(s.id);
        else if (!value)
            m_enabled.removeAll(s.id);
    }
    emit exclusionsChanged();
    saveEnabled();
    showReconnectNotice();
}

void SettingsController::toggleService(const QString &serviceId, bool value)
{
    if (!m_registry)
        return;
    if (value && !m_enabled.contains(serviceId))
        m_enabled.append(serviceId);
    else if (!value)
        m_enabled.removeAll(serviceId);
    emit exclusionsChanged();
    saveEnabled();
    showReconnectNotice();
}

void SettingsController::setMyListEnabled(bool value)
{
    if (!m_registry)
        return;
    // Switching the list off keeps its entries, so they are still shown and saved, and switching
    // it back on restores them.
    m_myListEnabled = value;
    emit exclusionsChanged();
    saveMyList();
    showReconnectNotice();
}

bool SettingsController::addSite(const QString &domain, const QString &name)
{
    // The stored value is the normalised domain, not the typed text. Refusal changes nothing, and
    // siteRefusal() supplies the matching hint.
    const QString d = normalizeSiteDomain(domain);
    if (d.isEmpty() || !m_registry)
        return false;
    const QString label = name.trimmed();
    // A blank name falls back to the domain; a given one is cut to 128 characters.
    m_entries.append(SettingsMyEntry::site(d, label.isEmpty() ? d : label.left(128)));
    emit exclusionsChanged();
    saveMyList();
    showReconnectNotice();
    return true;
}

void SettingsController::removeEntry(int index)
{
    // The index is a position in myEntries(), which lists the entries in the same order. Later
    // positions shift down after a removal, so an index must come from the current list.
    if (!m_registry || index < 0 || index >= m_entries.size())
        return;
    m_entries.removeAt(index);
    emit exclusionsChanged();
    saveMyList();
    showReconnectNotice();
}

bool SettingsController::addApp(const QString &name, const QString &packageName)
{
    // An invalid package name is refused just like one already listed. Duplicates are judged by
    // package name alone, so two applications with the same display name can both be added.
    if (!m_registry || !InstalledApps::isValidPackageName(packageName) || listedPackages().contains(packageName))
        return false;
    m_entries.append(SettingsMyEntry::app(name.trimmed().isEmpty() ? packageName : name.trimmed(), packageName));
    emit exclusionsChanged();
    saveMyList();
    showReconnectNotice();
    return true;
}

QStringList SettingsController::listedPackages() const
{
    // Application entries with a missing or empty package name are left out, so they don't take
    // part in the duplicate check.
    QStringList out;
    for (const SettingsMyEntry &e : m_entries)
        if (e.type == QLatin1String("app") && e.packageName && !e.packageName->isEmpty())
            out << *e.packageName;
    return out;
}

QVariantList SettingsController::installedApps()
{
    QList<InstalledApp> apps;
    // A failing or absent source leaves the list empty, and the picker shows nothing instead of
    // receiving an exception.
    try {
        if (m_apps)
            apps = m_apps->list();
    } catch (const std::exception &e) {
        qCInfo(lcSettingsScreen).noquote() << "installed applications unavailable:" << failureText(e);
    }
    // Plain character-code order, no locale rules.
    std::sort(apps.begin(), apps.end(), [](const InstalledApp &a, const InstalledApp &b) { return a.name < b.name; });
    // After the sort, "Zoom" precedes "atom", because capital Latin letters have lower codes. Icon
    // paths become file URLs, the form a QML image source takes; an application without one gets
    // an empty string.
    QVariantList out;
    for (const InstalledApp &a : apps)
        out.append(QVariantMap{{QStringLiteral("name"), a.name},
                               {QStringLiteral("packageName"), a.packageName},
                               {QStringLiteral("icon"), a.iconPath.isEmpty() ? QString() : QUrl::fromLocalFile(a.iconPath).toString()}});
    return out;
}

QVariantList SettingsController::filterApps(const QVariantList &apps, const QString &query)
{
    // Works on the maps already returned by installedApps(), so typing in the search field doesn't
    // list the applications again. The query isn't trimmed: a single blank matches only names that
    // contain one.
    const QString q = query.toLower();
    if (q.isEmpty())
        return apps;
    QVariantList out;
    for (const QVariant &a : apps)
        if (a.toMap().value(QStringLiteral("name")).toString().toLower().contains(q))
            out.append(a);
    return out;
}

} // namespace corvane
