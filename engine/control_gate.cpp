/*
 * Identifies the process behind a local socket from the kernel's credentials and decides whether
 * it may control the tunnel. callerOf fills a Caller, and check answers at once for root and group
 * members; for others it sends polkit an asynchronous call on the system bus and answers from the
 * reply. So done may run before check returns or later from the event loop, and callers must cope
 * with both. An error or a missing answer counts as a refusal.
 */
#include "control_gate.h"

#include "listeners.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>

#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcGate, "corvane.engine.gate")

namespace {

// polkit's subject: ("unix-process", {"pid", "start-time", "uid"}).
struct PolkitSubject {
    QString kind;
    QVariantMap details;
};

QDBusArgument &operator<<(QDBusArgument &argument, const PolkitSubject &subject)
{
    // The order follows polkit's Subject, D-Bus signature (sa{sv}); the reading operator has to
    // keep the same order.
    argument.beginStructure();
    argument << subject.kind << subject.details;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, PolkitSubject &subject)
{
    argument.beginStructure();
    argument >> subject.kind >> subject.details;
    argument.endStructure();
    return argument;
}

} // namespace

Q_DECLARE_METATYPE(PolkitSubject)

namespace corvane::engine {

const QString ControlGate::kAction = QStringLiteral("com.corvane.vpn.control");

Caller callerOf(int fd)
{
    Caller caller;
    ucred cred{};
    socklen_t len = sizeof cred;
    // On failure the defaults stay, and check turns them down: uid -1 is not root, gid -1 equals
    // no unsigned gid, and pid 0 stops before polkit.
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return caller;
    caller.uid = cred.uid;
    caller.gid = cred.gid;
    caller.pid = cred.pid;
    caller.startTime = processStartTime(cred.pid);
    gid_t groups[256];
    socklen_t size = sizeof groups;
    // The kernel writes back the bytes used, so three groups give 12 and three rounds of the loop.
    // If the call fails, only the primary gid can match.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &size) == 0) {
        for (socklen_t i = 0; i < size / sizeof(gid_t); ++i)
            caller.groups.append(groups[i]);
    }
    return caller;
}

ControlGate::ControlGate(QString group, QObject *parent) : QObject(parent), _group(std::move(group))
{
    // QtDBus can marshal these types only once they are registered, so this comes before any
    // check.
    qDBusRegisterMetaType<PolkitSubject>();
    qDBusRegisterMetaType<QMap<QString, QString>>();
}

QString ControlGate::refusal() const
{
    return QStringLiteral("this user may not control the machine's tunnel: join the group \"%1\" "
                          "(sudo adduser $USER %1, then sign in again) or ask the administrator").arg(_group);
}

bool ControlGate::inGroup(const Caller &caller) const
{
    bool numeric = false;
    // A group written in digits is used as the gid itself, without a lookup: "984" means gid 984.
    gid_t gid = _group.toUInt(&numeric);
    if (!numeric) {
        // Looked up each time: the package may create the group after the engine started.
        const group *g = ::getgrnam(_group.toLocal8Bit().constData());
        if (!g)
            return false;
        gid = g->gr_gid;
    }
    return caller.gid == qint64(gid) || caller.groups.contains(quint32(gid));
}

void ControlGate::check(const Caller &caller, QObject *context, std::function<void(bool)> done)
{
    if (caller.uid == 0 || inGroup(caller)) {
        done(true);
        return;
    }
    QDBusConnection bus = QDBusConnection::systemBus();
    // Without a bus, a pid or a start time there is no subject to ask polkit about, so the answer
    // is no.
    if (!bus.isConnected() || caller.pid <= 0 || caller.startTime < 0) {
        done(false);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.PolicyKit1"), QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
        QStringLiteral("org.freedesktop.PolicyKit1.Authority"), QStringLiteral("CheckAuthorization"));
    // The process and its start time, not the uid alone: polkit tells the
    // active session's processes from a remote login of the same user.
    const PolkitSubject subject{QStringLiteral("unix-process"),
                                {{QStringLiteral("pid"), QVariant::fromValue(quint32(caller.pid))},
                                 {QStringLiteral("start-time"), QVariant::fromValue(quint64(caller.startTime))},
                                 {QStringLiteral("uid"), QVariant::fromValue(qint32(caller.uid))}}};
    // D-Bus matches calls by signature, so the argument order and the exact integer types matter
    // here and in the subject above.
    call << QVariant::fromValue(subject) << kAction << QVariant::fromValue(QMap<QString, QString>())
         << quint32(0)  // no interaction: nobody is asked for a password on the engine's behalf
         << QString();
    // context owns the watcher and guards the connection below: if it is destroyed first, the
    // reply is ignored and done does not run.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kPolkitTimeoutMs), context);
    const qint64 uid = caller.uid;
    connect(watcher, &QDBusPendingCallWatcher::finished, context, [watcher, done, uid] {
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        bool allowed = false;
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            const QDBusArgument result = reply.arguments().constFirst().value<QDBusArgument>();
            bool challenge = false;
            QMap<QString, QString> details;
            result.beginStructure();
            // The result is the structure (bba{ss}), read in order. A challenge means polkit would
            // want a password; allowed is false then, so the caller is refused.
            result >> allowed >> challenge >> details;
            result.endStructure();
        } else {
            qCInfo(lcGate).noquote() << "polkit did not answer for uid" << uid << "-" << reply.errorName();
        }
        done(allowed);
    });
}

} // namespace corvane::engine
