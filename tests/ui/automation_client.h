/*
 * Starts the client as a child process and talks to it over a loopback TCP socket, one JSON object
 * per line in each direction. The port comes from the line the client prints when ready, so
 * start() has to succeed before a command is sent. Every command goes through send(), which blocks
 * until its reply or a timeout; the other calls only build a command and pick a field from the
 * reply. A separate function builds the environment that keeps one client's folders apart from
 * another's.
 */
#pragma once

// Drives a running client through its automation port.

#include "service_process.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

namespace corvane::testing {

class AutomationClient {
public:
    // Starts build/bin/corvane with --automation 0 and connects to it.
    bool start(const QStringList &extraArgs = {}, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
    {
        QStringList args{QStringLiteral("--automation"), QStringLiteral("0")};
        args << extraArgs;
        const QString port = m_process.start(QStringLiteral("corvane"), args,
                                             QStringLiteral("^corvane: automation on 127\\.0\\.0\\.1:(\\d+)"), 20000, env);
        if (port.isEmpty())
            return false;
        m_port = port.toUShort();
        // Taken from the environment the child was given, so both sides hold the same token;
        // reconnect() needs it again later.
        m_token = env.value(QStringLiteral("CORVANE_AUTOMATION_TOKEN"));
        return reconnect();
    }

    // A fresh connection; it greets with the client's token when one is set.
    bool reconnect()
    {
        // Aborting also drops unread input, so no reply from the old connection is taken for an
        // answer on the new one.
        m_socket.abort();
        m_socket.connectToHost(QHostAddress::LocalHost, m_port);
        if (!m_socket.waitForConnected(5000))
            return false;
        return m_token.isEmpty() || send({{"cmd", "hello"}, {"token", m_token}}).value("ok").toBool();
    }
    // A connection that says nothing yet.
    bool connectBare()
    {
        m_socket.abort();
        m_socket.connectToHost(QHostAddress::LocalHost, m_port);
        return m_socket.waitForConnected(5000);
    }
    // Whether the client has closed the connection (waits up to `ms`).
    bool closedByPeer(int ms = 5000)
    {
        QElapsedTimer t;
        t.start();
        while (m_socket.state() == QAbstractSocket::ConnectedState && t.elapsed() < ms)
            m_socket.waitForDisconnected(100);
        return m_socket.state() != QAbstractSocket::ConnectedState;
    }

    QJsonObject send(const QJsonObject &command, int timeoutMs = 20000)
    {
        // Compact JSON holds no raw line break, since those inside strings are escaped, so the
        // newline marks the end of the command.
        m_socket.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
        m_socket.flush();
        QElapsedTimer t;
        t.start();
        while (!m_socket.canReadLine() && t.elapsed() < timeoutMs)
            m_socket.waitForReadyRead(100);
        // Shaped like a refusal, so callers that read "ok" get false without a case for timeouts.
        if (!m_socket.canReadLine())
            return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("no reply")}};
        return QJsonDocument::fromJson(m_socket.readLine()).object();
    }

    // A failed command has no "value" here, which converts to an empty string, array or object:
    // callers can't tell failure from an empty result.
    QJsonValue value(const QJsonObject &command) { return send(command).value(QStringLiteral("value")); }
    QString location() { return value({{QStringLiteral("cmd"), QStringLiteral("location")}}).toString(); }
    QStringList texts()
    {
        QStringList out;
        for (const QJsonValue &v : value({{QStringLiteral("cmd"), QStringLiteral("texts")}}).toArray())
            out << v.toString();
        return out;
    }
    bool waitText(const QString &text, int timeoutMs = 10000)
    {
        // The socket waits 5 seconds longer than the client (15000 ms for the default 10000),
        // leaving time for the client's own answer when the wait runs out.
        return send({{QStringLiteral("cmd"), QStringLiteral("wait")}, {QStringLiteral("text"), text},
                     {QStringLiteral("timeout"), timeoutMs}},
                    timeoutMs + 5000)
            .value(QStringLiteral("ok"))
            .toBool();
    }
    bool waitLocation(const QString &location, int timeoutMs = 10000)
    {
        return send({{QStringLiteral("cmd"), QStringLiteral("wait")}, {QStringLiteral("location"), location},
                     {QStringLiteral("timeout"), timeoutMs}},
                    timeoutMs + 5000)
            .value(QStringLiteral("ok"))
            .toBool();
    }
    bool click(const QString &text) { return send({{"cmd", "click"}, {"text", text}}).value("ok").toBool(); }
    bool clickName(const QString &name) { return send({{"cmd", "click"}, {"name", name}}).value("ok").toBool(); }
    bool type(const QString &name, const QString &text)
    {
        return send({{"cmd", "type"}, {"name", name}, {"text", text}}).value("ok").toBool();
    }
    bool key(const QString &key) { return send({{"cmd", "key"}, {"key", key}}).value("ok").toBool(); }
    bool screenshot(const QString &path) { return send({{"cmd", "screenshot"}, {"path", path}}).value("ok").toBool(); }
    QJsonObject state() { return value({{"cmd", "state"}}).toObject(); }

    void stop()
    {
        m_socket.abort();
        m_process.stop();
    }
    ServiceProcess &process() { return m_process; }

private:
    // Declared before the socket and so destroyed after it: the connection closes before the
    // process is ended, as in stop().
    ServiceProcess m_process;
    QTcpSocket m_socket;
    quint16 m_port = 0;
    QString m_token;
};

// A private home for one client: its own preferences, runtime folder and engine socket.
inline QProcessEnvironment clientEnvironment(const QString &home, const QString &apiBase = QString())
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/state"));
    QDir().mkpath(home + QStringLiteral("/runtime"));
    // The runtime folder is for its owner alone (mode 0700), as the XDG rules demand.
    QFile::setPermissions(home + QStringLiteral("/runtime"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Without an address, a value inherited from the test's own environment stays in force.
    if (!apiBase.isEmpty())
        env.insert(QStringLiteral("CORVANE_API_BASE"), apiBase);
    return env;
}

} // namespace corvane::testing
