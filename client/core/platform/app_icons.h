#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

namespace corvane {

// Finds the picture a desktop entry's "Icon" names: an absolute path to an
// image, or a name looked up in the icon theme (its parents, then "hicolor")
// and the legacy pixmaps folder. The themes' application folders are read
// once when the finder is made, so a lookup afterwards touches no disk.
class AppIconFinder {
public:
    // dataDirs: XDG data folders, most important first (their icons/ and
    // pixmaps/ are searched). theme: the desktop's icon theme; empty for
    // "hicolor" alone.
    AppIconFinder(const QStringList &dataDirs, const QString &theme, int wantedSize = 48);

    // The image file for an entry's Icon value; empty when none is found or
    // the value is neither a plain name nor an absolute path to an image.
    QString find(const QString &icon) const;

private:
    void indexTheme(const QString &theme, int depth);

    QStringList _dataDirs;
    int _wanted;
    QStringList _themesRead;
    // name -> (file, how far its size is from the wanted one); themes read
    // earlier win ties, so the desktop's own theme beats its parents.
    struct Hit {
        QString path;
        int distance = 0;
        int themeOrder = 0;
    };
    QHash<QString, Hit> _index;
};

} // namespace corvane
