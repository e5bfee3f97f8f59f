/*
 * Carries calls to the tunnel engine over a local socket and brings back its answers. invoke first
 * gets a connection from ensureConnected, which tries the system socket, then the per-user one,
 * and may start an engine. call then writes one JSON line and suspends on a Pending entry, which
 * handleLine settles by id, failAll settles on disconnect, or a timer abandons. m_connecting keeps
 * connection attempts apart, and m_refusal holds the reason the latest socket was turned down. The
 * channel can be destroyed while a coroutine is suspended, so members are touched after a wait
 * only once a QPointer or the socket guard proves it alive.
 */
#include "tunnel_channel.h"
#include "json_number.h"

#include "async.h"
#include "failure.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QProcess>

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcChannel, "corvane.channel")

namespace corvane {

namespace {
// 1 << 20 is 1,048,576 bytes. onReadyRead drops the connection when a line exceeds it, which
// bounds how much an unfinished line can buffer.
constexpr qint64 kMaxLine = 1 << 20;
const QString kUnavailable = QStringLiteral("ENGINE_UNAVAILABLE");
const QString kNotRunning = QStringLiteral("the tunnel engine is not running");
} // namespace

QString engineSocketRefusal(const QString &socketPath)
{
    if (socketPath.isEmpty())
        return QStringLiteral("no private runtime folder for the engine's socket (XDG_RUNTIME_DIR is not set)");
    const QString folder = QFileInfo(socketPath).absolutePath();
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of the folder fails the S_ISDIR
    // test below. A missing folder returns empty here; the connect then fails in the ordinary way
    // and an engine may still be started.
    if (::lstat(QFile::encodeName(folder).constData(), &st) != 0)
        return errno == ENOENT ? QString() : QStringLiteral("cannot inspect %1").arg(folder);
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("%1 is not a folder").arg(folder);
    const uid_t me = ::getuid();
    // cleanPath removes doubled and trailing slashes, so a differently spelled path to the system
    // folder still gets the root rule rather than the private-folder rule.
    const bool systemFolder = QDir::cleanPath(folder) == QLatin1String(kSystemEngineFolder);
    // The two masks differ: 022 tests only write access for group and others, so root's folder may
    // be 0755 but not 0775, while 077 tests every group and other bit, so a user's folder with
    // 0755 is refused (0755 & 077 is 055) and 0700 passes.
    if (systemFolder) {
        // The system engine's folder: root's, and nobody else may write there.
        if (st.st_uid != 0 || (st.st_mode & 022) != 0)
            return QStringLiteral("%1 is not root's own folder").arg(folder);
    } else if (st.st_uid != me || (st.st_mode & 077) != 0) {
        return QStringLiteral("%1 is not a private folder of this user (owner %2, mode %3)")
            .arg(folder).arg(st.st_uid).arg(QString::number(st.st_mode & 0777, 8));
    }
    struct stat sock {};
    // A failing lstat is no refusal: the socket may not exist until an engine binds it.
    if (::lstat(QFile::encodeName(socketPath).constData(), &sock) == 0) {
        if (!S_ISSOCK(sock.st_mode))
            return QStringLiteral("%1 is not a socket").arg(socketPath);
        if (sock.st_uid != me && sock.st_uid != 0)
            return QStringLiteral("%1 belongs to another user").arg(socketPath);
    }
    return QString();
}

// The path check looks at files before connecting; this one asks the kernel about the connection
// already open, so it still holds if the path was replaced in between. tryConnect needs both to
// pass.
QString enginePeerRefusal(qintptr descriptor)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (descriptor < 0 || ::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return QStringLiteral("cannot tell who serves the engine's socket");
    if (cred.uid != ::getuid() && cred.uid != 0)
        return QStringLiteral("the engine's socket is served by another user (uid %1)").arg(cred.uid);
    return QString();
}

// One waiting call, shared by m_pending and the coroutine in call, so it outlives removal from the
// hash. Whoever settles it fills in the result or error, sets done, then fires the latch. A latch
// that fires with done still false means the timer ran out, and a null errorCode means success.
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
    // Signals are cut before abort, or onDisconnected would run on an object that is being
    // destroyed.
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
        // A refusal gives the caller its exact reason; otherwise the engine simply could not be
        // reached.
        if (self && !m_refusal.isEmpty())
            throw PlatformFailure(kUnavailable, m_refusal);
        throw PlatformFailure(kUnavailable, kNotRunning);
    }
    if (!self)
        throw PlatformFailure(kUnavailable, QStringLiteral("channel closed"));
    co_return co_await call(std::move(method), std::move(args));
}

// Runs one connection attempt at a time and returns true once the engine is connected and its
// hello is over. With mayStart false it only looks for an engine that is already there, which is
// what reattach needs.
QCoro::Task<bool> EngineChannel::ensureConnected(bool mayStart)
{
    QPointer<EngineChannel> self(this);
    // A loop, not a single wait: when an attempt ends, another waiter may wake first and begin its
    // own.
    while (m_connecting) {
        co_await qCoro(this, &EngineChannel::connectionAttemptFinished);
        if (!self)
            co_return false;
    }
    if (isConnected())
        co_return true;

    // Set before the first suspension below, so that callers arriving meanwhile wait instead of
    // replacing the socket under this attempt.
    m_connecting = true;
    bool ok = !m_systemSocketPath.isEmpty() && !m_systemDenied && co_await tryConnect(m_systemSocketPath);
    if (!self)
        co_return false;
    m_onSystem = ok;
    // This second try overwrites m_refusal, so the start condition below judges the per-user
    // socket and not the system one.
    if (!ok)
        ok = co_await tryConnect();
    if (!self)
        co_return false;
    // An untrusted socket is not worked around by starting another engine.
    if (!ok && mayStart && m_autoStart && m_refusal.isEmpty() && mayStartNow()) {
        // Started again only after a growing pause, and only when a call
        // needs the engine: never from a loop of its own.
        m_nextStart = std::chrono::steady_clock::now() + m_startPause;
        // With the defaults the pauses run 1, 2, 4, 8, 16 and then 30 seconds, as 32 is cut to the
        // ceiling. The pause in force was already used for m_nextStart, so the doubled one applies
        // to the following start.
        m_startPause = std::min(m_startPause * 2, m_maxStartPause);
        if (startEngine()) {
            // A started process is not yet listening, so the socket is tried every 50 ms until the
            // deadline. A refusal ends the loop early, since waiting would not change who owns the
            // socket.
            const auto deadline = std::chrono::steady_clock::now() + m_startWait;
            while (!ok && m_refusal.isEmpty() && std::chrono::steady_clock::now() < deadline) {
                co_await delay(std::chrono::milliseconds(50));
                if (!self)
                    co_return false;
                ok = co_await tryConnect();
                if (!self)
                    co_return false;
            }
        }
    }
    if (ok) {
        // Any successful connection resets the back-off, so a later loss may start an engine at
        // once.
        m_startPause = m_firstStartPause;
        m_nextStart = {};
        // Version handshake; an engine that does not know it still serves calls.
        try {
            QJsonObject hello{{QStringLiteral("protocol"), kProtocolVersion},
                              {QStringLiteral("client"), QStringLiteral("corvane")}};
            // Waiters are released before the hello, flag first because they test it again on
            // waking. The flag must also be clear for the nested ensureConnected below, which
            // would otherwise wait for a signal that this suspended attempt has yet to send.
            m_connecting = false;
            emit connectionAttemptFinished();
            const QJsonValue r = co_await call(QStringLiteral("hello"), hello);
            // A missing or non-numeric protocol becomes -1, which differs from kProtocolVersion
            // and is logged, but the connection stays in use.
            const int version = r.toObject().value(QStringLiteral("protocol")).toInt(-1);
            // A system engine this user may not drive (not in its group, not
            // at the active session): the user's own engine carries the
            // tunnel instead, as a proxy.
            if (self && m_onSystem && r.toObject().value(QStringLiteral("canControl")) == QJsonValue(false)) {
                qCInfo(lcChannel) << "the system engine does not let this user control the tunnel; "
                                     "using the per-user engine";
                // Set before the nested call so that it skips the system socket and cannot come
                // back here. Nothing clears it, so the channel keeps to the per-user engine from
                // now on.
                m_systemDenied = true;
                if (m_socket) {
                    // Disconnecting the signals first keeps this deliberate drop from reaching
                    // onDisconnected.
                    m_socket->disconnect(this);
                    m_socket->abort();
                    m_socket->deleteLater();
                    m_socket = nullptr;
                }
                co_return co_await ensureConnected(mayStart);
            }
            if (self)
                setEngineCaps(EngineCaps::fromHello(r.toObject()));
            if (version != kProtocolVersion)
                qCWarning(lcChannel) << "engine speaks protocol" << version << "expected" << kProtocolVersion;
        } catch (const PlatformFailure &f) {
            qCWarning(lcChannel) << "engine handshake failed:" << f.code();
        }
        // A failed hello alone is tolerated; what counts is whether the socket is still connected.
        if (!self || !isConnected())
            co_return false;
        // onDisconnected reports a loss only when this is set, so an engine that dies during its
        // hello counts as a failed attempt and emits no engineLost.
        m_handshaken = true;
        if (m_lost) {
            m_lost = false;
            watchForEngine(false);
            qCInfo(lcChannel) << "the tunnel engine answers again";
            emit engineAttached();
        }
        co_return true;
    }
    m_connecting = false;
    emit connectionAttemptFinished();
    co_return false;
}

// The default time point means no start has been made since the last success, so no pause applies.
bool EngineChannel::mayStartNow() const
{
    return m_nextStart == std::chrono::steady_clock::time_point{} || std::chrono::steady_clock::now() >= m_nextStart;
}

// Replaces the current socket with a new one to path, or to m_socketPath when path is empty. The
// file checks run before connecting and the peer check after; either one leaves its reason in
// m_refusal.
QCoro::Task<bool> EngineChannel::tryConnect(QString path)
{
    if (m_socket) {
        // Late signals from the old socket must not be taken for events of the new one.
        m_socket->disconnect(this);
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    m_handshaken = false;
    if (path.isEmpty())
        path = m_socketPath;
    m_refusal = engineSocketRefusal(path);
    if (!m_refusal.isEmpty()) {
        qCWarning(lcChannel).noquote() << "not using the engine's socket:" << m_refusal;
        co_return false;
    }
    auto *socket = new QLocalSocket(this);
    m_socket = socket;
    connect(socket, &QLocalSocket::readyRead, this, &EngineChannel::onReadyRead);
    connect(socket, &QLocalSocket::disconnected, this, &EngineChannel::onDisconnected);

    auto latch = std::make_shared<AsyncLatch>();
    // Success and failure fire the same latch; the socket state checked after the wait tells them
    // apart.
    auto conn1 = connect(socket, &QLocalSocket::connected, latch.get(), &AsyncLatch::fire);
    auto conn2 = connect(socket, &QLocalSocket::errorOccurred, latch.get(), &AsyncLatch::fire);
    QPointer<QLocalSocket> guard(socket);
    socket->connectToServer(path);
    // A local connect can finish or fail inside connectToServer, and then there is nothing to wait
    // for.
    if (guard && socket->state() == QLocalSocket::ConnectingState)
        co_await latch->wait();
    disconnect(conn1);
    disconnect(conn2);
    // The socket is a child of the channel, so a live guard also proves that the channel is alive
    // and m_refusal may be written.
    if (!guard || guard->state() != QLocalSocket::ConnectedState)
        co_return false;
    // Whoever serves the socket gets configurations with credentials: only
    // an engine of this user or the system's may.
    m_refusal = enginePeerRefusal(guard->socketDescriptor());
    if (!m_refusal.isEmpty()) {
        qCWarning(lcChannel).noquote() << "not using the engine's socket:" << m_refusal;
        guard->disconnect(this);
        guard->abort();
        co_return false;
    }
    co_return true;
}

// True means only that the process was launched. It runs detached, so it survives this program,
// and it is told to listen on the per-user path, never the system one.
bool EngineChannel::startEngine()
{
    QString program = m_engineProgram;
    if (program.isEmpty())
        program = QCoreApplication::applicationDirPath() + QStringLiteral("/corvane-engine");
    if (!QFileInfo(program).isExecutable()) {
        qCWarning(lcChannel) << "tunnel engine not found at" << program;
        return false;
    }
    QStringList args{QStringLiteral("--socket"), m_socketPath};
    if (!m_coreCommand.trimmed().isEmpty())
        args << QStringLiteral("--core-command") << m_coreCommand;
    const bool ok = QProcess::startDetached(program, args);
    qCInfo(lcChannel) << "started tunnel engine:" << ok;
    return ok;
}

// Sends one request and waits for its answer without trying to connect. ensureConnected uses it
// directly for the hello, where invoke would recurse.
QCoro::Task<QJsonValue> EngineChannel::call(QString method, QJsonValue args)
{
    if (!isConnected())
        throw PlatformFailure(kUnavailable, kNotRunning);
    const qint64 id = m_nextId++;
    auto pending = std::make_shared<Pending>();
    // Registered before the write, so that an answer or a disconnect finds the entry.
    m_pending.insert(id, pending);

    // An undefined value would drop the "args" key, so it is sent as null. Compact JSON escapes
    // line breaks inside strings, so the appended newline is the only one and ends the message.
    QJsonObject request{{QStringLiteral("id"), id}, {QStringLiteral("method"), method},
                        {QStringLiteral("args"), args.isUndefined() ? QJsonValue() : args}};
    m_socket->write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    m_socket->flush();

    QPointer<EngineChannel> self(this);
    // A write that breaks the connection can already have settled the entry through failAll.
    if (!pending->done) {
        QTimer timer;
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, &pending->latch, &AsyncLatch::fire);
        timer.start(m_callTimeout);
        co_await pending->latch.wait();
    }
    // After a timeout this makes a late answer find no entry, and handleLine ignores it.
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
    // handleLine can resume callers or run the handler, which may drop the socket or destroy the
    // channel, so both are tested again on each round.
    while (self && m_socket && m_socket->canReadLine()) {
        const QByteArray line = m_socket->readLine(kMaxLine + 1);
        if (!line.endsWith('\n')) {
            qCWarning(lcChannel) << "engine sent an oversized line; dropping the connection";
            m_socket->abort();
            return;
        }
        handleLine(line.trimmed());
    }
    // Covers a line whose newline has not arrived: canReadLine stays false, so only the buffered
    // size shows that it is too long.
    if (self && m_socket && m_socket->bytesAvailable() > kMaxLine) {
        qCWarning(lcChannel) << "engine sent an oversized line; dropping the connection";
        m_socket->abort();
    }
}

// A numeric id marks an answer to one of our calls; without one, a string method marks a call from
// the engine, passed to the handler.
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
        // Ids start at 1 and grow, so the -1 given for a number that is no qint64 matches no
        // entry.
        auto it = m_pending.find(jsonInteger<qint64>(id).value_or(-1));
        if (it == m_pending.end())
            return;
        auto pending = it.value();
        if (pending->done)
            return;
        const QJsonValue error = o.value(QStringLiteral("error"));
        if (error.isObject()) {
            const QJsonObject e = error.toObject();
            // The default code keeps errorCode non-null when the engine names none; call would
            // otherwise take the failure for a success.
            pending->errorCode = e.value(QStringLiteral("code")).toString(QStringLiteral("ERROR"));
            pending->errorMessage = e.value(QStringLiteral("message")).toString();
        } else {
            pending->result = o.value(QStringLiteral("result"));
            if (pending->result.isUndefined())
                pending->result = QJsonValue();
        }
        pending->done = true;
        pending->latch.fire();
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
    const bool wasServing = m_handshaken;
    m_handshaken = false;
    // Waiting calls are settled before engineLost is emitted. m_handshaken is cleared earlier
    // still, because a resumed caller may connect again at once.
    failAll(QStringLiteral("ENGINE_DISCONNECTED"), QStringLiteral("the tunnel engine closed the connection"));
    if (!wasServing)
        return;
    qCWarning(lcChannel) << "lost the tunnel engine";
    m_lost = true;
    watchForEngine(true);
    emit engineLost();
}

// After a loss, a socket that appears again (the service manager restarted
// the engine, or someone started one) is connected to at once.
void EngineChannel::watchForEngine(bool on)
{
    if (!on) {
        if (m_watcher)
            m_watcher->deleteLater();
        m_watcher = nullptr;
        return;
    }
    if (m_watcher)
        return;
    m_watcher = new QFileSystemWatcher(this);
    // The folder is watched because the socket file may be gone after a loss. Only the per-user
    // folder is covered.
    const QString folder = QFileInfo(m_socketPath).absolutePath();
    if (!m_watcher->addPath(folder))
        qCInfo(lcChannel) << "cannot watch" << folder << "for a new engine; the next call looks again";
    QObject::connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, [this] {
        // directoryChanged reports any change in the folder, so unrelated files, running attempts
        // and an existing connection are filtered out.
        if (m_lost && !isConnected() && !m_connecting && QFileInfo::exists(m_socketPath))
            fireAndForget(reattach());
    });
}

QCoro::Task<> EngineChannel::reattach()
{
    // The socket file appears when the engine binds it, a moment before it
    // listens: a refused first try is tried again briefly.
    QPointer<EngineChannel> self(this);
    // Twenty tries with 50 ms between them give a new engine about a second to listen. Passing
    // false means that a file appearing in the folder never starts an engine.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (co_await ensureConnected(false) || !self || !m_lost)
            co_return;
        co_await delay(std::chrono::milliseconds(50));
        if (!self || !m_lost || isConnected())
            co_return;
    }
}

void EngineChannel::failAll(const QString &code, const QString &message)
{
    // Works on a copy with m_pending already empty, since firing a latch may resume a caller that
    // adds a new call, which must not be failed along with the old ones.
    const auto pending = m_pending;
    m_pending.clear();
    for (const auto &p : pending) {
        if (p->done)
            continue;
        p->errorCode = code;
        p->errorMessage = message;
        p->done = true;
        p->latch.fire();
    }
}

} // namespace corvane
