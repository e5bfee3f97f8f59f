#pragma once

#include <QFile>
#include <QMutex>
#include <QString>

namespace corvane {

// A log kept on disk and bounded: when the file passes half the budget it
// becomes "<name>.1" (replacing the older one) and a new file starts, so the
// two never hold more than `maxBytes` together.
class RotatingLog {
public:
    static constexpr qint64 kDefaultMaxBytes = 5 * 1024 * 1024;

    explicit RotatingLog(QString path, qint64 maxBytes = kDefaultMaxBytes);

    void append(const QString &line);
    QString path() const { return m_path; }

    // The folder of the programs' logs: $XDG_STATE_HOME/corvane (by default
    // ~/.local/state/corvane).
    static QString folder();

    // Sends the process's log messages (qDebug and friends) to `log` as well
    // as to the standard error output. `log` must outlive the process's logging.
    static void installMessageHandler(RotatingLog *log);

private:
    void rotate();

    QString m_path;
    qint64 m_maxBytes;
    QFile m_file;
    QMutex m_mutex;
};

} // namespace corvane
