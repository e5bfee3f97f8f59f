/*
 * Shows the connection in the system tray and passes menu clicks to the caller's hooks. refresh()
 * is the one place that derives picture, texts, check marks and enabled states; it runs on
 * notifier changes, on setBlocked(), before the menu opens and after a start-up option is clicked.
 * The menu exists from construction, the icon only from the first show(). Hooks may be left empty,
 * and the notifier is not owned, so it must outlive the tray.
 */
#include "system_tray.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>

namespace corvane {

namespace {

// The colours of the connection states, as the home screen shows them.
QColor colourOf(SystemTray::Picture picture)
{
    switch (picture) {
    case SystemTray::Picture::Connected: return QColor(0x43, 0xA0, 0x47);
    case SystemTray::Picture::Connecting: return QColor(0xFB, 0x8C, 0x00);
    case SystemTray::Picture::Blocked: return QColor(0xE5, 0x39, 0x35);
    case SystemTray::Picture::Disconnected: break;
    }
    // Grey serves the disconnected state and also any value outside the enum.
    return QColor(0x9E, 0x9E, 0x9E);
}

QPixmap drawPicture(SystemTray::Picture picture, int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Every measure is a fraction of the size, so the picture keeps its proportions: at 16 pixels
    // the ring's rectangle runs from 3.2 to 12.8.
    const qreal s = size;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x12, 0x12, 0x12));
    p.drawRoundedRect(QRectF(0, 0, s, s), s * 0.22, s * 0.22);
    const QColor colour = colourOf(picture);
    // The brand's open ring, in the state's colour.
    QPen ring(colour, s * 0.12, Qt::SolidLine, Qt::RoundCap);
    p.setPen(ring);
    p.setBrush(Qt::NoBrush);
    const QRectF ringRect(s * 0.2, s * 0.2, s * 0.6, s * 0.6);
    // Qt counts angles in sixteenths of a degree, counter-clockwise from three o'clock. The arc
    // runs from 40 to 320 degrees and leaves an 80-degree gap centred on the right.
    p.drawArc(ringRect, 40 * 16, 280 * 16);
    if (picture == SystemTray::Picture::Blocked) {
        // A bar across the centre: traffic is held back.
        p.setPen(QPen(colour, s * 0.1, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(s * 0.4, s * 0.5), QPointF(s * 0.6, s * 0.5));
    } else {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        // The connected dot is larger, so the state does not rest on colour alone: radius 6.4
        // against 4.48 at 64 pixels.
        const qreal r = picture == SystemTray::Picture::Connected ? s * 0.1 : s * 0.07;
        p.drawEllipse(QPointF(s * 0.5, s * 0.5), r, r);
    }
    return pixmap;
}

} // namespace

QIcon SystemTray::pictureIcon(Picture picture)
{
    QIcon icon;
    // Each size is drawn separately, which keeps the shapes sharper than scaling one pixmap would.
    for (int size : {16, 22, 24, 32, 48, 64})
        icon.addPixmap(drawPicture(picture, size));
    return icon;
}

SystemTray::SystemTray(VpnNotifier *vpn, Hooks hooks, QObject *parent)
    : QObject(parent), m_vpn(vpn), m_hooks(std::move(hooks)), m_menu(std::make_unique<QMenu>())
{
    m_menu->setObjectName(QStringLiteral("trayMenu"));
    m_status = m_menu->addAction(QString());
    m_status->setEnabled(false);
    m_menu->addSeparator();
    m_toggle = m_menu->addAction(kConnect, this, [this] {
        // Asked again at the click, since the enabled state dates from the last refresh(). Without
        // a canToggle hook, toggling is allowed.
        if (m_hooks.toggle && (!m_hooks.canToggle || m_hooks.canToggle()))
            m_hooks.toggle();
    });
    m_menu->addAction(kOpen, this, [this] {
        if (m_hooks.open)
            m_hooks.open();
    });
    m_menu->addSeparator();
    m_autostart = m_menu->addAction(kAutostart);
    m_autostart->setCheckable(true);
    // triggered() comes from a user's click but not from setChecked(), so refresh() can set the
    // mark without calling the hook again. Qt has already flipped the mark by now; the refresh()
    // below puts back the real value if the setting did not take.
    connect(m_autostart, &QAction::triggered, this, [this](bool on) {
        if (m_hooks.setAutostart)
            m_hooks.setAutostart(on);
        refresh();
    });
    m_connectOnStart = m_menu->addAction(kConnectOnStart);
    m_connectOnStart->setCheckable(true);
    connect(m_connectOnStart, &QAction::triggered, this, [this](bool on) {
        if (m_hooks.setConnectOnStart)
            m_hooks.setConnectOnStart(on);
        refresh();
    });
    m_menu->addSeparator();
    m_menu->addAction(kDiagnostics, this, [this] {
        if (m_hooks.saveDiagnostics)
            m_hooks.saveDiagnostics();
    });
    m_menu->addAction(kQuit, this, [this] {
        if (m_hooks.quit)
            m_hooks.quit();
    });
    // The check marks may change elsewhere (another start, a file removed by hand).
    connect(m_menu.get(), &QMenu::aboutToShow, this, &SystemTray::refresh);
    connect(m_vpn, &VpnNotifier::changed, this, &SystemTray::refresh);
    refresh();
}

SystemTray::~SystemTray()
{
    // The icon refers to the menu; it goes first.
    m_icon.reset();
}

bool SystemTray::available()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void SystemTray::show()
{
    if (!m_icon) {
        m_icon = std::make_unique<QSystemTrayIcon>();
        m_icon->setContextMenu(m_menu.get());
        connect(m_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if ((reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) && m_hooks.open)
                m_hooks.open();
        });
    }
    // Gives a new icon its picture and tooltip before it appears.
    refresh();
    m_icon->show();
}

bool SystemTray::isVisible() const
{
    return m_icon && m_icon->isVisible();
}

void SystemTray::setBlocked(bool blocked)
{
    if (m_blocked == blocked)
        return;
    m_blocked = blocked;
    refresh();
}

QString SystemTray::statusText() const
{
    // Here a block outranks Connecting and Disconnecting, while refresh() draws the connecting
    // picture for both.
    if (m_blocked && m_vpn->state().status() != VpnStatus::Connected)
        return QStringLiteral("Интернет заблокирован: Kill Switch");
    switch (m_vpn->state().status()) {
    case VpnStatus::Connected: {
        QStringList where;
        // Empty parts are left out: city "Berlin" and country "Germany" give "Berlin, Germany", a
        // missing city just "Germany".
        if (const auto &server = m_vpn->state().connectedServer()) {
            if (!server->city.isEmpty())
                where << server->city;
            if (!server->country.isEmpty())
                where << server->country;
        }
        return where.isEmpty() ? QStringLiteral("Соединение защищено")
                               : QStringLiteral("Соединение защищено: ") + where.join(QStringLiteral(", "));
    }
    case VpnStatus::Connecting: return QStringLiteral("Устанавливается соединение");
    case VpnStatus::Disconnecting: return QStringLiteral("Отключение...");
    case VpnStatus::Disconnected: break;
    }
    return QStringLiteral("Соединение не защищено");
}

QAction *SystemTray::action(const QString &text) const
{
    // Matches the current text. The toggle's label changes with the state, so kConnect finds
    // nothing while the connection is up.
    for (QAction *a : m_menu->actions()) {
        if (a->text() == text)
            return a;
    }
    return nullptr;
}

void SystemTray::refresh()
{
    const VpnStatus status = m_vpn->state().status();
    // Disconnecting shares the connecting picture, and a block shows only when none of the other
    // states applies.
    Picture picture = Picture::Disconnected;
    if (status == VpnStatus::Connected)
        picture = Picture::Connected;
    else if (status == VpnStatus::Connecting || status == VpnStatus::Disconnecting)
        picture = Picture::Connecting;
    else if (m_blocked)
        picture = Picture::Blocked;

    const QString text = statusText();
    m_status->setText(text);
    // True while connecting as well, so the entry then offers to disconnect.
    const bool up = status != VpnStatus::Disconnected;
    m_toggle->setText(up ? kDisconnect : kConnect);
    m_toggle->setEnabled(status != VpnStatus::Disconnecting && (!m_hooks.canToggle || m_hooks.canToggle()));
    if (m_hooks.autostart)
        m_autostart->setChecked(m_hooks.autostart());
    if (m_hooks.connectOnStart)
        m_connectOnStart->setChecked(m_hooks.connectOnStart());

    if (m_icon) {
        // Six pixmaps are drawn only when the picture changes. The null test covers a newly
        // created icon, for which m_picture may already hold the right value.
        if (picture != m_picture || m_icon->icon().isNull())
            m_icon->setIcon(pictureIcon(picture));
        m_icon->setToolTip(QStringLiteral("Corvane VPN: ") + text);
    }
    // Stored even without an icon, and only after the comparison above, which needs the previous
    // picture.
    m_picture = picture;
}

} // namespace corvane
