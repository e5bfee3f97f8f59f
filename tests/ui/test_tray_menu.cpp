// The tray's menu as a desktop shows it: its items in order with their exact
// texts, the check items bound to their settings, and the pictures of the
// four states. With CORVANE_SCREENSHOT_DIR set (under xvfb-run with
// QT_QPA_PLATFORM=xcb) the menu pops up and the screen is saved with
// ImageMagick's `import` for a person to look at.

#include "core/services/registry.h"
#include "core/services/system_tray.h"
#include "core/storage/preferences.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QProcess>
#include <QSet>
#include <QtTest>

using namespace corvane;

// One tray is built over an in-memory registry, with hooks that read and write local variables,
// and then walked through as a user would use it. The order of the steps matters: the texts are
// compared while nothing is connected, the items are triggered next, and only then is the tray
// blocked, which changes the text of its status line. The part after the picture comparison runs
// only with a screenshot directory on the xcb platform.
class TrayMenuTest : public QObject {
    Q_OBJECT

private slots:
    void menuItemsAndChecks()
    {
        // The tray's hooks hold references to the two variables below and the tray uses the
        // registry's VPN provider, so all of them are declared before it and destroyed after it.
        Registry registry;
        registry.setPreferences(std::make_unique<MemoryPreferences>());
        bool autostart = false;
        int toggles = 0;
        SystemTray::Hooks hooks;
        // Getter and setter share one variable, so a change made through the menu is what the next
        // read returns.
        hooks.autostart = [&autostart] { return autostart; };
        hooks.setAutostart = [&autostart](bool on) { autostart = on; };
        hooks.canToggle = [] { return true; };
        hooks.toggle = [&toggles] { ++toggles; };
        SystemTray tray(registry.vpnProvider(), hooks);

        QStringList texts;
        // Separators become "-" so that their positions are compared along with the texts.
        for (QAction *a : tray.menu()->actions())
            texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
        QCOMPARE(texts, (QStringList{"Соединение не защищено", "-", "Подключить", "Открыть Corvane", "-",
                                     "Запускать при входе в систему", "Подключаться при запуске", "-",
                                     "Сохранить диагностику…", "Выход"}));
        // Actions are looked up by their visible text. The status line is a caption, so it must
        // not be clickable.
        QVERIFY(!tray.action(QStringLiteral("Соединение не защищено"))->isEnabled());

        // The flag shows that the setter hook was reached, the check mark that the menu followed
        // it.
        tray.action(SystemTray::kAutostart)->trigger();
        QVERIFY(autostart);
        QVERIFY(tray.action(SystemTray::kAutostart)->isChecked());
        tray.action(SystemTray::kConnect)->trigger();
        QCOMPARE(toggles, 1);

        tray.setBlocked(true);
        QCOMPARE(tray.picture(), SystemTray::Picture::Blocked);
        // The lookup itself is the test: a null result would mean that the status line kept its
        // old text.
        QVERIFY(tray.action(QStringLiteral("Интернет заблокирован: Kill Switch")));

        // The four pictures differ from each other.
        QSet<QByteArray> pictures;
        for (auto p : {SystemTray::Picture::Disconnected, SystemTray::Picture::Connecting,
                       SystemTray::Picture::Connected, SystemTray::Picture::Blocked}) {
            // The bytes are copied into the set because the image dies with each pass. Equal
            // pictures would collapse into one entry and leave fewer than 4.
            const QImage image = SystemTray::pictureIcon(p).pixmap(32, 32).toImage();
            pictures.insert(QByteArray(reinterpret_cast<const char *>(image.constBits()), int(image.sizeInBytes())));
        }
        QCOMPARE(pictures.size(), 4);

        const QString dir = qEnvironmentVariable("CORVANE_SCREENSHOT_DIR");
        if (dir.isEmpty() || QGuiApplication::platformName() != QLatin1String("xcb"))
            return;
        // Unblocked again, so that the saved menu shows the ordinary status line.
        tray.setBlocked(false);
        tray.menu()->popup(QPoint(40, 40));
        QVERIFY(QTest::qWaitForWindowExposed(tray.menu()->windowHandle()));
        // An exposed window may not be painted yet, and the capture comes from another process, so
        // the menu gets a moment to reach the screen.
        QTest::qWait(300);
        // execute() returns only when the command has ended, so the menu is still open while the
        // picture is taken.
        QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"),
                                                    dir + QStringLiteral("/tray-menu.png")});
        const QIcon icon = SystemTray::pictureIcon(SystemTray::Picture::Connected);
        icon.pixmap(64, 64).save(dir + QStringLiteral("/tray-connected.png"));
        SystemTray::pictureIcon(SystemTray::Picture::Blocked).pixmap(64, 64).save(dir + QStringLiteral("/tray-blocked.png"));
        SystemTray::pictureIcon(SystemTray::Picture::Connecting).pixmap(64, 64).save(dir + QStringLiteral("/tray-connecting.png"));
        SystemTray::pictureIcon(SystemTray::Picture::Disconnected).pixmap(64, 64).save(dir + QStringLiteral("/tray-disconnected.png"));
        tray.menu()->hide();
    }
};

QTEST_MAIN(TrayMenuTest)
#include "test_tray_menu.moc"
