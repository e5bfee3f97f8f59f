#pragma once

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

class QSocketNotifier;

namespace corvane::engine {

// A desktop-file id as the client sends it (no ".desktop"): letters, digits,
// '.', '_' and '-', at most 255 characters.
bool isDesktopId(const QString &id);
constexpr int kMaxExcludedApps = 512;

// The desktop-file id a user manager's unit stands for, by the systemd
// convention for applications: "app[-LAUNCHER]-ID-RANDOM.scope" or
// "app[-LAUNCHER]-ID[@RANDOM].service", or the slice grouping one
// application's units, "app-ID.slice" or "app-dbus\x2d:N.N\x2dID.slice";
// "\xNN" escapes in ID undone.
// Empty for any other name. A name that maps is also safe inside a quoted
// nft string: the only backslashes are those of "\xNN" escapes.
QString desktopIdOfUnit(const QString &unit);

// Where the cgroup v2 tree is and how nft names a place in it.
struct CgroupLayout {
    QString root;       // the folder holding user.slice (absolute)
    QString nftPrefix;  // root relative to /sys/fs/cgroup, where nft resolves paths ("", "unified", …)
    int rootLevel = 0;  // depth of root in the cgroup v2 hierarchy

    // From /proc/self/mountinfo text. root empty: the cgroup2 mount itself;
    // otherwise a folder inside it (tests). Nothing when cgroup v2 is not
    // mounted under /sys/fs/cgroup or root is not inside it.
    static std::optional<CgroupLayout> fromMountInfo(const QByteArray &mountInfo, const QString &root = {});
    static std::optional<CgroupLayout> find(const QString &root = {});
};

// Whether this kernel can match a socket's cgroup v2 (5.13 and later).
bool kernelMatchesCgroupV2();

// Follows one user's application scopes with inotify and tells which of them
// belong to the wanted desktop ids. Only the owner's own
// user.slice/user-UID.slice/user@UID.service/app.slice is read: another
// user's applications never match.
class AppScopeWatcher : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxScopes = 4096;  // a user making scopes without end cannot grow the sets without end

    explicit AppScopeWatcher(const CgroupLayout &layout, QObject *parent = nullptr);
    ~AppScopeWatcher() override;

    const CgroupLayout &layout() const { return _layout; }
    // The level nft matches a scope at: app.slice's children.
    int scopeLevel() const { return _layout.rootLevel + 5; }

    // Starts (or retargets) the watch; an empty id list stops it.
    void watch(qint64 uid, const QSet<QString> &ids);
    void stop();

    // The matching scopes that exist now, as nft paths, sorted. Read afresh
    // from the folder, so a caller whose load failed can ask again.
    QStringList rescan();
    QStringList current() const { return _current; }

signals:
    // The set of matching scopes changed; current() has it.
    void changed();

private:
    void rewatch();
    void onEvents();
    QString appSlice() const;

    CgroupLayout _layout;
    int _fd = -1;
    QSocketNotifier *_notifier = nullptr;
    qint64 _uid = -1;
    QSet<QString> _ids;
    QHash<int, int> _depthOfWatch;  // inotify wd -> depth below root (0..4)
    QStringList _current;
};

} // namespace corvane::engine
