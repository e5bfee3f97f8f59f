/*
 * Picks links out of the command line and settles which start of the client keeps running. claim
 * checks the folder, takes the start lock and tries handOver; only when that fails does it remove
 * the old socket file and listen. Messages are single lines of JSON: accept answers a list of
 * links with ok or bad, and passes a command to runCommand, which replies with a JSON object. The
 * sending side, handOver and sendCommand, blocks on its socket, while the listening side works
 * from signals on the event loop.
 */
#include "app_links.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcInstance, "corvane.instance")

namespace corvane {

namespace {
constexpr int kMaxLinksPerStart = 4;
// Comes to (2048 + 16) * 4 + 64 = 8320 bytes, so the links' text fits with some room for the JSON
// around it.
constexpr int kMaxMessage = (AppLinks::kMaxLinkLength + 16) * kMaxLinksPerStart + 64;
constexpr int kConnectMs = 1000;
constexpr int kReplyMs = 3000;

// Held while a start decides between handing over and listening. An
// flock()ed file: the lock goes with the process that held it, and nothing is
// written to disk (a QLockFile syncs its contents on every start, which costs
// milliseconds before the first frame on a busy disk).
class StartLock {
public:
    // A failed open leaves -1, which tryLock reports as not locked. O_CLOEXEC keeps the descriptor
    // out of programs started later, which would otherwise hold the lock on after this object
    // closes it.
    explicit StartLock(const QString &path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600))
    {
    }
    // Closing the file releases the lock; the file stays for the next start.
    ~StartLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    StartLock(const StartLock &) = delete;
    StartLock &operator=(const StartLock &) = delete;

    bool tryLock(int waitMs)
    {
        if (m_fd < 0)
            return false;
        QDeadlineTimer deadline(waitMs);
        // Polls without blocking, since a plain flock has no time limit. Only a lock held
        // elsewhere or an interrupted call is worth another try; other errors end the wait at
        // once.
        while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || deadline.hasExpired())
                return false;
            QThread::msleep(5);
        }
        return true;
    }

private:
    int m_fd;
};

// Built outside the coroutine: brace lists of QStringLiteral inside one trip g++ 12.
QJsonObject commandError(const QString &error)
{
    return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
}

// The kernel records these credentials when the connection is made, so the answer does not depend
// on anything the peer sends.
bool peerIsSameUser(qintptr fd)
{
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    if (getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == getuid();
}
} // namespace

QStringList AppLinks::linksInArguments(const QStringList &args)
{
    QStringList out;
    // The first argument is the program.
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (a.size() > kMaxLinkLength)
            continue;
        if (a.startsWith(QLatin1String("corvane:"), Qt::CaseInsensitive)
            || a.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
            out << a;
        // Stops at four because the listening side refuses a whole message that carries more.
        if (out.size() == kMaxLinksPerStart)
            break;
    }
    return out;
}

SingleInstance::SingleInstance(QString socketPath, QObject *parent)
    : QObject(parent), m_path(socketPath.isEmpty() ? defaultSocketPath() : std::move(socketPath))
{
}

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close();
}

QString SingleInstance::defaultSocketPath()
{
    // Qt checks that the runtime folder belongs to this user and is 0700.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        return {};
    return runtime + QStringLiteral("/corvane/client.sock");
}

// The result of mkpath is not needed, as lstat then judges what is really there. Ownership is
// checked before the mode is changed. A folder with mode 0755 has 055 left under the mask 077 and
// is narrowed to 0700.
bool SingleInstance::folderIsPrivate(const QString &dir) const
{
    QDir().mkpath(dir);
    struct stat st {};
    // lstat: a symlink in place of the folder is refused, not followed.
    if (lstat(QFile::encodeName(dir).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (st.st_uid != getuid())
        return false;
    if ((st.st_mode & 077) != 0 && chmod(QFile::encodeName(dir).constData(), 0700) != 0)
        return false;
    return true;
}

SingleInstance::Outcome SingleInstance::claim(const QStringList &links, AppLinks *receiver)
{
    if (m_path.isEmpty() || !folderIsPrivate(QFileInfo(m_path).absolutePath())) {
        qCWarning(lcInstance) << "no private runtime folder; running without single-instance hand-over";
        return Outcome::Unavailable;
    }
    // The lock keeps two starts at the same moment from both listening.
    // Not the name of the QLockFile of earlier versions, which would take this
    // empty file for a lock held and wait seconds for it.
    StartLock lock(m_path + QStringLiteral(".start-lock"));
    // Waits 1000 + 3000 ms, enough for the holder to spend one full connect wait and one full
    // reply wait in handOver.
    if (!lock.tryLock(kConnectMs + kReplyMs)) {
        qCWarning(lcInstance) << "another start holds the instance lock";
        // Without the lock this start must not remove the socket or listen, so handing over is all
        // it may still try.
        return handOver(links) ? Outcome::HandedOver : Outcome::Unavailable;
    }
    if (handOver(links))
        return Outcome::HandedOver;
    // Nobody answers: whatever socket file is left belongs to an ended run.
    QLocalServer::removeServer(m_path);
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_path)) {
        qCWarning(lcInstance) << "cannot listen for later starts:" << m_server->errorString();
        m_server.reset();
        return Outcome::Unavailable;
    }
    m_receiver = receiver;
    connect(m_server.get(), &QLocalServer::newConnection, this, &SingleInstance::accept);
    return Outcome::Primary;
}

// An empty list is sent as well: it asks the running client to come forward. The waits block here,
// so no event loop has to be running.
bool SingleInstance::handOver(const QStringList &links) const
{
    QLocalSocket socket;
    socket.connectToServer(m_path);
    if (!socket.waitForConnected(kConnectMs))
        return false;
    const QJsonObject message{{QStringLiteral("links"), QJsonArray::fromStringList(links)}};
    socket.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
    socket.flush();
    // The reply may arrive in pieces, and each wait gets the full kReplyMs again. A peer that
    // closes before a whole line has come ends the loop with false.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(kReplyMs))
            return false;
    }
    const bool ok = socket.readLine().trimmed() == "ok";
    socket.disconnectFromServer();
    qCInfo(lcInstance) << (ok ? "handed over to the running client" : "the running client refused the hand-over");
    return ok;
}

void SingleInstance::accept()
{
    // Takes everything pending, as several connections may be queued by the time this slot runs.
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        if (!peerIsSameUser(socket->socketDescriptor())) {
            qCWarning(lcInstance) << "refused a start of another user";
            socket->abort();
            // The disconnected signal is not yet tied to deleteLater at this point, so the refused
            // socket is released by hand.
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QPointer<AppLinks> receiver(m_receiver);
        connect(socket, &QLocalSocket::readyRead, socket, [this, socket, receiver] {
            if (socket->bytesAvailable() > kMaxMessage) {
                socket->abort();
                return;
            }
            // An incomplete line stays in the socket's buffer, and the next readyRead looks at it
            // again.
            if (!socket->canReadLine())
                return;
            const QJsonDocument doc = QJsonDocument::fromJson(socket->readLine(kMaxMessage));
            if (const QJsonValue command = doc.object().value(QStringLiteral("command")); command.isString()) {
                runCommand(socket, command.toString());
                return;
            }
            const QJsonArray links = doc.object().value(QStringLiteral("links")).toArray();
            // A missing "links" key reads as an empty array and counts as a plain activation. Five
            // links are refused as a whole; none of them is delivered.
            if (!doc.isObject() || links.size() > kMaxLinksPerStart) {
                socket->write("bad\n");
                socket->disconnectFromServer();
                return;
            }
            // The answer goes out before the receiver is told, so the waiting start does not sit
            // through whatever the connected slots do.
            socket->write("ok\n");
            socket->flush();
            socket->disconnectFromServer();
            if (!receiver)
                return;
            emit receiver->activationRequested();
            for (const QJsonValue &v : links) {
                const QString text = v.toString();
                if (!text.isEmpty() && text.size() <= AppLinks::kMaxLinkLength)
                    receiver->deliver(QUrl(text, QUrl::StrictMode));
            }
        });
    }
}

QCoro::Task<> SingleInstance::runCommand(QLocalSocket *socket, QString command)
{
    // One command per connection: later bytes are dropped unread.
    socket->disconnect(SIGNAL(readyRead()));
    // The size check left with the first handler; reading and discarding keeps the buffer from
    // growing while the command runs.
    connect(socket, &QLocalSocket::readyRead, socket, [socket] { socket->readAll(); });
    // The socket deletes itself on disconnect, which can happen while the handler is awaited. The
    // guard then reads null and the reply is dropped.
    QPointer<QLocalSocket> guard(socket);
    QJsonObject reply;
    if (!m_commandHandler || command.size() > 32) {
        reply = commandError(QStringLiteral("unknown command"));
    } else {
        try {
            reply = co_await m_commandHandler(command);
        } catch (...) {
            // A failure still becomes a reply, so the sender need not wait until its time runs
            // out.
            reply = commandError(QStringLiteral("the command failed"));
        }
    }
    if (!guard)
        co_return;
    guard->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
    guard->flush();
    guard->disconnectFromServer();
}

std::optional<QJsonObject> SingleInstance::sendCommand(const QString &socketPath, const QString &command, int replyMs)
{
    if (socketPath.isEmpty())
        return std::nullopt;
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(kConnectMs))
        return std::nullopt;
    const QJsonObject message{{QStringLiteral("command"), command}};
    socket.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
    socket.flush();
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(replyMs))
            return std::nullopt;
    }
    // Takes at most 64 KiB; a longer reply is cut off, no longer parses and gives nothing. A
    // refusal from runCommand is an object too and is returned, so the caller has to look at its
    // "ok".
    const QJsonDocument doc = QJsonDocument::fromJson(socket.readLine(64 * 1024));
    if (!doc.isObject())
        return std::nullopt;
    return doc.object();
}

} // namespace corvane
