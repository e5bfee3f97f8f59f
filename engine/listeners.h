#pragma once

#include <QList>

namespace corvane::engine {

// Who listens on a local TCP port, read from /proc. The engine uses it to
// tell the core it started from any other program holding the same port.

// Inodes of the listening TCP sockets (IPv4 and IPv6, any address) on port.
QList<quint64> listeningSockets(quint16 port);

// The users owning those sockets, in the same order. A core that runs as a
// user of its own is told from any other program by this alone: reading its
// descriptors would need the right to trace it.
QList<quint32> listeningOwners(quint16 port);

// The start time of a process in clock ticks since boot (field 22 of
// /proc/PID/stat): with the PID it names one process, even after PID reuse.
// -1 when there is no such process.
qint64 processStartTime(qint64 pid);

// True when a process of the process group pgid holds the socket inode.
bool groupHoldsSocket(qint64 pgid, quint64 inode);

} // namespace corvane::engine
