#pragma once

#include "vpn_service.h"

#include <QDate>
#include <QObject>
#include <QString>

#include <functional>

namespace corvane {

class AuthNotifier;
class PreferencesStore;
struct UpdateInfo;
class UpdateService;

// Decides which facts deserve a desktop notice: a tunnel that came up, one
// that dropped without the user asking, an automatic server switch, a
// subscription about to end, an update. Each kind once per event, and none
// while the window is in front showing the same fact.
class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    enum class Kind { Connected, Dropped, Blocked, Switched, Expiring, Update, ClosedToTray };

    struct Hooks {
        // Shows a notice (the desktop's notification service).
        std::function<void(Kind, const QString &summary, const QString &body)> show;
        // True while the window is active and shows this kind of fact.
        std::function<bool(Kind)> windowShows;
        // True when the engine holds traffic back with the kill switch.
        std::function<bool()> killSwitchBlocks;
        std::function<QDate()> today;
    };

    DesktopNotifier(Hooks hooks, PreferencesStore *prefs, QObject *parent = nullptr);

    void watch(VpnNotifier *vpn);
    void watch(AuthNotifier *auth);
    void watch(UpdateService *updates);

    // Once per installation: the window closed into the tray.
    void closedToTray();
    // The engine reports the kill switch holding traffic back.
    void blocked();

    static QString kindName(Kind kind);
    static inline const QString kConnected = QStringLiteral("VPN подключён");
    static inline const QString kDropped = QStringLiteral("Соединение прервалось");
    static inline const QString kBlocked = QStringLiteral("Интернет заблокирован: Kill Switch");
    static inline const QString kClosedToTray = QStringLiteral("Corvane работает в трее");

    void onVpnChanged(const VpnState &previous, const VpnState &current);
    void onSubscription(bool active, int daysLeft);
    void onUpdate(const QString &version);

private:
    void emitNotice(Kind kind, const QString &summary, const QString &body = {});

    Hooks m_hooks;
    PreferencesStore *m_prefs;
    bool m_switchPending = false;
    bool m_blockedShown = false;
    QString m_lastUpdate;
};

} // namespace corvane
