/*
 * Puts a handler in front of Qt's previous one: messages are appended to a private file if it can
 * be opened, then passed on. g_log holds the file's state, which logging threads share under its
 * mutex. Call installEngineLog() once, as a second call would make the handler its own
 * predecessor.
 */
#include "engine_log.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QMutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::engine {

namespace {

struct Log {
    QByteArray path;
    qint64 limit = 0;
    int fd = -1;
    qint64 size = 0;
    QMutex mutex;
};

Log *g_log = nullptr;
QtMessageHandler g_previous = nullptr;

bool openLog(Log &log)
{
    // Created private: nothing readable by others exists even for a moment.
    log.fd = ::open(log.path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (log.fd < 0)
        return false;
    ::fchmod(log.fd, 0600);
    struct stat st {};
    // A file left from an earlier run counts with its present size, so a restart doesn't begin the
    // limit anew.
    log.size = ::fstat(log.fd, &st) == 0 ? st.st_size : 0;
    return true;
}

void handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (g_log) {
        QMutexLocker lock(&g_log->mutex);
        if (g_log->fd >= 0 || openLog(*g_log)) {
            const QByteArray line = QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toUtf8() + ' '
                                    + qFormatLogMessage(type, context, message).toUtf8() + '\n';
            if (::write(g_log->fd, line.constData(), size_t(line.size())) > 0)
                g_log->size += line.size();
            // With the default of 5 MiB the file is moved once it passes 2621440 bytes. fd = -1
            // makes the next message open a new one, and rename() replaces an older ".1".
            if (g_log->size > g_log->limit / 2) {
                ::close(g_log->fd);
                g_log->fd = -1;
                ::rename(g_log->path.constData(), (g_log->path + ".1").constData());
            }
        }
    }
    if (g_previous)
        g_previous(type, context, message);
}

} // namespace

void installEngineLog(const QString &path, qint64 maxBytes)
{
    // Never freed: Qt may still log while the process's statics go away.
    auto *log = new Log;
    log->path = QFile::encodeName(path);
    log->limit = maxBytes;
    g_log = log;
    g_previous = qInstallMessageHandler(handleMessage);
}

} // namespace corvane::engine
