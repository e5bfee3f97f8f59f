/*
 * Turns changes of the tunnel, the subscription and the available update into desktop notices. The
 * watch overloads connect the sources to the on… methods, which compare the change with what was
 * announced before and pass what is new to emitNotice. Tunnel notices are kept apart by two flags
 * in memory, while the expiry, update and tray notices leave marks in the preferences. Without a
 * preferences store those marks are simply not kept.
 */
#include "desktop_notifier.h"

#include "auth_service.h"
#include "core/storage/preferences.h"
#include "update_service.h"

namespace corvane {

namespace {
// Per-installation bookkeeping, so a restart does not repeat a notice.
const QString kExpiryKey = QStringLiteral("desktop_expiry_notice");
const QString kTrayKey = QStringLiteral("desktop_tray_notice");
const QString kUpdateKey = QStringLiteral("desktop_update_notice");
} // namespace

DesktopNotifier::DesktopNotifier(Hooks hooks, PreferencesStore *prefs, QObject *parent)
    : QObject(parent), m_hooks(std::move(hooks)), m_prefs(prefs)
{
    // Filled in here so onSubscription can call it untested; the other hooks may stay empty and
    // are tested at each use.
    if (!m_hooks.today)
        m_hooks.today = [] { return QDate::currentDate(); };
}

QString DesktopNotifier::kindName(Kind kind)
{
    switch (kind) {
    case Kind::Connected: return QStringLiteral("connected");
    case Kind::Dropped: return QStringLiteral("dropped");
    case Kind::Blocked: return QStringLiteral("blocked");
    case Kind::Switched: return QStringLiteral("switched");
    case Kind::Expiring: return QStringLiteral("expiring");
    case Kind::Update: return QStringLiteral("update");
    case Kind::ClosedToTray: return QStringLiteral("tray");
    }
    return {};
}

void DesktopNotifier::watch(VpnNotifier *vpn)
{
    connect(vpn, &VpnNotifier::stateChanged, this,
            [this, vpn](const VpnState &previous) { onVpnChanged(previous, vpn->state()); });
}

// The signal comes after every auth change, loading included, so the same subscription is reported
// many times; onSubscription holds the repeats back.
void DesktopNotifier::watch(AuthNotifier *auth)
{
    connect(auth, &AuthNotifier::changed, this, [this, auth] {
        const auto &sub = auth->state().subscription();
        if (auth->isSignedIn() && sub)
            onSubscription(sub->isActive, sub->daysLeft);
    });
}

void DesktopNotifier::watch(UpdateService *updates)
{
    connect(updates, &UpdateService::offered, this, [this](const UpdateInfo &info) { onUpdate(info.latest); });
}

// A notice suppressed here is not kept for later. Callers set their marks beforehand, so a fact
// the window was showing counts as announced.
void DesktopNotifier::emitNotice(Kind kind, const QString &summary, const QString &body)
{
    if (m_hooks.windowShows && m_hooks.windowShows(kind))
        return;
    if (m_hooks.show)
        m_hooks.show(kind, summary, body);
}

void DesktopNotifier::onVpnChanged(const VpnState &previous, const VpnState &current)
{
    const VpnStatus was = previous.status();
    const VpnStatus now = current.status();
    // The text stays in the state across later changes, so only a text that differs from the
    // previous state's is new.
    if (current.switchNotice() && current.switchNotice() != previous.switchNotice()) {
        // The switch's own text says where the tunnel went; no second notice for it.
        m_switchPending = true;
        emitNotice(Kind::Switched, *current.switchNotice());
    }
    // Coming up ends a blocked spell, so the next block is announced again. After a switch this
    // step only uses up the pending flag, because the switch notice has already been given.
    if (was == VpnStatus::Connecting && now == VpnStatus::Connected) {
        m_blockedShown = false;
        if (m_switchPending) {
            m_switchPending = false;
            return;
        }
        QString where;
        if (const auto &server = current.connectedServer()) {
            where = server->city;
            // City and country give "Berlin, Germany"; a missing city leaves "Germany" without a
            // comma, and no server leaves the body empty.
            if (!server->country.isEmpty())
                where += (where.isEmpty() ? QString() : QStringLiteral(", ")) + server->country;
        }
        emitNotice(Kind::Connected, kConnected, where);
        return;
    }
    // Clears the flag of a switch that never connected; otherwise the next ordinary connection
    // would go unannounced.
    if (now == VpnStatus::Disconnected)
        m_switchPending = false;
    // A user's disconnect and a switch pass through "disconnecting"; a drop does not.
    if (was == VpnStatus::Connected && now == VpnStatus::Disconnected) {
        if (m_hooks.killSwitchBlocks && m_hooks.killSwitchBlocks())
            blocked();
        else
            emitNotice(Kind::Dropped, kDropped, current.error().value_or(QString()));
    }
}

// Reached both from a drop and from the engine's own report; the flag turns the two into one
// notice until the tunnel connects again.
void DesktopNotifier::blocked()
{
    if (m_blockedShown)
        return;
    m_blockedShown = true;
    emitNotice(Kind::Blocked, kBlocked);
}

void DesktopNotifier::onSubscription(bool active, int daysLeft)
{
    // Days 0 to 3 count as ending soon, both ends included.
    if (!active || daysLeft < 0 || daysLeft > 3)
        return;
    // Once a day at most, and again only when the count changes.
    const QString mark = m_hooks.today().toString(Qt::ISODate) + QLatin1Char(':') + QString::number(daysLeft);
    // The stored mark begins with the ISO day, so a match on that prefix means today's notice has
    // been given.
    if (m_prefs && m_prefs->getString(kExpiryKey).value_or(QString()).startsWith(m_hooks.today().toString(Qt::ISODate)))
        return;
    if (m_prefs)
        m_prefs->setString(kExpiryKey, mark);
    emitNotice(Kind::Expiring, QStringLiteral("Подписка заканчивается через %1 дн.").arg(daysLeft));
}

void DesktopNotifier::onUpdate(const QString &version)
{
    // The field stops repeats within this run, even without preferences; the stored version does
    // so across restarts. Only the latest version is remembered.
    if (version.isEmpty() || version == m_lastUpdate)
        return;
    m_lastUpdate = version;
    if (m_prefs && m_prefs->getString(kUpdateKey).value_or(QString()) == version)
        return;
    if (m_prefs)
        m_prefs->setString(kUpdateKey, version);
    emitNotice(Kind::Update, QStringLiteral("Доступно обновление"), QStringLiteral("Версия %1").arg(version));
}

void DesktopNotifier::closedToTray()
{
    if (m_prefs && m_prefs->getBool(kTrayKey).value_or(false))
        return;
    if (m_prefs)
        m_prefs->setBool(kTrayKey, true);
    // Calls the hook directly, without asking windowShows, since the window has just been closed.
    if (m_hooks.show)
        m_hooks.show(Kind::ClosedToTray, kClosedToTray,
                     QStringLiteral("Окно закрыто, VPN продолжает работать. Выход — в меню значка."));
}

} // namespace corvane
