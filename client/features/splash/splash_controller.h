#pragma once

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace corvane {

class Registry;

// The splash screen's state: which animation plays (chosen by date, once) and
// the gate that lets the router leave the splash once playback has passed the
// animation's gate frame.
class SplashController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QUrl asset READ asset NOTIFY splashChanged)
    Q_PROPERTY(int gateFrame READ gateFrame NOTIFY splashChanged)
    Q_PROPERTY(qreal gateFraction READ gateFraction NOTIFY gateFractionChanged)
    Q_PROPERTY(bool gateOpened READ gateOpened NOTIFY gateOpenedChanged)
public:
    struct Splash {
        QString asset; // path inside the resources, "assets/animations/…"
        int gateFrame;
    };
    struct _Seasonal {
        QDate firstDay; // local calendar days, both inclusive
        QDate lastDay;
        Splash splash;
    };
    static const QList<_Seasonal> &_kSeasonal();
    static const Splash kStandard;

    // The splash for a moment in time (taken in local time).
    static Splash pickFor(const QDateTime &now);
    // Gate frame over frame count, within 0 to 1; 1 for an empty animation.
    static qreal gateFractionFor(int gateFrame, int frameCount);

    explicit SplashController(QObject *parent = nullptr);

    // The registry is normally the QML engine's; tests may set one first.
    void setRegistry(Registry *registry) { m_registry = registry; }

    // The splash for the registry clock's current time.
    Splash _pickSplash() const;

    QUrl asset() const;
    int gateFrame() const { return m_splash.gateFrame; }
    qreal gateFraction() const { return m_gateFraction; }
    bool gateOpened() const { return m_gateOpened; }

    // The animation is ready with `frameCount` frames.
    Q_INVOKABLE void animationLoaded(int frameCount);
    // The animation cannot be played (missing or unreadable): the gate opens.
    Q_INVOKABLE void animationFailed();
    // Every change of the playback position (0 to 1) comes here.
    Q_INVOKABLE void _checkGate(qreal value);

    void classBegin() override {}
    void componentComplete() override;

signals:
    void splashChanged();
    void gateFractionChanged();
    void gateOpenedChanged();

private:
    Registry *m_registry = nullptr;
    Splash m_splash{};
    qreal m_gateFraction = 1;
    bool m_gateOpened = false;
};

} // namespace corvane
