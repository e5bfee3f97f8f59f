/*
 * Copies the process's Qt messages into a size-bounded file and passes them on to the handler that
 * was there before. handleMessage() formats a line and append() writes it under the mutex, opening
 * the file on demand and rotating it once it has grown enough.
 */
#include "log_file.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

namespace corvane {

namespace {
RotatingLog *g_log = nullptr;
QtMessageHandler g_previous = nullptr;

void handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (g_log) {
        // Indexed by QtMsgType, whose values run debug, warning, critical, fatal, info; the order
        // here must match.
        static const char *const levels[] = {"D", "W", "C", "F", "I"};
        const char *level = type >= 0 && type <= QtInfoMsg ? levels[type] : "?";
        g_log->append(QStringLiteral("%1 %2 %3: %4")
                          .arg(QDateTime::currentDateTime().toString(Qt::ISODateWithMs), QLatin1String(level),
                               QLatin1String(context.category ? context.category : "default"), message));
    }
    if (g_previous)
        g_previous(type, context, message);
}
} // namespace

RotatingLog::RotatingLog(QString path, qint64 maxBytes) : m_path(std::move(path)), m_maxBytes(maxBytes)
{
    m_file.setFileName(m_path);
}

QString RotatingLog::folder()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored, as it would depend on the working directory.
    if (state.isEmpty() || QDir::isRelativePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/corvane");
}

void RotatingLog::append(const QString &line)
{
    QMutexLocker lock(&m_mutex);
    // Also true after rotate(), so the next line starts the new file.
    if (!m_file.isOpen()) {
        QDir().mkpath(QFileInfo(m_path).absolutePath());
        if (!m_file.open(QIODevice::Append | QIODevice::Text))
            return;
        m_file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    m_file.write(line.toUtf8() + '\n');
    m_file.flush();
    // With the default budget this happens once the file exceeds 2621440 bytes.
    if (m_file.size() > m_maxBytes / 2)
        rotate();
}

// Runs with m_mutex already held by append(), so it must not lock it again.
void RotatingLog::rotate()
{
    m_file.close();
    const QString older = m_path + QStringLiteral(".1");
    // QFile::rename() does not overwrite, so the older file has to go first.
    QFile::remove(older);
    QFile::rename(m_path, older);
}

void RotatingLog::installMessageHandler(RotatingLog *log)
{
    g_log = log;
    QtMessageHandler previous = qInstallMessageHandler(handleMessage);
    // On a second call the previous handler is handleMessage itself; storing it would make each
    // message call itself forever.
    if (previous != handleMessage)
        g_previous = previous;
}

} // namespace corvane
