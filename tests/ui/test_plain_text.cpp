// Names that come from the network or from another device show exactly as
// sent: markup in them is neither rendered nor followed (an image reference
// in a device name would otherwise be fetched by every device of the account,
// outside the tunnel).

#include "qml_harness.h"

#include "client_world.h"
#include "core/services/auth_service.h"

#include <QJsonArray>
#include <QQmlComponent>
#include <QTcpServer>

using namespace corvane;
using namespace corvane::testing;

namespace {

// Answers every screen that shows another device's name with `name`.
class HostileApi : public LoopbackBackend {
public:
    QString name;

protected:
    Reply answer(const QString &path, const QUrlQuery &) override
    {
        const QJsonObject device{{"id", "r1"}, {"name", name}, {"platform", "android"},
                                 {"deviceId", "other"}, {"lastSeen", "2026-06-01T11:58:00Z"}};
        if (path == QLatin1String("/api/devices"))
            return data(QJsonArray{device});
        if (path == QLatin1String("/api/auth/devices-preview"))
            return data(QJsonObject{{"devices", QJsonArray{device}}});
        if (path == QLatin1String("/api/qr/confirm"))
            return data(QJsonObject{{"deviceName", name},
                                    {"subscription", QJsonObject{{"planName", name}, {"daysLeft", 3}}}});
        return notFound();
    }
};

struct World : ClientWorld<HostileApi> {
    World() : ClientWorld(QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC)) {}
};

} // namespace

class PlainTextTest : public QObject {
    Q_OBJECT

    // Where an image reference in a name points: nothing may connect here.
    QTcpServer m_trap;

private slots:
    void initTestCase()
    {
        watchWarnings("corvane.");
        QVERIFY(m_trap.listen(QHostAddress::LocalHost));
    }

    void namesShowAsSent_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<QUrl>("page");
        QTest::addColumn<QString>("name");

        const QString image = QStringLiteral("<img src=\"http://127.0.0.1:%1/leak.png\">").arg(m_trap.serverPort());
        const QList<QPair<const char *, QString>> names{
            {"bold", QStringLiteral("<b>x</b>")},
            {"image", image},
            {"entity", QStringLiteral("a &amp; b")},
            {"long", QString(500, QLatin1Char('W'))},
        };
        const QList<std::tuple<const char *, QString, QUrl>> screens{
            {"devices", QStringLiteral("/devices"), moduleUrl("features/devices/devices_screen.qml")},
            {"device limit", QStringLiteral("/login"), dataUrl("device_limit_host.qml")},
            {"qr confirm", QStringLiteral("/qr-confirm/tok"), moduleUrl("features/auth/qr_confirm_screen.qml")},
        };
        for (const auto &[screen, location, page] : screens)
            for (const auto &[label, name] : names)
                QTest::addRow("%s, %s", screen, label) << location << page << name;
    }

    void namesShowAsSent()
    {
        QFETCH(QString, location);
        QFETCH(QUrl, page);
        QFETCH(QString, name);
        capturedWarnings().clear();

        ScreenWindow<World> s(location);
        s.world.api.name = name;
        QVERIFY(s.world.api.up());
        s.world.signInWith(World::subscription(QStringLiteral("Pro"), 30, true, QStringLiteral("2026-07-01T00:00:00Z")));
        QVERIFY(s.QmlWindow::show(*s.world.registry, page, QSize(460, 760)));

        // Every text that carries the name.
        const auto carriers = [&s, &name] {
            QList<QQuickItem *> out;
            for (QQuickItem *item : s.visibleItems())
                if (item->inherits("QQuickText") && item->property("text").toString().contains(name))
                    out << item;
            return out;
        };
        QTRY_VERIFY(!carriers().isEmpty());
        s.view->grabWindow(); // laid out and drawn, images requested if any

        // Shown as plain text: as wide as the same characters set as plain text.
        QQmlComponent plain(s.view->engine());
        plain.setData("import QtQuick\nText { textFormat: Text.PlainText }", QUrl());
        for (QQuickItem *item : carriers()) {
            std::unique_ptr<QObject> reference(plain.createWithInitialProperties(
                {{"text", item->property("text")}, {"font", item->property("font")}, {"width", item->width()},
                 {"wrapMode", item->property("wrapMode")}, {"elide", item->property("elide")},
                 {"maximumLineCount", item->property("maximumLineCount")}}));
            QVERIFY(reference);
            QCOMPARE(item->property("lineCount").toInt(), reference->property("lineCount").toInt());
            QVERIFY2(qAbs(item->property("contentWidth").toReal() - reference->property("contentWidth").toReal()) < 0.5,
                     qPrintable(item->property("text").toString().left(80)));
        }

        // Nothing was fetched.
        QTest::qWait(200);
        QVERIFY(!m_trap.hasPendingConnections());
        QVERIFY2(capturedWarnings().isEmpty(), qPrintable(capturedWarnings().join(QLatin1Char('\n'))));
    }
};

CORVANE_UI_TEST_MAIN(PlainTextTest)
#include "test_plain_text.moc"
