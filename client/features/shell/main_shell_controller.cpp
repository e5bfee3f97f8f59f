/*
 * Works out the sliding tab highlight, maps locations to tabs and runs the update check at
 * start-up. Each input of PillLayout goes through set(), whose one signal makes QML read the
 * outputs again; those are computed afresh from the eased index. In the controller,
 * componentComplete() finds the registry, claims the check and queues _checkUpdate(), whose
 * coroutine hands its results back through callbacks that store them and signal QML.
 */
#include "main_shell_controller.h"

#include "core/services/registry.h"
#include "core/services/update_service.h"

#include <QCoro/QCoroTask>
#include <QPointer>

#include <QEasingCurve>
#include <QPointF>
#include <QQmlEngine>
#include <QTimer>
#include <QVariantMap>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvane {

// With a bar 400 wide and index 1, the pill at rest has top 3, height 46, width 94 and left 103.
// Half-way from tab 0 to tab 1 the index is 0.5 and the sine is 1, giving top 5, height 42, width
// 110 and left 45.
PillRect pillGeometry(double barWidth, double progress, double index)
{
    const double s = std::sin(std::numbers::pi * progress);
    const double top = 3 + 2 * s;
    // The gap below the pill is kept 2 larger than the gap above.
    const double height = 54 - top - (top + 2);
    const double tab = barWidth / 4;
    const double width = tab - 6 + 16 * s;
    return {top, height, height / 2, width, index * tab + (tab - width) / 2};
}

double slideEasing(double t)
{
    // Built once, as bindings ask for it on every step of a slide. The curve is symmetric, so 0.5
    // maps to about 0.5.
    static const QEasingCurve curve = [] {
        QEasingCurve c(QEasingCurve::BezierSpline);
        c.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
        return c;
    }();
    return curve.valueForProgress(std::clamp(t, 0.0, 1.0));
}

void PillLayout::set(qreal &field, qreal v)
{
    // An equal write stays silent, which keeps QML bindings from re-evaluating for nothing.
    if (field == v)
        return;
    field = v;
    emit changed();
}
void PillLayout::setBarWidth(qreal v) { set(m_barWidth, v); }
// Clamped before the comparison, so 1.2 written at rest counts as no change.
void PillLayout::setProgress(qreal v) { set(m_progress, std::clamp(v, 0.0, 1.0)); }
void PillLayout::setFromIndex(qreal v) { set(m_from, v); }
void PillLayout::setToIndex(qreal v) { set(m_to, v); }

qreal PillLayout::index() const { return m_from + (m_to - m_from) * slideEasing(m_progress); }

// A tab's position here is its index. The literal 4 in pillGeometry(), locationToIndex() and
// tabLocation() must follow the size of this table.
const MainShellController::Tab MainShellController::kTabs[4] = {
    {"shield", "VPN", "/"},
    {"public", "Локации", "/locations"},
    {"devices", "Устройства", "/devices"},
    {"settings", "Настройки", "/settings"},
};

MainShellController::MainShellController(QObject *parent) : QObject(parent) {}

int MainShellController::locationToIndex(const QString &location)
{
    // Matches are exact: a deeper path such as "/devices/x" falls through to tab 0.
    for (int i = 1; i < 4; ++i)
        if (location == QLatin1String(kTabs[i].location))
            return i;
    // "/" and every other shell location ("/bind-telegram") belong to the first tab.
    return 0;
}

QString MainShellController::tabLocation(int index)
{
    if (index < 0 || index >= 4)
        return {};
    return QString::fromUtf8(kTabs[index].location);
}

qreal MainShellController::_navBarHeight(bool compact) { return bottomInset() + (compact ? 49 : 64); }

QVariantList MainShellController::tabs() const
{
    QVariantList list;
    for (const Tab &tab : kTabs)
        list << QVariantMap{{QStringLiteral("icon"), QString::fromUtf8(tab.icon)},
                            {QStringLiteral("label"), QString::fromUtf8(tab.label)},
                            {QStringLiteral("location"), QString::fromUtf8(tab.location)}};
    return list;
}

void MainShellController::componentComplete()
{
    // A registry set beforehand wins over the engine's.
    if (!m_registry)
        m_registry = Registry::fromEngine(qmlEngine(this));
    if (!m_registry)
        return;
    // A shell made again after signing out and in does not check a second time.
    if (!m_registry->claimUpdateCheck())
        return;
    m_ranUpdateCheck = true;
    emit ranUpdateCheckChanged();
    // Runs once control is back in the event loop, and is dropped if the controller is destroyed
    // before then.
    QTimer::singleShot(0, this, &MainShellController::_checkUpdate);
}

namespace {

// The arguments are taken by value because the coroutine outlives its caller's scope. The shell
// may be destroyed during either wait, so it is tested after each one; the callbacks use their
// pointer without a test of their own and depend on that.
QCoro::Task<> runUpdateCheck(QPointer<MainShellController> shell, UpdateService *service,
                             std::function<void(QString)> justUpdated, std::function<void(UpdateInfo)> offered)
{
    try {
        const std::optional<QString> version = co_await service->consumeJustUpdatedVersion();
        if (version && shell)
            justUpdated(*version);
    } catch (const std::exception &) {
        // A store that cannot be read only costs the "updated" banner.
    }
    const std::optional<UpdateInfo> info = co_await service->check();
    if (info && shell)
        offered(*info);
}

} // namespace

void MainShellController::_checkUpdate()
{
    if (!m_registry)
        return;
    QPointer<MainShellController> self(this);
    runUpdateCheck(self, UpdateService::of(m_registry),
                   [self](QString version) {
                       self->m_justUpdatedVersion = version;
                       emit self->updateStateChanged();
                   },
                   [self](UpdateInfo info) {
                       self->m_offeredUpdate = info.toMap();
                       emit self->updateStateChanged();
                   });
}

void MainShellController::clearJustUpdated()
{
    if (m_justUpdatedVersion.isEmpty())
        return;
    m_justUpdatedVersion.clear();
    emit updateStateChanged();
}

void MainShellController::clearOfferedUpdate()
{
    if (m_offeredUpdate.isEmpty())
        return;
    m_offeredUpdate.clear();
    emit updateStateChanged();
}

} // namespace corvane
