#pragma once

#include "vpn_service.h"

#include <QIcon>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace corvane {

// The tray icon (a StatusNotifierItem where the desktop offers one): its
// picture shows the connection, its menu toggles it, opens the window, sets
// the start-up options, saves diagnostics and quits.
class SystemTray : public QObject {
    Q_OBJECT
public:
    enum class Picture { Disconnected, Connecting, Connected, Blocked };

    struct Hooks {
        std::function<void()> open;             // left click and "Открыть Corvane"
        std::function<void()> toggle;           // the big button's toggle
        std::function<bool()> canToggle;        // signed in
        std::function<void()> saveDiagnostics;
        std::function<void()> quit;
        std::function<bool()> autostart;
        std::function<void(bool)> setAutostart;
        std::function<bool()> connectOnStart;
        std::function<void(bool)> setConnectOnStart;
    };

    static inline const QString kConnect = QStringLiteral("Подключить");
    static inline const QString kDisconnect = QStringLiteral("Отключить");
    static inline const QString kOpen = QStringLiteral("Открыть Corvane");
    static inline const QString kAutostart = QStringLiteral("Запускать при входе в систему");
    static inline const QString kConnectOnStart = QStringLiteral("Подключаться при запуске");
    static inline const QString kDiagnostics = QStringLiteral("Сохранить диагностику…");
    static inline const QString kQuit = QStringLiteral("Выход");

    SystemTray(VpnNotifier *vpn, Hooks hooks, QObject *parent = nullptr);
    ~SystemTray() override;

    // Whether the desktop shows tray icons now (a StatusNotifier host or an
    // XEmbed tray).
    static bool available();

    void show();
    bool isVisible() const;

    // The engine holds traffic back with the kill switch.
    void setBlocked(bool blocked);

    Picture picture() const { return m_picture; }
    QString statusText() const;
    QMenu *menu() const { return m_menu.get(); }
    QAction *action(const QString &text) const;
    static QIcon pictureIcon(Picture picture);

private:
    void refresh();

    VpnNotifier *m_vpn;
    Hooks m_hooks;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_icon;
    QAction *m_status = nullptr;
    QAction *m_toggle = nullptr;
    QAction *m_autostart = nullptr;
    QAction *m_connectOnStart = nullptr;
    Picture m_picture = Picture::Disconnected;
    bool m_blocked = false;
};

} // namespace corvane
