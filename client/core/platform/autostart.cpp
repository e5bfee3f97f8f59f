/*
 * Turns starting at login on and off by writing or deleting one desktop entry. The file's presence
 * is the whole state: nothing is cached, and isEnabled() looks at the same path that setEnabled()
 * writes. Switching on builds the text through entry() and replaces the file, so doing it again
 * also refreshes an outdated program path.
 */
#include "autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace corvane {

Autostart::Autostart(QString program) : m_program(std::move(program)) {}

QString Autostart::entryPath()
{
    // GenericConfigLocation honours XDG_CONFIG_HOME.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/autostart/corvane.desktop");
}

bool Autostart::isEnabled() const
{
    return QFileInfo::exists(entryPath());
}

QString Autostart::entry() const
{
    // An installed client is found by name, so the entry survives upgrades;
    // a build run from elsewhere names its own path.
    QString program = m_program.isEmpty() ? QCoreApplication::applicationFilePath() : m_program;
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("corvane"));
    QString exec;
    // Canonical paths are compared so that a link on PATH to this very binary still counts as the
    // installed client. The onPath test must stay: canonicalFilePath() is empty for a missing
    // file, so two missing files would compare equal.
    if (program.isEmpty() || (!onPath.isEmpty() && QFileInfo(onPath).canonicalFilePath() == QFileInfo(program).canonicalFilePath())) {
        exec = QStringLiteral("corvane");
    } else {
        // Desktop entry quoting: the path in double quotes, with \ " ` $ escaped.
        QString quoted;
        for (const QChar c : program) {
            if (c == u'\\' || c == u'"' || c == u'`' || c == u'$')
                quoted += QLatin1Char('\\');
            quoted += c;
        }
        // The quotes keep a path with spaces in one piece: /opt/my app/corvane would otherwise
        // split into two arguments.
        exec = QLatin1Char('"') + quoted + QLatin1Char('"');
    }
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Corvane VPN\n"
                          "Comment=Corvane VPN in the tray\n"
                          "Exec=%1 --minimized\n"
                          "Icon=corvane\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(exec);
}

bool Autostart::setEnabled(bool on, QString *error) const
{
    const QString path = entryPath();
    if (!on) {
        // A missing entry counts as success, so switching off twice is harmless.
        if (QFile::exists(path) && !QFile::remove(path)) {
            if (error)
                *error = QStringLiteral("cannot remove %1").arg(path);
            return false;
        }
        return true;
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        if (error)
            *error = QStringLiteral("cannot create %1").arg(QFileInfo(path).absolutePath());
        return false;
    }
    // QSaveFile writes to a temporary file and replaces the entry only in commit(), so a failed
    // write leaves the earlier entry intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(entry().toUtf8()) < 0 || !file.commit()) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace corvane
