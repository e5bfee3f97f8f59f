/*
 * Drives a device list screen: turns the provider's data into a view name, card maps and a limit
 * line, and runs the removal dialog and the reload timer. Opening the screen connects it to the
 * provider and the session; from then on their change signals lead to rebuild(), which compares
 * fresh results with the held ones and emits only for differences. The timer and refresh() leave
 * the cards alone and just invalidate the provider. Removal goes through askRemove(),
 * confirmRemove() and _confirmDelete(), with m_pending holding the choice between the first two
 * and m_removing refusing a second removal meanwhile.
 */
#include "devices_controller.h"

#include "core/api/api_client.h"
#include "core/platform/clock.h"
#include "core/platform/failure.h"
#include "core/services/auth_service.h"
#include "core/services/devices_provider.h"
#include "core/services/registry.h"
#include "core/services/vpn_service.h"
#include "core/storage/storage_service.h"

#include <QLoggingCategory>
#include <QQmlEngine>
#include <QTimer>

Q_LOGGING_CATEGORY(lcDevicesScreen, "corvane.devices.screen")

namespace corvane {

namespace {
constexpr qint64 kMinute = 60;
constexpr qint64 kHour = 60 * kMinute;
constexpr qint64 kDay = 24 * kHour;
constexpr int kDefaultLimit = 5;
} // namespace

QString formatLastSeen(const QDateTime &lastSeen, const QDateTime &now)
{
    // secsTo truncates toward zero, as the units here do.
    const qint64 d = lastSeen.secsTo(now);
    // A time in the future gives a negative count and lands here too, as does an invalid
    // timestamp, for which secsTo returns 0.
    if (d < kMinute)
        return QStringLiteral("только что");
    if (d < kHour)
        return QString::number(d / kMinute) + QStringLiteral(" мин. назад");
    if (d < kDay)
        return QString::number(d / kHour) + QStringLiteral(" ч. назад");
    // Elapsed time counts, not the calendar: 86400 to 172799 seconds divide to 1, so 47 hours ago
    // is still "вчера"; from 172800 on the date is shown.
    if (d / kDay == 1)
        return QStringLiteral("вчера");
    const QDate date = lastSeen.date();
    return QStringLiteral("%1.%2.%3")
        .arg(date.day())
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.year());
}

QString platformIcon(const QString &platform)
{
    // The match is exact and case-sensitive: "iOS" would fall through to the Android icon.
    if (platform == QLatin1String("ios"))
        return QStringLiteral("phone_iphone");
    if (platform == QLatin1String("windows"))
        return QStringLiteral("laptop_windows");
    return QStringLiteral("phone_android");
}

DeviceLimitLine deviceLimitLine(const std::optional<Subscription> &subscription, int count)
{
    const int limit = subscription ? subscription->devicesLimit : kDefaultLimit;
    // With a limit of 5 the line is highlighted from 4 devices on (4 >= 5 - 1) and plain at 3; a
    // limit of 1 highlights it even at 0.
    return {QStringLiteral("Можно добавить %1. Добавлено: %2").arg(limit).arg(count), count >= limit - 1};
}

// ---- the screen -------------------------------------------------------------------------------------

DevicesController::DevicesController(QObject *parent) : QObject(parent), m_refreshTimer(new QTimer(this))
{
    m_refreshTimer->setObjectName(QStringLiteral("devicesRefresh"));
    m_refreshTimer->setInterval(kRefreshInterval);
    connect(m_refreshTimer, &QTimer::timeout, this, [this] {
        if (m_registry)
            m_registry->devicesProvider()->invalidate();
    });
}

DevicesController::~DevicesController() = default;

void DevicesController::setRefreshInterval(std::chrono::milliseconds interval)
{
    m_refreshTimer->setInterval(interval);
}

bool DevicesController::refreshTimerActive() const { return m_refreshTimer->isActive(); }

void DevicesController::componentComplete()
{
    if (!m_registry)
        m_registry = Registry::fromEngine(qmlEngine(this));
    _onOpened();
}

void DevicesController::attach()
{
    // Both _onOpened() and refresh() come through here; without the flag a second pass would
    // connect again and rebuild() would run twice per change. With no registry the flag stays
    // false, so a later call can still connect.
    if (m_attached || !m_registry)
        return;
    m_attached = true;
    connect(m_registry->devicesProvider(), &DevicesProvider::changed, this, &DevicesController::rebuild);
    connect(m_registry->authProvider(), &AuthNotifier::changed, this, &DevicesController::rebuild);
}

void DevicesController::_onOpened()
{
    attach();
    if (!m_registry)
        return;
    // A list held from an earlier visit shows at once; only the first visit loads.
    m_registry->devicesProvider()->ensureLoaded();
    // A list that is already held may bring no change signal, so the first picture is built
    // directly.
    rebuild();
    if (!m_resting)
        m_refreshTimer->start();
}

void DevicesController::setResting(bool resting)
{
    if (resting == m_resting)
        return;
    m_resting = resting;
    emit restingChanged();
    if (resting) {
        m_refreshTimer->stop();
        return;
    }
    // Not opened yet: the value is only recorded, and _onOpened() reads it to decide whether the
    // timer starts.
    if (!m_attached)
        return;
    // Back in view: a fresh list, then the regular period again.
    refresh();
}

std::optional<Subscription> DevicesController::subscription() const
{
    return m_registry ? m_registry->authProvider()->state().subscription() : std::nullopt;
}

void DevicesController::rebuild()
{
    if (!m_registry)
        return;
    DevicesProvider *provider = m_registry->devicesProvider();
    QString view;
    // An error outranks held data: the view is "offline" even if the provider still has a list.
    if (provider->hasError())
        view = QStringLiteral("offline");
    else if (!provider->hasValue())
        view = QStringLiteral("loading");
    else
        view = provider->devices().isEmpty() ? QStringLiteral("empty") : QStringLiteral("list");

    // One clock reading serves the whole pass. As the age text depends on it, cards can change
    // although the devices did not.
    const QDateTime now = m_registry->clock()->now();
    QVariantList cards;
    for (const Device &d : provider->devices())
        cards.append(QVariantMap{{QStringLiteral("id"), d.id},
                                 {QStringLiteral("name"), d.name},
                                 {QStringLiteral("icon"), platformIcon(d.platform)},
                                 {QStringLiteral("lastSeen"), QStringLiteral("Последний вход: ") + formatLastSeen(d.lastSeen, now)}});
    // Same order as the cards, because askRemove() uses a card's row as an index here. It is set
    // before devicesChanged goes out, so a handler already sees the matching list.
    m_shown = provider->devices();
    // Unchanged cards keep their delegates (and the keyboard focus in them).
    if (cards != m_devices) {
        m_devices = cards;
        emit devicesChanged();
    }
    const DeviceLimitLine limit = deviceLimitLine(subscription(), int(m_shown.size()));
    if (!(limit == m_limit)) {
        m_limit = limit;
        emit limitChanged();
    }
    if (view != m_view) {
        m_view = view;
        emit viewChanged();
    }
}

void DevicesController::refresh()
{
    attach();
    if (!m_registry)
        return;
    m_registry->devicesProvider()->invalidate();
    if (!m_resting)
        m_refreshTimer->start(); // the period counts from this reload
}

void DevicesController::askRemove(int row)
{
    if (m_removing || row < 0 || row >= m_shown.size())
        return;
    // A copy rather than the row: a reload may reorder or shorten the list while the dialog is
    // open, and the answer must still concern this device.
    m_pending = m_shown.at(row);
    emit removalAsked(removalText(m_pending->name));
}

void DevicesController::cancelRemove() { m_pending.reset(); }

void DevicesController::confirmRemove()
{
    if (!m_pending || m_removing)
        return;
    // Cleared before the work starts, so a second confirmation finds nothing pending.
    const Device device = *m_pending;
    m_pending.reset();
    _confirmDelete(device);
}

QCoro::Task<> DevicesController::_confirmDelete(Device device)
{
    if (!m_registry || m_removing)
        co_return;
    // The screen or the registry can be destroyed while this coroutine is suspended. The guarded
    // pointers live in its frame and are tested before use; losing the screen alone does not stop
    // the removal.
    QPointer<DevicesController> self(this);
    QPointer<Registry> registry = m_registry;
    m_removing = true;
    emit removingChanged();
    bool removed = false;
    try {
        co_await registry->apiClient()->removeDevice(device.id);
        removed = true;
    } catch (const std::exception &e) {
        // The list stays as it was; nothing is shown.
        qCInfo(lcDevicesScreen).noquote() << "device not removed:" << failureText(e);
    }
    if (!removed || !registry) {
        if (self) {
            m_removing = false;
            emit removingChanged();
        }
        co_return;
    }
    QString ownId;
    try {
        ownId = co_await registry->storage()->getDeviceId();
    } catch (const std::exception &e) {
        qCInfo(lcDevicesScreen).noquote() << "own device id unreadable:" << failureText(e);
    }
    if (!registry)
        co_return;
    // The emptiness test matters when the own id could not be read: ownId is then empty and would
    // equal a record without a deviceId, signing the user out for removing another device.
    if (!device.deviceId.isEmpty() && device.deviceId == ownId) {
        qCInfo(lcDevicesScreen) << "this device removed itself: signing out";
        // Tunnel first, then the session, each in its own try, so a tunnel that fails to stop does
        // not prevent the sign-out.
        try {
            co_await registry->vpnProvider()->disconnect();
        } catch (const std::exception &e) {
            qCInfo(lcDevicesScreen).noquote() << "tunnel stop failed:" << failureText(e);
        }
        try {
            if (registry)
                co_await registry->authProvider()->logout();
        } catch (const std::exception &e) {
            qCInfo(lcDevicesScreen).noquote() << "sign-out failed:" << failureText(e);
        }
        if (self)
            emit navigateRequested(QStringLiteral("/"));
    } else {
        registry->devicesProvider()->invalidate();
    }
    if (self) {
        m_removing = false;
        emit removingChanged();
    }
}

void DevicesController::addDevice()
{
    const std::optional<Subscription> s = subscription();
    // No subscription, which is also the result without a registry, counts as not active.
    if (s && s->isActive)
        emit shareSheetRequested();
    else
        emit upgradeRequested();
}

} // namespace corvane
