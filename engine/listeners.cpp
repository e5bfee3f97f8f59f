#include "listeners.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::engine {

namespace {

constexpr char kListenState[] = "0A";
constexpr unsigned kTcpListen = 10;  // TCP_LISTEN in the kernel's numbering

// The listeners of one address family on port from the kernel's socket
// diagnostics. Asked for listeners only, the kernel walks its small table of
// them; every read of /proc/net/tcp walks the table of all connections,
// milliseconds on a machine with much memory. False when it cannot answer.
struct Listener {
    quint64 inode;
    quint32 uid;
};

bool collectDiag(int family, quint16 port, QList<Listener> *out)
{
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = quint8(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1u << kTcpListen;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0) {
        ::close(fd);
        return false;
    }
    QList<Listener> found;
    bool ended = false, ok = false;
    alignas(nlmsghdr) char buffer[16384];
    while (!ended) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        int left = int(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                ok = h->nlmsg_type == NLMSG_DONE;
                ended = true;
                break;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto *socket = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            if (ntohs(socket->id.idiag_sport) == port && socket->idiag_inode != 0)
                found.append({socket->idiag_inode, socket->idiag_uid});
        }
    }
    ::close(fd);
    if (ok)
        out->append(found);
    return ok;
}

void collect(const char *table, quint16 port, QList<Listener> *out)
{
    QFile file(QString::fromLatin1(table));
    if (!file.open(QIODevice::ReadOnly))
        return;
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode":
    // the address ends in ":PORT" (hex).
    const QByteArray text = file.readAll();
    const QByteArray suffix = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : text.split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() < 10 || f.at(3) != kListenState || !f.at(1).endsWith(suffix))
            continue;
        bool ok = false, uidOk = false;
        const quint64 inode = f.at(9).toULongLong(&ok);
        const quint32 uid = f.at(7).toUInt(&uidOk);
        if (ok && uidOk && inode != 0)
            out->append({inode, uid});
    }
}

// The process group from /proc/PID/stat; the command name in it may hold
// blanks and parentheses, so fields are counted from the last ')'.
qint64 groupOf(const QString &pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = file.read(4096);
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return -1;
    const QList<QByteArray> f = stat.mid(close + 2).split(' ');  // state ppid pgrp ...
    return f.size() > 2 ? f.at(2).toLongLong() : -1;
}

QList<Listener> listeners(quint16 port)
{
    QList<Listener> out;
    if (collectDiag(AF_INET, port, &out) && collectDiag(AF_INET6, port, &out))
        return out;
    // A kernel without socket diagnostics.
    out.clear();
    collect("/proc/net/tcp", port, &out);
    collect("/proc/net/tcp6", port, &out);
    return out;
}

} // namespace

qint64 processStartTime(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = file.read(4096);
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return -1;
    const QList<QByteArray> f = stat.mid(close + 2).split(' ');  // field 3 onwards
    return f.size() > 19 ? f.at(19).toLongLong() : -1;
}

QList<quint64> listeningSockets(quint16 port)
{
    QList<quint64> out;
    for (const Listener &l : listeners(port))
        out.append(l.inode);
    return out;
}

QList<quint32> listeningOwners(quint16 port)
{
    QList<quint32> out;
    for (const Listener &l : listeners(port))
        out.append(l.uid);
    return out;
}

bool groupHoldsSocket(qint64 pgid, quint64 inode)
{
    if (pgid <= 0)
        return false;
    const QByteArray target = "socket:[" + QByteArray::number(inode) + ']';
    auto holds = [&target](const QString &pid) {
        const QString fdDir = QStringLiteral("/proc/%1/fd").arg(pid);
        const QStringList fds = QDir(fdDir).entryList(QDir::System | QDir::NoDotAndDotDot);
        for (const QString &fd : fds) {
            char link[64];
            const QByteArray path = QFile::encodeName(fdDir + QLatin1Char('/') + fd);
            const ssize_t n = ::readlink(path.constData(), link, sizeof link);
            if (n > 0 && QByteArray(link, int(n)) == target)
                return true;
        }
        return false;
    };
    // The group's leader (the core itself) usually holds it: no walk through
    // every process of the machine while the tunnel comes up.
    const QString leader = QString::number(pgid);
    if (groupOf(leader) == pgid && holds(leader))
        return true;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        if (pid.isEmpty() || !pid.at(0).isDigit() || pid == leader || groupOf(pid) != pgid)
            continue;
        if (holds(pid))
            return true;
    }
    return false;
}

} // namespace corvane::engine
