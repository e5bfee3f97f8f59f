/*
 * Builds a table from picture names to image files in the constructor, then answers find from it.
 * The desktop's theme is indexed first, its parents depth first, then hicolor, and last the
 * pixmaps folders. For each theme, readIndex lists the folders, distance rates them against the
 * wanted size and indexTheme keeps one file per name. The order of these passes matters: a theme's
 * position in _themesRead outranks size, so a poor fit in an earlier theme beats an exact one in a
 * later theme.
 */
#include "app_icons.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace corvane {

namespace {

// Lower case and without the dot. Indexing and lookup strip these same endings, so both arrive at
// one key.
const QStringList kExtensions{QStringLiteral("png"), QStringLiteral("svg"), QStringLiteral("svgz"), QStringLiteral("xpm")};

// What a theme says about one of its folders.
struct ThemeDir {
    QString path; // relative to the theme
    int size = 0;
    int minSize = 0;
    int maxSize = 0;
    bool scalable = false;
};

// Folders of hicolor, for a system that ships its pictures without the
// theme's index.
QList<ThemeDir> defaultHicolorDirs()
{
    QList<ThemeDir> out;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512})
        out.append({QStringLiteral("%1x%1/apps").arg(size), size, size, size, false});
    // With 48 wanted, this folder and 48x48/apps both rate 0. Being last, it loses the tie,
    // because a later hit must be strictly nearer to replace an earlier one.
    out.append({QStringLiteral("scalable/apps"), 48, 1, 512, true});
    return out;
}

// The groups of a desktop-style ini file: group -> key -> value. Small
// files only; anything unreadable is an empty theme.
QHash<QString, QHash<QString, QString>> readIni(const QString &path)
{
    QHash<QString, QHash<QString, QString>> out;
    QFile f(path);
    if (f.size() > 1024 * 1024 || !f.open(QIODevice::ReadOnly))
        return out;
    QString group;
    for (const QByteArray &raw : f.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            group = line.mid(1, line.size() - 2);
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        // Splits at the first equals sign: "a=b=c" gives key "a" and value "b=c". A line that
        // begins with the sign has no key and is dropped.
        if (eq > 0)
            out[group].insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    return out;
}

// A theme's folders of application pictures, from the first index.theme
// found; the pictures themselves may sit under any data folder.
QList<ThemeDir> readIndex(const QStringList &dataDirs, const QString &theme, QStringList *parents)
{
    // The first index found settles the answer, even if it yields no usable folder; indexes of the
    // same theme in later data folders are not merged in.
    for (const QString &base : dataDirs) {
        const QString file = base + QStringLiteral("/icons/") + theme + QStringLiteral("/index.theme");
        if (!QFileInfo(file).isFile())
            continue;
        const auto ini = readIni(file);
        const QHash<QString, QString> head = ini.value(QStringLiteral("Icon Theme"));
        *parents = head.value(QStringLiteral("Inherits")).split(u',', Qt::SkipEmptyParts);
        QList<ThemeDir> out;
        for (const QString &name : head.value(QStringLiteral("Directories")).split(u',', Qt::SkipEmptyParts)) {
            const QString d = name.trimmed();
            // The name is appended to the theme's path, so one that could lead out of that folder
            // is left out.
            if (d.contains(QLatin1String("..")) || d.startsWith(u'/'))
                continue;
            const QHash<QString, QString> g = ini.value(d);
            const QString context = g.value(QStringLiteral("Context"));
            ThemeDir td;
            td.path = d;
            td.size = g.value(QStringLiteral("Size")).toInt();
            td.scalable = g.value(QStringLiteral("Type")) == QLatin1String("Scalable");
            td.minSize = g.value(QStringLiteral("MinSize"), QString::number(td.size)).toInt();
            td.maxSize = g.value(QStringLiteral("MaxSize"), QString::number(td.size)).toInt();
            // Launchers name application pictures; the other contexts would
            // only make the index bigger.
            if (td.size > 0 && (context.isEmpty() || context == QLatin1String("Applications")))
                out.append(td);
        }
        return out;
    }
    if (theme == QLatin1String("hicolor"))
        return defaultHicolorDirs();
    return {};
}

// Lower is better and 0 is a fit. With 48 wanted, a fixed 64 rates 16 and a fixed 32 rates (48 -
// 32) * 2 = 32, so the 64 is taken. A scalable folder outside its range is rated by its nominal
// size.
int distance(const ThemeDir &d, int wanted)
{
    if (d.scalable && wanted >= d.minSize && wanted <= d.maxSize)
        return 0;
    // Scaling down looks better than scaling up.
    return d.size >= wanted ? d.size - wanted : (wanted - d.size) * 2;
}

// Returns the name unchanged when it has no known ending, which the indexing loops take as "not a
// picture". "firefox.PNG" becomes "firefox"; "org.example.Maps" stays whole, as "maps" is not in
// the list.
QString withoutImageExtension(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot > 0 && kExtensions.contains(name.mid(dot + 1).toLower()))
        return name.left(dot);
    return name;
}

// Used for absolute paths, where jpg, jpeg and ico pass too; files with those endings do not enter
// the index.
bool isImageFile(const QString &path)
{
    static const QStringList extra{QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("ico")};
    const QFileInfo fi(path);
    const QString ext = fi.suffix().toLower();
    return fi.isFile() && fi.isReadable() && (kExtensions.contains(ext) || extra.contains(ext));
}

} // namespace

AppIconFinder::AppIconFinder(const QStringList &dataDirs, const QString &theme, int wantedSize)
    : _dataDirs(dataDirs), _wanted(wantedSize)
{
    if (!theme.isEmpty())
        indexTheme(theme, 0);
    indexTheme(QStringLiteral("hicolor"), 0);
    // Legacy pictures: the last resort, behind every theme.
    const int order = int(_themesRead.size());
    for (const QString &base : _dataDirs) {
        const QDir dir(base + QStringLiteral("/pixmaps"));
        for (const QString &file : dir.entryList(QDir::Files)) {
            const QString name = withoutImageExtension(file);
            if (name != file && !_index.contains(name))
                _index.insert(name, {dir.filePath(file), 1 << 20, order});
        }
    }
}

void AppIconFinder::indexTheme(const QString &theme, int depth)
{
    static const QRegularExpression safe(QStringLiteral("^[A-Za-z0-9._ +-]{1,128}$"));
    // The name becomes part of a path, so slashes and double dots are refused. The list of themes
    // already read ends circular inheritance, and the depth limit bounds a long chain.
    if (depth > 8 || _themesRead.contains(theme) || !safe.match(theme).hasMatch() || theme.contains(QLatin1String("..")))
        return;
    _themesRead << theme;
    const int order = int(_themesRead.size()) - 1;
    QStringList parents;
    const QList<ThemeDir> dirs = readIndex(_dataDirs, theme, &parents);
    for (const ThemeDir &d : dirs) {
        const int dist = distance(d, _wanted);
        for (const QString &base : _dataDirs) {
            const QDir dir(base + QStringLiteral("/icons/") + theme + u'/' + d.path);
            if (!dir.exists())
                continue;
            for (const QString &file : dir.entryList(QDir::Files)) {
                const QString name = withoutImageExtension(file);
                if (name == file)
                    continue;
                // On equal distance the earlier hit stays: first the folder listed earlier in the
                // theme, then the more important data folder.
                const auto it = _index.constFind(name);
                const bool better = it == _index.cend() || order < it->themeOrder
                                    || (order == it->themeOrder && dist < it->distance);
                if (better)
                    _index.insert(name, {dir.filePath(file), dist, order});
            }
        }
    }
    // A parent takes its order number on entry, so its own unread ancestors rank ahead of the next
    // parent in the list.
    for (const QString &parent : parents)
        indexTheme(parent.trimmed(), depth + 1);
}

QString AppIconFinder::find(const QString &icon) const
{
    const QString value = icon.trimmed();
    if (value.isEmpty() || value.size() > 4096)
        return {};
    if (QDir::isAbsolutePath(value))
        return isImageFile(value) ? QDir::cleanPath(value) : QString();
    static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9._@+-]{1,255}$"));
    if (!plainName.match(value).hasMatch())
        return {};
    // An entry may say "firefox.png" where the index holds "firefox".
    const auto it = _index.constFind(withoutImageExtension(value));
    return it == _index.cend() ? QString() : it->path;
}

} // namespace corvane
