#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace corvane {

// One installed application as the exclusions editor lists it.
struct InstalledApp {
    QString name;
    QString packageName;
    QByteArray icon; // image bytes; empty when there is none
    QString iconPath; // desktop: the picture's file; empty when there is none
};

// The user's installed applications. On the desktop these are the launchers
// (.desktop entries) of the XDG data folders; the package name is the entry's
// id ("org.example.App"). Entries hidden from menus are left out.
class InstalledApps {
public:
    virtual ~InstalledApps() = default;
    virtual QList<InstalledApp> list();

    // Folders searched, most important first; empty means the XDG defaults.
    QStringList dataDirs;
    // The icon theme pictures are looked up in first; empty means the
    // desktop's own.
    QString iconTheme;

    // Whether `id` is a plausible package id: letters, digits, '.', '_' and
    // '-', at most 255 characters. Anything else never reaches the stores.
    static bool isValidPackageName(const QString &id);
};

} // namespace corvane
