#include "listeners.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <unistd.h>

namespace corvane::engine {

namespace {

constexpr char kListenState[] = "0A";

void collect(const char *table, quint16 port, QList<quint64> *out)
{
    QFile file(QString::fromLatin1(table));
    if (!file.open(QIODevice::ReadOnly))
        return;
    // "sl local_address rem_address st ... inode": the address ends in ":PORT" (hex).
    const QByteArray text = file.readAll();
    const QByteArray suffix = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : text.split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() < 10 || f.at(3) != kListenState || !f.at(1).endsWith(suffix))
            continue;
        bool ok = false;
        const quint64 inode = f.at(9).toULongLong(&ok);
        if (ok && inode != 0)
            out->append(inode);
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

} // namespace

QList<quint64> listeningSockets(quint16 port)
{
    QList<quint64> out;
    collect("/proc/net/tcp", port, &out);
    collect("/proc/net/tcp6", port, &out);
    return out;
}

bool groupHoldsSocket(qint64 pgid, quint64 inode)
{
    if (pgid <= 0)
        return false;
    const QByteArray target = "socket:[" + QByteArray::number(inode) + ']';
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        if (pid.isEmpty() || !pid.at(0).isDigit() || groupOf(pid) != pgid)
            continue;
        const QString fdDir = QStringLiteral("/proc/%1/fd").arg(pid);
        const QStringList fds = QDir(fdDir).entryList(QDir::System | QDir::NoDotAndDotDot);
        for (const QString &fd : fds) {
            char link[64];
            const QByteArray path = QFile::encodeName(fdDir + QLatin1Char('/') + fd);
            const ssize_t n = ::readlink(path.constData(), link, sizeof link);
            if (n > 0 && QByteArray(link, int(n)) == target)
                return true;
        }
    }
    return false;
}

} // namespace corvane::engine
