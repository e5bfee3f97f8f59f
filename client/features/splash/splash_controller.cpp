/*
 * Chooses the splash animation by date and decides when the splash may be left. Completion of the
 * QML component picks the splash, the loaded animation's frame count turns its gate frame into a
 * fraction of the playback, and each reported position is compared with that fraction. The gate
 * opens once, first for QML and then in the registry's provider.
 */
#include "splash_controller.h"

#include "core/platform/clock.h"
#include "core/services/registry.h"
#include "core/services/state_controller.h"

#include <QQmlEngine>

#include <algorithm>

namespace corvane {

const SplashController::Splash SplashController::kStandard{QStringLiteral("assets/animations/splash.json"), 25};

const QList<SplashController::_Seasonal> &SplashController::_kSeasonal()
{
    static const QList<_Seasonal> list{
        {QDate(2026, 11, 18), QDate(2026, 11, 26), {QStringLiteral("assets/animations/splash_gta6.json"), 40}},
    };
    return list;
}

SplashController::Splash SplashController::pickFor(const QDateTime &now)
{
    const QDateTime local = now.toLocalTime();
    for (const _Seasonal &entry : _kSeasonal()) {
        const QDateTime from(entry.firstDay, QTime(0, 0));
        // The end is exclusive, a day past the start of lastDay: with lastDay 26 November, 23:59
        // on the 26th still matches.
        const QDateTime until = QDateTime(entry.lastDay, QTime(0, 0)).addSecs(24 * 60 * 60);
        if (local >= from && local < until)
            return entry.splash;
    }
    return kStandard;
}

qreal SplashController::gateFractionFor(int gateFrame, int frameCount)
{
    if (frameCount <= 0)
        return 1;
    // Gate frame 25 of 100 frames gives 0.25; a gate frame past the end, such as 40 of 30, is held
    // at 1 so that the end of playback still reaches it.
    return std::clamp(qreal(gateFrame) / frameCount, 0.0, 1.0);
}

SplashController::SplashController(QObject *parent) : QObject(parent), m_splash(kStandard) {}

SplashController::Splash SplashController::_pickSplash() const
{
    static const SystemClock system;
    const Clock *clock = m_registry ? m_registry->clock() : &system;
    return pickFor(clock->now());
}

void SplashController::componentComplete()
{
    if (!m_registry)
        m_registry = Registry::fromEngine(qmlEngine(this));
    m_splash = _pickSplash();
    emit splashChanged();
}

QUrl SplashController::asset() const { return QUrl(QStringLiteral("qrc:/") + m_splash.asset); }

// Until this runs the fraction is 1, so only position 1 opens the gate. The gate is not checked
// here: the next reported position meets the new fraction.
void SplashController::animationLoaded(int frameCount)
{
    const qreal fraction = gateFractionFor(m_splash.gateFrame, frameCount);
    if (fraction == m_gateFraction)
        return;
    m_gateFraction = fraction;
    emit gateFractionChanged();
}

void SplashController::animationFailed()
{
    // Nothing will ever pass the gate frame: open it as if the animation had played.
    _checkGate(1);
}

void SplashController::_checkGate(qreal value)
{
    if (m_gateOpened || value < m_gateFraction)
        return;
    m_gateOpened = true;
    emit gateOpenedChanged();
    // Opens once for the process; later splash screens set it again to no effect.
    if (m_registry)
        m_registry->splashGateProvider()->setValue(true);
}

} // namespace corvane
