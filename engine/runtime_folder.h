#pragma once

#include <QByteArray>
#include <QString>

namespace corvane::engine {

// Creates the folder (mode 0700) when missing, otherwise checks that it is a
// folder owned by this user that nobody else can enter. Sockets and the core
// configuration live there, so an open folder is refused rather than fixed.
bool ensurePrivateFolder(const QString &path, QString *error);

// The system engine's folder: created 0755 when missing, otherwise it must be
// ours and writable by nobody else. Local users reach the socket inside it;
// the configuration beside it stays 0600.
bool ensureSharedFolder(const QString &path, QString *error);

// Holds an exclusive flock on a file beside the socket for the life of the
// process: the one-engine-per-socket guard. The file itself is left in place
// on exit; removing it would let two later engines lock different files.
class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    enum class Result { Acquired, Busy, Failed };
    Result acquire(const QString &path, QString *error);

private:
    int _fd = -1;
};

// Writes a file only this user can read (0600), replacing any previous file
// without following a symbolic link planted at the path.
bool writePrivateFile(const QString &path, const QByteArray &data, QString *error);

// True if the path is a Unix socket (so it may be removed as stale).
bool isSocketFile(const QString &path);

} // namespace corvane::engine
