#pragma once

// One whole installation for an end-to-end test: the development service with
// its loopback VPN servers, a private tunnel engine, and clients driven through
// their automation port. Each client gets its own preferences, runtime folder
// and keyring collection, so two clients are two devices.

#include "automation_client.h"
#include "dev_http.h"
#include "service_process.h"

#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>

namespace corvane::testing {

// Starts `engine` on a socket in the folder `runtime`, private as the engine wants it.
inline bool startEngineIn(Engine &engine, const QString &runtime)
{
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return engine.start(runtime + QStringLiteral("/engine.sock"));
}

// A client's environment: its files in `home`, the development service at
// `devBase`, the engine at `engineSocket` and a keyring collection of its own.
inline QProcessEnvironment e2eClientEnvironment(const QString &home, const QString &devBase, const QString &engineSocket,
                                                const QString &keyringService)
{
    QProcessEnvironment env = clientEnvironment(home, devBase + QStringLiteral("/api"));
    env.insert(QStringLiteral("CORVANE_WEB_BASE"), devBase);
    // The network check looks up "localhost"; the health check's proof
    // through the tunnel reaches the development service's port.
    env.insert(QStringLiteral("CORVANE_PROBE_HOST"), QStringLiteral("localhost:%1").arg(QUrl(devBase).port()));
    env.insert(QStringLiteral("CORVANE_ENGINE_SOCKET"), engineSocket);
    env.insert(QStringLiteral("CORVANE_KEYRING_SERVICE"), keyringService);
    return env;
}

class E2eWorld {
public:
    bool start(const QStringList &devserverArgs = {})
    {
        if (!m_dir.isValid())
            return false;
        m_socksPort = freePort();
        m_httpPort = freePort();
        QStringList args{QStringLiteral("--socks-port"), QString::number(m_socksPort), QStringLiteral("--http-port"),
                         QString::number(m_httpPort)};
        args << devserverArgs;
        if (!devserver.start(args))
            return false;
        return startEngineIn(engine, m_dir.filePath(QStringLiteral("engine-runtime")));
    }

    // The environment of a client: `name` keeps its files apart from other clients.
    QProcessEnvironment clientEnv(const QString &name)
    {
        return e2eClientEnvironment(m_dir.filePath(QStringLiteral("client-") + name), devserver.base(), engine.socket(),
                                    QStringLiteral("corvane-e2e-%1-%2").arg(QCoreApplication::applicationPid()).arg(name));
    }

    // A JSON request to the development service from a device of its own; the decoded body.
    QJsonObject call(const QByteArray &method, const QString &path, const QJsonObject &body = {},
                     const QString &token = {}, int *status = nullptr)
    {
        const Headers headers = bearer(token) << qMakePair(QByteArray("X-Device-Id"), m_deviceId.toUtf8());
        return devRequest(devserver.base(), method, path, body, status, headers).toObject();
    }

    QString latestCode(const QString &email) { return corvane::testing::latestCode(devserver.base(), email); }

    // A client of its own (`name` keeps its files apart) in a window of
    // `geometry` ("WxH"); CORVANE_E2E_PLATFORM picks another platform (xcb
    // under xvfb-run for pictures as on a desktop).
    bool startClient(AutomationClient &app, const QString &name, const QString &geometry)
    {
        QProcessEnvironment env = clientEnv(name);
        const QString platform = qEnvironmentVariable("CORVANE_E2E_PLATFORM");
        if (!platform.isEmpty())
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        return app.start({QStringLiteral("-qwindowgeometry"), geometry}, env);
    }

    // The e-mail sign-in: the address, then the code from the outbox (the
    // sixth digit submits by itself).
    bool signIn(AutomationClient &app, const QString &email)
    {
        if (!app.waitLocation(QStringLiteral("/login"), 20000) || !app.waitText(QStringLiteral("Получить код")))
            return false;
        if (!app.type(QStringLiteral("emailField"), email) || !app.click(QStringLiteral("Получить код")))
            return false;
        if (!app.waitText(QStringLiteral("Код отправлен на ") + email, 15000))
            return false;
        const QString code = latestCode(email);
        return code.size() == 6 && app.type(QStringLiteral("codeField"), code)
            && app.waitLocation(QStringLiteral("/"), 20000);
    }

    int socksPort() const { return m_socksPort; }
    int httpPort() const { return m_httpPort; }
    QString path(const QString &name) const { return m_dir.filePath(name); }

    DevServer devserver;
    Engine engine;

private:
    QTemporaryDir m_dir;
    QString m_deviceId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    int m_socksPort = 0;
    int m_httpPort = 0;
};

} // namespace corvane::testing
