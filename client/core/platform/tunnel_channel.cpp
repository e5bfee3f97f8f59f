#include "tunnel_channel.h"

#include "async.h"
#include "failure.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QProcess>

Q_LOGGING_CATEGORY(lcChannel, "corvane.channel")

namespace corvane {

namespace {
constexpr qint64 kMaxLine = 1 << 20;
const QString kUnavailable = QStringLiteral("ENGINE_UNAVAILABLE");
} // namespace

struct EngineChannel::Pending {
    AsyncLatch latch;
    bool done = false;
    QJsonValue result;
    QString errorCode;
    QString errorMessage;
};

EngineChannel::EngineChannel(QString socketPath, QString engineProgram, QObject *parent)
    : TunnelChannel(parent), m_socketPath(std::move(socketPath)), m_engineProgram(std::move(engineProgram))
{
}

EngineChannel::~EngineChannel()
{
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

bool EngineChannel::isConnected() const
{
    return m_socket && m_socket->state() == QLocalSocket::ConnectedState;
}

QCoro::Task<QJsonValue> EngineChannel::invoke(QString method, QJsonValue args)
{
    QPointer<EngineChannel> self(this);
    if (!co_await ensureConnected()) {
        throw PlatformFailure(kUnavailable, QStringLiteral("the tunnel engine is not running"));
    }
    if (!self)
        throw PlatformFailure(kUnavailable, QStringLiteral("channel closed"));
    co_return co_await call(std::move(method), std::move(args));
}

QCoro::Task<bool> EngineChannel::ensureConnected()
{
    QPointer<EngineChannel> self(this);
    while (m_connecting) {
        co_await qCoro(this, &EngineChannel::connectionAttemptFinished);
        if (!self)
            co_return false;
    }
    if (isConnected())
        co_return true;

    m_connecting = true;
    bool ok = co_await tryConnect();
    if (!self)
        co_return false;
    if (!ok && m_autoStart && !m_startTried) {
        m_startTried = true;
        if (startEngine()) {
            const auto deadline = std::chrono::steady_clock::now() + m_startWait;
            while (!ok && std::chrono::steady_clock::now() < deadline) {
                co_await delay(std::chrono::milliseconds(100));
                if (!self)
                    co_return false;
                ok = co_await tryConnect();
                if (!self)
                    co_return false;
            }
        }
    }
    if (ok) {
        m_startTried = false;
        // Version handshake; an engine that does not know it still serves calls.
        try {
            QJsonObject hello{{QStringLiteral("protocol"), kProtocolVersion},
                              {QStringLiteral("client"), QStringLiteral("corvane")}};
            m_connecting = false;
            emit connectionAttemptFinished();
            const QJsonValue r = co_await call(QStringLiteral("hello"), hello);
            const int version = r.toObject().value(QStringLiteral("protocol")).toInt(-1);
            if (version != kProtocolVersion)
                qCWarning(lcChannel) << "engine speaks protocol" << version << "expected" << kProtocolVersion;
        } catch (const PlatformFailure &f) {
            qCWarning(lcChannel) << "engine handshake failed:" << f.code();
        }
        co_return self && isConnected();
    }
    m_connecting = false;
    emit connectionAttemptFinished();
    co_return false;
}

QCoro::Task<bool> EngineChannel::tryConnect()
{
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    auto *socket = new QLocalSocket(this);
    m_socket = socket;
    connect(socket, &QLocalSocket::readyRead, this, &EngineChannel::onReadyRead);
    connect(socket, &QLocalSocket::disconnected, this, &EngineChannel::onDisconnected);

    auto latch = std::make_shared<AsyncLatch>();
    auto conn1 = connect(socket, &QLocalSocket::connected, latch.get(), &AsyncLatch::fired);
    auto conn2 = connect(socket, &QLocalSocket::errorOccurred, latch.get(), &AsyncLatch::fired);
    QPointer<QLocalSocket> guard(socket);
    socket->connectToServer(m_socketPath);
    if (guard && socket->state() == QLocalSocket::ConnectingState)
        co_await qCoro(latch.get(), &AsyncLatch::fired);
    disconnect(conn1);
    disconnect(conn2);
    co_return guard && guard->state() == QLocalSocket::ConnectedState;
}

bool EngineChannel::startEngine()
{
    QString program = m_engineProgram;
    if (program.isEmpty())
        program = QCoreApplication::applicationDirPath() + QStringLiteral("/corvane-engine");
    if (!QFileInfo(program).isExecutable()) {
        qCWarning(lcChannel) << "tunnel engine not found at" << program;
        return false;
    }
    const bool ok = QProcess::startDetached(program, {QStringLiteral("--socket"), m_socketPath});
    qCInfo(lcChannel) << "started tunnel engine:" << ok;
    return ok;
}

QCoro::Task<QJsonValue> EngineChannel::call(QString method, QJsonValue args)
{
    if (!isConnected())
        throw PlatformFailure(kUnavailable, QStringLiteral("the tunnel engine is not running"));
    const qint64 id = m_nextId++;
    auto pending = std::make_shared<Pending>();
    m_pending.insert(id, pending);

    QJsonObject request{{QStringLiteral("id"), id}, {QStringLiteral("method"), method},
                        {QStringLiteral("args"), args.isUndefined() ? QJsonValue() : args}};
    m_socket->write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    m_socket->flush();

    QPointer<EngineChannel> self(this);
    if (!pending->done) {
        QTimer timer;
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, &pending->latch, &AsyncLatch::fired);
        timer.start(m_callTimeout);
        co_await qCoro(&pending->latch, &AsyncLatch::fired);
    }
    if (self)
        m_pending.remove(id);
    if (!pending->done)
        throw PlatformFailure(QStringLiteral("TIMEOUT"), QStringLiteral("the tunnel engine did not answer \"%1\"").arg(method));
    if (!pending->errorCode.isNull())
        throw PlatformFailure(pending->errorCode, pending->errorMessage);
    co_return pending->result;
}

void EngineChannel::onReadyRead()
{
    QPointer<EngineChannel> self(this);
    while (self && m_socket && m_socket->canReadLine()) {
        const QByteArray line = m_socket->readLine(kMaxLine + 1);
        if (!line.endsWith('\n')) {
            qCWarning(lcChannel) << "engine sent an oversized line; dropping the connection";
            m_socket->abort();
            return;
        }
        handleLine(line.trimmed());
    }
    if (self && m_socket && m_socket->bytesAvailable() > kMaxLine) {
        qCWarning(lcChannel) << "engine sent an oversized line; dropping the connection";
        m_socket->abort();
    }
}

void EngineChannel::handleLine(const QByteArray &line)
{
    if (line.isEmpty())
        return;
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        qCWarning(lcChannel) << "ignoring a malformed line from the engine";
        return;
    }
    const QJsonObject o = doc.object();
    const QJsonValue id = o.value(QStringLiteral("id"));
    if (id.isDouble()) {
        auto it = m_pending.find(static_cast<qint64>(id.toDouble()));
        if (it == m_pending.end())
            return;
        auto pending = it.value();
        if (pending->done)
            return;
        const QJsonValue error = o.value(QStringLiteral("error"));
        if (error.isObject()) {
            const QJsonObject e = error.toObject();
            pending->errorCode = e.value(QStringLiteral("code")).toString(QStringLiteral("ERROR"));
            pending->errorMessage = e.value(QStringLiteral("message")).toString();
        } else {
            pending->result = o.value(QStringLiteral("result"));
            if (pending->result.isUndefined())
                pending->result = QJsonValue();
        }
        pending->done = true;
        emit pending->latch.fired();
        return;
    }
    const QJsonValue method = o.value(QStringLiteral("method"));
    if (method.isString()) {
        QJsonValue args = o.value(QStringLiteral("args"));
        if (args.isUndefined())
            args = QJsonValue();
        deliver(method.toString(), args);
    }
}

void EngineChannel::onDisconnected()
{
    failAll(QStringLiteral("ENGINE_DISCONNECTED"), QStringLiteral("the tunnel engine closed the connection"));
}

void EngineChannel::failAll(const QString &code, const QString &message)
{
    const auto pending = m_pending;
    m_pending.clear();
    for (const auto &p : pending) {
        if (p->done)
            continue;
        p->errorCode = code;
        p->errorMessage = message;
        p->done = true;
        emit p->latch.fired();
    }
}

} // namespace corvane
