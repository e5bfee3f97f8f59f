/*
 * Folders, the lock file and private files are handled with POSIX calls that set mode, owner
 * checks and open flags exactly. The two public folder functions differ only in the modes they
 * pass to ensureFolder(), which creates a missing folder and then puts new and existing ones
 * through the same tests. Failures return false or Failed with a text in *error; a busy lock sets
 * no text.
 */
#include "runtime_folder.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::engine {

namespace {
QString errnoText(int err) { return QString::fromLocal8Bit(std::strerror(err)); }
} // namespace

static bool ensureFolder(const QString &path, mode_t mode, mode_t forbidden, QString *error);

bool ensurePrivateFolder(const QString &path, QString *error)
{
    return ensureFolder(path, 0700, 077, error);
}

bool ensureSharedFolder(const QString &path, QString *error)
{
    return ensureFolder(path, 0755, 022, error);
}

static bool ensureFolder(const QString &path, mode_t mode, mode_t forbidden, QString *error)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0) {
        if (errno != ENOENT) {
            *error = QStringLiteral("cannot inspect %1: %2").arg(path, errnoText(errno));
            return false;
        }
        const QString parent = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(parent)) {
            *error = QStringLiteral("cannot create %1").arg(parent);
            return false;
        }
        // EEXIST is accepted because another process may create the folder after the first stat;
        // the tests below then judge whatever is there.
        if (::mkdir(native.constData(), mode) != 0 && errno != EEXIST) {
            *error = QStringLiteral("cannot create %1: %2").arg(path, errnoText(errno));
            return false;
        }
        if (::stat(native.constData(), &st) != 0) {
            *error = QStringLiteral("cannot inspect %1: %2").arg(path, errnoText(errno));
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = QStringLiteral("%1 is not a folder").arg(path);
        return false;
    }
    if (st.st_uid != ::getuid()) {
        *error = QStringLiteral("%1 belongs to another user (uid %2)").arg(path).arg(st.st_uid);
        return false;
    }
    // One shared bit is enough to refuse: 0755 passes the shared check, as 0755 & 022 is 0, but
    // fails the private one, where 0755 & 077 leaves 055.
    if ((st.st_mode & forbidden) != 0) {
        *error = QStringLiteral("%1 is accessible to other users (mode %2); it must be %3")
                     .arg(path, QString::number(st.st_mode & 0777, 8),
                          mode == 0700 ? QStringLiteral("private (0700)") : QStringLiteral("writable by its owner only"));
        return false;
    }
    return true;
}

InstanceLock::~InstanceLock()
{
    // Closing the descriptor drops the lock. The kernel also closes it when the process dies, so a
    // crash leaves no stale lock.
    if (_fd >= 0)
        ::close(_fd);
}

InstanceLock::Result InstanceLock::acquire(const QString &path, QString *error)
{
    // Without O_CLOEXEC a program started by the engine would inherit the descriptor and could
    // hold the lock after the engine has gone.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = QStringLiteral("cannot open lock file %1: %2").arg(path, errnoText(errno));
        return Result::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, since close() may overwrite errno.
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return Result::Busy;
        *error = QStringLiteral("cannot lock %1: %2").arg(path, errnoText(err));
        return Result::Failed;
    }
    _fd = fd;
    return Result::Acquired;
}

bool writePrivateFile(const QString &path, const QByteArray &data, QString *error)
{
    const QByteArray native = QFile::encodeName(path);
    if (::unlink(native.constData()) != 0 && errno != ENOENT) {
        *error = QStringLiteral("cannot replace %1: %2").arg(path, errnoText(errno));
        return false;
    }
    // O_EXCL makes this fail if something has appeared at the path since the unlink, so the data
    // goes only into a file created here.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = QStringLiteral("cannot create %1: %2").arg(path, errnoText(errno));
        return false;
    }
    qsizetype written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = QStringLiteral("cannot write %1: %2").arg(path, errnoText(errno));
            ::close(fd);
            ::unlink(native.constData());
            return false;
        }
        // A write may be short: if 60 of 100 bytes went out, the next pass sends the 40 from
        // offset 60.
        written += n;
    }
    ::close(fd);
    return true;
}

bool isSocketFile(const QString &path)
{
    // lstat looks at the link itself, so a symbolic link to a socket does not count as one.
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISSOCK(st.st_mode);
}

} // namespace corvane::engine
