/*
 * Lists launchable applications by walking the applications folder of each data directory in order
 * of importance. Each .desktop file gets an id from its relative path; the first file with a given
 * id is parsed by readEntry() and then filtered. What remains is paired with a picture path from
 * the icon finder.
 */
#include "installed_apps.h"

#include "app_icons.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QIcon>
#include <QLocale>
#include <QSet>
#include <QStandardPaths>

namespace corvane {

namespace {

struct DesktopEntry {
    QString name;
    QString localName;
    QString icon;
    bool hidden = false;
    bool application = false;
};

// Only the [Desktop Entry] group matters; files are small, read in one go.
DesktopEntry readEntry(const QString &path)
{
    DesktopEntry e;
    QFile f(path);
    // A file over 262144 bytes or one that cannot be opened returns the defaults; application is
    // then false, so list() drops it.
    if (f.size() > 256 * 1024 || !f.open(QIODevice::ReadOnly))
        return e;
    // Keeps the language part only: de_DE becomes de, so Name[de] matches and Name[de_DE] does
    // not.
    const QString lang = QLocale().name().section(QLatin1Char('_'), 0, 0);
    bool inMain = false;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray &raw : lines) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Other groups, such as desktop actions, have Name and Icon keys of their own that
            // would overwrite the main ones.
            inMain = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMain)
            continue;
        const int eq = line.indexOf(QLatin1Char('='));
        // Skips lines without '=' and lines with an empty key.
        if (eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (key == QLatin1String("Name"))
            e.name = value;
        else if (key == QLatin1String("Name[") + lang + QLatin1Char(']'))
            e.localName = value;
        else if (key == QLatin1String("Icon"))
            e.icon = value;
        else if (key == QLatin1String("Type"))
            e.application = value == QLatin1String("Application");
        else if ((key == QLatin1String("NoDisplay") || key == QLatin1String("Hidden")) && value == QLatin1String("true"))
            e.hidden = true;
    }
    return e;
}

} // namespace

bool InstalledApps::isValidPackageName(const QString &id)
{
    if (id.isEmpty() || id.size() > 255)
        return false;
    // The test below 128 is needed because isLetterOrNumber() also accepts letters such as é.
    for (const QChar c : id)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'.' && c != u'_' && c != u'-')
            return false;
    return true;
}

QList<InstalledApp> InstalledApps::list()
{
    QStringList dirs = dataDirs;
    if (dirs.isEmpty())
        dirs = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
    const AppIconFinder icons(dirs, iconTheme.isEmpty() ? QIcon::themeName() : iconTheme);
    QList<InstalledApp> out;
    QSet<QString> seen;
    for (const QString &dir : dirs) {
        const QString apps = QDir(dir).filePath(QStringLiteral("applications"));
        QDirIterator it(apps, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // The desktop-file id: the path under applications/, '/' as '-'.
            QString id = QDir(apps).relativeFilePath(path);
            // For example, kde/viewer.desktop becomes kde/viewer and then kde-viewer.
            id.chop(int(qstrlen(".desktop")));
            id.replace(QLatin1Char('/'), QLatin1Char('-'));
            // An earlier folder's entry of the same id wins, hidden or not.
            if (seen.contains(id))
                continue;
            // Recorded before the entry is read, so a user's hidden copy also masks the
            // system-wide entry of the same id.
            seen.insert(id);
            const DesktopEntry e = readEntry(path);
            if (!e.application || e.hidden || !isValidPackageName(id))
                continue;
            const QString name = !e.localName.isEmpty() ? e.localName : e.name;
            if (name.isEmpty())
                continue;
            // The image bytes stay empty here; the picture is passed on as a file path.
            out.append({name, id, {}, icons.find(e.icon)});
        }
    }
    return out;
}

} // namespace corvane
