// Idle costs nothing: each screen, signed in and left alone, settles with no
// QML timer or animation running and draws no frame. One row per screen, the
// real QML offscreen against its usual stand-ins (the support chat against the
// development service). QML warnings fail the test.

#include "test_devices_world.h"
#include "test_home_world.h"
#include "test_settings_world.h"
#include "test_support_world.h"

#include "qml_harness.h"

#include "features/home/home_controller.h"
#include "router.h"

#include <functional>
#include <memory>

using namespace corvane;
using namespace corvane::testing;

namespace {

DevServer *g_dev = nullptr;

struct ChatWorld : SupportWorld {
    ChatWorld() : SupportWorld(g_dev->base()) {}
};

// A screen brought to rest the way its user leaves it; null when it did not show.
using Settle = std::function<std::shared_ptr<QmlWindow>()>;

template<typename World>
struct Screen : ScreenWindow<World> {
    explicit Screen(const QString &location) : ScreenWindow<World>(location) {}
    template<typename Controller>
    Controller *controller() const
    {
        return this->pageItem() ? this->pageItem()->template findChild<Controller *>() : nullptr;
    }
};

std::shared_ptr<QmlWindow> home()
{
    auto s = std::make_shared<Screen<HomeWorld>>(QStringLiteral("/"));
    s->world.signIn();
    if (!s->show("features/home/home_screen.qml", QSize(460, 760)))
        return nullptr;
    auto *home = s->template controller<HomeController>();
    home->setTimings({std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    return QTest::qWaitFor([home] { return home->synced(); }, 5000) ? s : nullptr;
}

std::shared_ptr<QmlWindow> devices()
{
    auto s = std::make_shared<Screen<DevicesWorld>>(QStringLiteral("/devices"));
    if (!s->world.api.up())
        return nullptr;
    s->world.signIn();
    if (!s->show("features/devices/devices_screen.qml", QSize(460, 760)))
        return nullptr;
    auto *list = s->template controller<DevicesController>();
    return list && QTest::qWaitFor([list] { return list->view() == u"list"; }, 5000) ? s : nullptr;
}

std::shared_ptr<QmlWindow> settings()
{
    auto s = std::make_shared<Screen<SettingsWorld>>(QStringLiteral("/settings"));
    s->world.signIn();
    return s->show("features/settings/settings_screen.qml", QSize(420, 760)) ? s : nullptr;
}

// The chat with a message in it and its stream open; the focus off the
// message field, whose cursor blinks like any other.
std::shared_ptr<QmlWindow> support()
{
    auto s = std::make_shared<Screen<ChatWorld>>(QStringLiteral("/support"));
    s->world.supportSays(QStringLiteral("Здравствуйте!"));
    if (!s->show("features/support/support_screen.qml", QSize(800, 600)))
        return nullptr;
    auto *chat = s->template controller<SupportController>();
    if (!chat || !QTest::qWaitFor([chat] { return chat->live(); }, 5000))
        return nullptr;
    s->named(QStringLiteral("backButton"))->forceActiveFocus(Qt::TabFocusReason);
    return chat->reconnectPending() ? nullptr : s;
}

} // namespace

Q_DECLARE_METATYPE(Settle)

class TestScreensAtRest : public QObject {
    Q_OBJECT
    DevServer m_dev;

private slots:
    void initTestCase()
    {
        watchWarnings("corvane.");
        QVERIFY(m_dev.start({QStringLiteral("--no-vpn-servers")}));
        g_dev = &m_dev;
    }
    void init() { capturedWarnings().clear(); }
    void cleanup() { QVERIFY2(capturedWarnings().isEmpty(), qPrintable(capturedWarnings().join(QLatin1Char('\n')))); }

    void nothingTicksNorDraws_data()
    {
        QTest::addColumn<Settle>("settle");
        QTest::newRow("home, disconnected") << Settle(home);
        QTest::newRow("devices") << Settle(devices);
        QTest::newRow("settings") << Settle(settings);
        QTest::newRow("support chat, stream open") << Settle(support);
    }
    void nothingTicksNorDraws()
    {
        QFETCH(Settle, settle);
        const std::shared_ptr<QmlWindow> s = settle();
        QVERIFY2(s, "the screen did not come to rest");
        QTRY_VERIFY2_WITH_TIMEOUT(s->runningTickers().isEmpty(), qPrintable(s->runningTickers().join(u',')), 3000);
        QTest::qWait(300); // the window's own first frames
        QCOMPARE(s->framesDuring(500), 0);
    }
};

CORVANE_UI_TEST_MAIN(TestScreensAtRest)
#include "test_screens_at_rest.moc"
