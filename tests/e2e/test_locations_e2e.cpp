// The locations screen end to end: the real client signed in through its
// sign-in screen, the development service with its loopback VPN servers, and
// a private engine. Latencies appear, a chosen server is the one the engine's
// configuration uses, the automatic entry returns to automatic mode, and the
// offline view reloads by itself once the service is back on its port.

#include <QTimer>

#include "e2e_fixture.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

using namespace corvane::testing;

namespace {

const QString kEmail = QStringLiteral("demo@corvane.example");

bool isLatency(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("^\\d+ ms$"));
    return re.match(text).hasMatch();
}

} // namespace

class TestLocationsE2e : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    ServiceProcess m_devserver;
    QString m_base; // http://127.0.0.1:PORT
    QStringList m_devserverArgs;
    Engine m_engine;
    AutomationClient m_app;
    QString m_token;
    QString m_shots;

    bool startDevserver(const QString &port)
    {
        QStringList args{QStringLiteral("--port"), port};
        args << m_devserverArgs;
        m_base = m_devserver.start(QStringLiteral("corvane-devserver"), args,
                                   QStringLiteral("^corvane-devserver: listening on (http://127\\.0\\.0\\.1:\\d+)"));
        return !m_base.isEmpty();
    }

    QJsonObject call(const QByteArray &method, const QString &path, const QJsonObject &body = {})
    {
        return devRequest(m_base, method, path, body, nullptr, bearer(m_token)).toObject();
    }

    // Server id by the port of its loopback listener.
    QHash<int, QString> serverPorts()
    {
        QHash<int, QString> out;
        for (const QJsonValue &v : call("GET", QStringLiteral("/api/servers")).value("data").toArray())
            out.insert(v.toObject().value("port").toInt(), v.toObject().value("id").toString());
        return out;
    }

    // The server the engine's current core configuration tunnels through.
    QString engineServer()
    {
        const QString socket = m_engine.socket();
        QFile file(QFileInfo(socket).absoluteDir().filePath(QFileInfo(socket).completeBaseName() +
                                                              QStringLiteral(".core.json")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
        for (const QJsonValue &o : config.value("outbounds").toArray()) {
            if (o.toObject().value("tag").toString() != QLatin1String("proxy"))
                continue;
            const int port = o.toObject()["settings"].toObject()["vnext"].toArray().first().toObject()["port"].toInt();
            return serverPorts().value(port, QStringLiteral("port %1").arg(port));
        }
        return {};
    }

    QString waitEngineServer(const QString &expected, int timeoutMs = 20000)
    {
        QElapsedTimer t;
        t.start();
        QString seen;
        while (t.elapsed() < timeoutMs) {
            seen = engineServer();
            if (seen == expected && m_app.state().value("vpn").toObject().value("status").toString() != "connecting")
                return seen;
            QTest::qWait(200);
        }
        return seen;
    }

    void go(const QString &location)
    {
        m_app.send({{"cmd", "go"}, {"location", location}});
        QVERIFY(m_app.waitLocation(location));
    }

    void shot(const QString &name)
    {
        const QString path = QDir(m_shots).filePath(QStringLiteral("e2e-") + name);
        QVERIFY(m_app.screenshot(path));
        qInfo().noquote() << "screenshot:" << path;
    }

    QStringList latencies()
    {
        QStringList out;
        for (const QString &t : m_app.texts())
            if (isLatency(t))
                out << t;
        return out;
    }

private slots:
    void initTestCase()
    {
        if (!haveProgram(QStringLiteral("v2ray")))
            QSKIP("v2ray is not installed: the seeded servers have no listeners to measure");
        QVERIFY(m_dir.isValid());
        m_shots = qEnvironmentVariable("CORVANE_SCREENSHOT_DIR", m_dir.path());
        QDir().mkpath(m_shots);
        // Kept on disk, so that the service comes back with the same sessions.
        m_devserverArgs = QStringList{QStringLiteral("--data"), m_dir.filePath(QStringLiteral("devserver")),
                                      QStringLiteral("--socks-port"), QString::number(freePort()),
                                      QStringLiteral("--http-port"), QString::number(freePort())};
        QDir().mkpath(m_dir.filePath(QStringLiteral("devserver")));
        QVERIFY(startDevserver(QStringLiteral("0")));

        QVERIFY(startEngineIn(m_engine, m_dir.filePath(QStringLiteral("engine-runtime"))));

        const QProcessEnvironment env =
            e2eClientEnvironment(m_dir.filePath(QStringLiteral("client")), m_base, m_engine.socket(),
                                 QStringLiteral("corvane-e2e-locations-%1").arg(QCoreApplication::applicationPid()));
        // Tall enough for every seeded location, the reserve one included.
        QVERIFY(m_app.start({QStringLiteral("-qwindowgeometry"), QStringLiteral("460x1040")}, env));

        // The real sign-in: the address, the code from the outbox; the sixth
        // digit submits by itself.
        QVERIFY(m_app.waitLocation(QStringLiteral("/login"), 20000));
        QVERIFY(m_app.waitText(QStringLiteral("Получить код")));
        QVERIFY(m_app.type(QStringLiteral("emailField"), kEmail));
        QVERIFY(m_app.click(QStringLiteral("Получить код")));
        QVERIFY(m_app.waitText(QStringLiteral("Код отправлен на ") + kEmail, 15000));
        const QString code = latestCode(m_base, kEmail);
        QCOMPARE(code.size(), 6);
        QVERIFY(m_app.type(QStringLiteral("codeField"), code));
        QVERIFY(m_app.waitLocation(QStringLiteral("/"), 20000));

        m_token = call("POST", QStringLiteral("/dev/session"), {{"email", kEmail}}).value("token").toString();
        if (m_token.isEmpty())
            m_token = call("POST", QStringLiteral("/dev/session"), {{"email", kEmail}})
                          .value("data").toObject().value("token").toString();
        QVERIFY(!m_token.isEmpty());
    }

    void latenciesAppearWithinAPass()
    {
        go(QStringLiteral("/locations"));
        QVERIFY(m_app.waitText(QStringLiteral("Автовыбор")));
        QVERIFY(m_app.waitText(QStringLiteral("Лучший сервер по пингу")));
        // One pass: eleven servers in slices of three, a quarter second apart.
        QTRY_COMPARE_WITH_TIMEOUT(latencies().size(), 10, 6000); // every VLESS location
        const QStringList texts = m_app.texts();
        QVERIFY2(texts.contains(QStringLiteral("Локации")), qPrintable(texts.join(" | ")));
        QVERIFY(m_app.waitText(QStringLiteral("Резервные")));
        // The hysteria2 reserve server is never measured: it reads online.
        QVERIFY(m_app.waitText(QStringLiteral("онлайн")));
        qInfo().noquote() << "visible:" << m_app.texts().join(QStringLiteral(" | "));
        shot(QStringLiteral("locations-list.png"));
    }

    void expandingAGroupShowsItsServers()
    {
        QVERIFY(m_app.clickName(QStringLiteral("expand_DE_vless_")));
        // A single-server group: its row carries no number.
        QTRY_VERIFY(m_app.texts().count(QStringLiteral("Германия")) == 2);
        QVERIFY(!m_app.texts().contains(QStringLiteral("Германия #1")));
        shot(QStringLiteral("locations-expanded.png"));
        QVERIFY(m_app.clickName(QStringLiteral("expand_DE_vless_")));
        QTRY_COMPARE(m_app.texts().count(QStringLiteral("Германия")), 1);
    }

    void pickingAServerConnectsToIt()
    {
        QVERIFY(m_app.click(QStringLiteral("Польша")));
        QVERIFY(m_app.waitLocation(QStringLiteral("/")));
        QCOMPARE(waitEngineServer(QStringLiteral("pl-waw-1")), QStringLiteral("pl-waw-1"));
        const QJsonObject state = m_app.state();
        QCOMPARE(state.value("autoMode").toBool(), false);
        const QJsonValue server = state.value("vpn").toObject().value("server");
        if (!server.isNull())
            QCOMPARE(server.toString(), QStringLiteral("pl-waw-1"));

        // The list marks it; the tunnel is up, so the others read online.
        go(QStringLiteral("/locations"));
        QVERIFY(m_app.waitText(QStringLiteral("Польша")));
        QTRY_VERIFY(latencies().isEmpty());
    }

    void automaticEntryReturnsToAutomaticMode()
    {
        go(QStringLiteral("/locations"));
        QVERIFY(m_app.click(QStringLiteral("Автовыбор")));
        QVERIFY(m_app.waitLocation(QStringLiteral("/")));
        QTRY_COMPARE(m_app.state().value("autoMode").toBool(), true);
        // The fastest server outside "RU". On loopback every server answers
        // within a millisecond or two, so the one pinned before may well be
        // the fastest too: only the group is certain.
        QString chosen;
        QTRY_VERIFY_WITH_TIMEOUT(!(chosen = engineServer()).isEmpty(), 20000);
        QVERIFY2(!chosen.startsWith(QLatin1String("ru-")), qPrintable(chosen));
    }

    void offlineViewReloadsWhenTheServiceReturns()
    {
        go(QStringLiteral("/locations"));
        QVERIFY(m_app.waitText(QStringLiteral("Автовыбор")));
        const QString port = QUrl(m_base).port() > 0 ? QString::number(QUrl(m_base).port()) : QString();
        m_devserver.stop();

        // "Автовыбор" is on the home card too: the tab may still be coming in.
        // A click that finds nothing visible does nothing, so trying again is safe.
        QTRY_VERIFY_WITH_TIMEOUT(m_app.clickName(QStringLiteral("refreshButton")), 10000);
        QVERIFY(m_app.waitText(QStringLiteral("Нет подключения к сети"), 15000));
        QVERIFY(m_app.waitText(QStringLiteral("Повторить")));
        QVERIFY(m_app.texts().contains(QStringLiteral("Список серверов загрузится\nавтоматически при появлении сети")));
        shot(QStringLiteral("locations-offline.png"));
        // "Повторить" while still offline keeps the offline view.
        QVERIFY(m_app.click(QStringLiteral("Повторить")));
        QVERIFY(m_app.waitText(QStringLiteral("Нет подключения к сети"), 15000));

        QVERIFY(startDevserver(port));
        QElapsedTimer reload;
        reload.start();
        QVERIFY(m_app.waitText(QStringLiteral("Автовыбор"), 10000));
        qInfo() << "the list came back" << reload.elapsed() << "ms after the service";
        QVERIFY(!m_app.texts().contains(QStringLiteral("Нет подключения к сети")));
        QTRY_VERIFY_WITH_TIMEOUT(latencies().size() + m_app.texts().count(QStringLiteral("онлайн")) >= 5, 10000);
    }

    void cleanupTestCase()
    {
        // The screen's QML said nothing on the way.
        if (QProcess *client = m_app.process().process()) {
            const QString errors = QString::fromUtf8(client->readAllStandardError());
            for (const QString &line : errors.split(QLatin1Char('\n')))
                QVERIFY2(!line.contains(QLatin1String("features/locations/")), qPrintable(line));
        }
        m_app.stop();
        m_engine.stop();
        m_devserver.stop();
    }
};

QTEST_GUILESS_MAIN(TestLocationsE2e)
#include "test_locations_e2e.moc"
