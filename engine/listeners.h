#pragma once

#include <QList>

namespace corvane::engine {

// Who listens on a local TCP port, read from /proc. The engine uses it to
// tell the core it started from any other program holding the same port.

// Inodes of the listening TCP sockets (IPv4 and IPv6, any address) on port.
QList<quint64> listeningSockets(quint16 port);

// True when a process of the process group pgid holds the socket inode.
bool groupHoldsSocket(qint64 pgid, quint64 inode);

} // namespace corvane::engine
