/*
 * Keeps a current list of the cgroup v2 paths whose systemd units belong to a chosen set of
 * desktop ids. CgroupLayout works out from the mount table where the hierarchy lies, and
 * AppScopeWatcher joins that root to one user's app.slice. watch() sets the user and the ids,
 * places inotify watches along the path and reads the folder; after that, events on the descriptor
 * drive onEvents(). Events only say that something moved: the list itself comes from rescan(), and
 * changed() is emitted when it differs from the last one or a matching unit was touched.
 */
#include "app_scopes.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QVersionNumber>

#include <cerrno>
#include <sys/inotify.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcScopes, "corvane.engine.scopes")

namespace corvane::engine {

namespace {

const QString kCgroupFs = QStringLiteral("/sys/fs/cgroup");

int depthOf(const QString &relative)
{
    return int(relative.split(u'/', Qt::SkipEmptyParts).size());
}

// What nft gets from a path must stay inside its quotes.
bool nftSafePath(const QString &path)
{
    // The '*' admits the empty path, which is the prefix when the root is /sys/fs/cgroup itself.
    // ".." needs its own test because '.' is allowed.
    static const QRegularExpression safe(QStringLiteral("^[A-Za-z0-9._@:/-]*$"));
    return safe.match(path).hasMatch() && !path.contains(QLatin1String(".."));
}

} // namespace

bool isDesktopId(const QString &id)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9._-]{1,255}$"));
    return re.match(id).hasMatch();
}

namespace {

// Expects text matched by the patterns in desktopIdOfUnit(), where a backslash always opens
// "\xHH". It reads the two digits at i + 2 and, with the loop's own step, moves on four
// characters: "a\x2db" becomes "a-b".
QString unescapeUnit(const QString &escaped)
{
    QString out;
    for (qsizetype i = 0; i < escaped.size(); ++i) {
        if (escaped.at(i) == u'\\') {
            out += QChar(escaped.mid(i + 2, 2).toUShort(nullptr, 16));
            i += 3;
        } else {
            out += escaped.at(i);
        }
    }
    return out;
}

} // namespace

QString desktopIdOfUnit(const QString &unit)
{
    // LAUNCHER and RANDOM never hold a '-' of ID: systemd writes those as
    // "\x2d", so a raw '-' only ever separates the parts.
    static const QRegularExpression re(QStringLiteral(
        "^app-(?:[A-Za-z0-9_.]+-)?((?:[A-Za-z0-9_.]|\\\\x[0-9A-Fa-f]{2})+)"
        "(?:-[A-Za-z0-9_.]+\\.scope|(?:@[A-Za-z0-9_.]*)?\\.service)$"));
    // A slice groups one application's units: "app-ID.slice" (a terminal's
    // tabs) or "app-dbus\x2d:1.2\x2dID.slice" (started over D-Bus). A raw
    // '-' in a slice's name is hierarchy, so the whole name is one part.
    static const QRegularExpression slice(QStringLiteral("^app-((?:[A-Za-z0-9_.:]|\\\\x[0-9A-Fa-f]{2})+)\\.slice$"));
    // Applied after unescaping, so the hyphens are plain by then: "dbus-:1.2-org.example.App"
    // leaves "org.example.App".
    static const QRegularExpression dbus(QStringLiteral("^dbus-:[0-9.]+-"));
    if (unit.size() > 512)
        return {};
    QString id;
    if (const auto m = re.match(unit); m.hasMatch())
        id = unescapeUnit(m.captured(1));
    else if (const auto m = slice.match(unit); m.hasMatch())
        id = unescapeUnit(m.captured(1)).remove(dbus);
    // Tested after unescaping, since an escape can hold a character that an id must not have, such
    // as "\x2f" for '/'. A name that matched neither pattern leaves id empty, which fails too.
    return isDesktopId(id) ? id : QString();
}

std::optional<CgroupLayout> CgroupLayout::fromMountInfo(const QByteArray &mountInfo, const QString &root)
{
    for (const QByteArray &line : mountInfo.split('\n')) {
        // "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [TAGS] - FSTYPE SOURCE SUPER"
        const qsizetype dash = line.indexOf(" - ");
        if (dash < 0)
            continue;
        const QList<QByteArray> head = line.left(dash).split(' ');
        const QList<QByteArray> tail = line.mid(dash + 3).split(' ');
        if (head.size() < 5 || tail.isEmpty() || tail.at(0) != "cgroup2")
            continue;
        const QString mountRoot = QString::fromUtf8(head.at(3));
        const QString mountPoint = QDir::cleanPath(QString::fromUtf8(head.at(4)));
        // nftPrefix is cut relative to /sys/fs/cgroup, so mounts elsewhere are passed over. The
        // first cgroup2 mount that fits decides: if the wanted root is outside it, the search ends
        // with no layout.
        if (mountPoint != kCgroupFs && !mountPoint.startsWith(kCgroupFs + u'/'))
            continue;
        const QString wanted = root.isEmpty() ? mountPoint : QDir::cleanPath(root);
        if (wanted != mountPoint && !wanted.startsWith(mountPoint + u'/'))
            return std::nullopt;
        CgroupLayout layout;
        layout.root = wanted;
        layout.nftPrefix = wanted.mid(kCgroupFs.size() + 1);
        // Counts the levels above the mount as well as those below it: a mount root of "/x" and a
        // wanted root two folders under the mount point give 1 + 2 = 3.
        layout.rootLevel = depthOf(mountRoot) + depthOf(wanted.mid(mountPoint.size()));
        if (!nftSafePath(layout.nftPrefix))
            return std::nullopt;
        return layout;
    }
    return std::nullopt;
}

std::optional<CgroupLayout> CgroupLayout::find(const QString &root)
{
    QFile f(QStringLiteral("/proc/self/mountinfo"));
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return fromMountInfo(f.readAll(), root);
}

bool kernelMatchesCgroupV2()
{
    utsname u{};
    if (::uname(&u) != 0)
        return false;
    // Parsing stops at the suffix: "5.15.0-91-generic" is read as 5.15.0 and passes.
    return QVersionNumber::fromString(QString::fromLatin1(u.release)) >= QVersionNumber(5, 13);
}

AppScopeWatcher::AppScopeWatcher(const CgroupLayout &layout, QObject *parent) : QObject(parent), _layout(layout) {}

AppScopeWatcher::~AppScopeWatcher()
{
    stop();
}

QString AppScopeWatcher::appSlice() const
{
    return QStringLiteral("user.slice/user-%1.slice/user@%1.service/app.slice").arg(_uid);
}

void AppScopeWatcher::watch(qint64 uid, const QSet<QString> &ids)
{
    if (ids.isEmpty() || uid < 0) {
        stop();
        return;
    }
    // Another user means another path, and closing the descriptor drops the old watches at once.
    // For the same user it stays open and only the ids change.
    if (uid != _uid)
        stop();
    _uid = uid;
    _ids = ids;
    if (_fd < 0) {
        _fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (_fd < 0) {
            qCWarning(lcScopes) << "cannot watch application scopes:" << qt_error_string(errno);
        } else {
            _notifier = new QSocketNotifier(_fd, QSocketNotifier::Read, this);
            connect(_notifier, &QSocketNotifier::activated, this, &AppScopeWatcher::onEvents);
        }
    }
    rewatch();
    const QStringList now = rescan();
    if (now != _current) {
        _current = now;
        emit changed();
    }
}

void AppScopeWatcher::stop()
{
    // The notifier goes before the descriptor is closed, so it never listens on a number that the
    // system may already have given to another file.
    delete _notifier;
    _notifier = nullptr;
    if (_fd >= 0)
        ::close(_fd);
    _fd = -1;
    _depthOfWatch.clear();
    _uid = -1;
    _ids.clear();
    _current.clear();
}

// Watches each folder of the path to app.slice that exists; the first
// missing one is announced by its parent's watch.
void AppScopeWatcher::rewatch()
{
    if (_fd < 0)
        return;
    const QStringList parts = appSlice().split(u'/');
    QString path = _layout.root;
    // Depth 0 is the root itself and depth n the folder named by parts[n - 1], so parts.size() is
    // app.slice. onEvents() relies on this numbering.
    for (int depth = 0; depth <= parts.size(); ++depth) {
        if (depth > 0)
            path += u'/' + parts.at(depth - 1);
        // Adding a folder that is already watched returns its existing descriptor, so this can be
        // repeated at will; a folder made anew gets a new one.
        const int wd = ::inotify_add_watch(_fd, QFile::encodeName(path).constData(),
                                           IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF
                                               | IN_MOVE_SELF | IN_ONLYDIR);
        if (wd < 0)
            break;
        _depthOfWatch.insert(wd, depth);
    }
}

namespace {

qint64 monotonicNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

void AppScopeWatcher::onEvents()
{
    // The monotonic clock, so a bench can set these beside its own mkdir.
    const qint64 woke = lcScopes().isDebugEnabled() ? monotonicNs() : 0;
    const QStringList parts = appSlice().split(u'/');
    bool rewatchNeeded = false;
    // A matching scope removed and made again under its name leaves the
    // list as it was, but the set's element is stale: load it anyway.
    bool touched = false;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(_fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t off = 0; off < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buffer + off);
            // Steps past the name, whose padding is counted in len, before any "continue" below;
            // otherwise those would read the same event forever.
            off += ssize_t(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) {
                rewatchNeeded = true;
                continue;
            }
            const int depth = _depthOfWatch.value(e->wd, -1);
            if (e->mask & IN_IGNORED) {
                _depthOfWatch.remove(e->wd);
                rewatchNeeded = true;
                continue;
            }
            if (depth < 0)
                continue;
            // Inside app.slice a name matters if it belongs to a chosen id; higher up, only if it
            // is the next folder of the path, such as "user-1000.slice" at depth 1 for user 1000.
            if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF))
                rewatchNeeded = true;
            else if (depth == parts.size() && e->len && _ids.contains(desktopIdOfUnit(QString::fromUtf8(e->name))))
                touched = true;
            else if (depth < parts.size() && e->len && parts.at(depth) == QString::fromUtf8(e->name))
                rewatchNeeded = true;
        }
    }
    // Watches come before the reading, so a unit that appears in between is either in the listing
    // or announced by a further event.
    if (rewatchNeeded)
        rewatch();
    // Reading the folder again is cheaper than keeping a model of it right
    // through every order of events.
    const QStringList now = rescan();
    const qint64 read = woke ? monotonicNs() : 0;
    if (now != _current || touched) {
        _current = now;
        emit changed();  // the guard loads the sets before this returns
        if (woke)
            qCDebug(lcScopes, "woke at %lld ns, read in %lld us, loaded in %lld us", woke, (read - woke) / 1000,
                    (monotonicNs() - read) / 1000);
    }
}

QStringList AppScopeWatcher::rescan()
{
    QStringList out;
    if (_uid < 0 || _ids.isEmpty())
        return out;
    const QString slice = appSlice();
    // Sorted by name so that an unchanged folder compares equal to _current. A folder that doesn't
    // exist yet gives an empty list.
    const QStringList names = QDir(_layout.root + u'/' + slice).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    const QString prefix = _layout.nftPrefix.isEmpty() ? slice : _layout.nftPrefix + u'/' + slice;
    for (const QString &name : names) {
        if (out.size() >= kMaxScopes) {
            qCWarning(lcScopes) << "more than" << kMaxScopes << "matching application scopes; the rest are tunnelled";
            break;
        }
        const QString id = desktopIdOfUnit(name);
        if (!id.isEmpty() && _ids.contains(id))
            out << prefix + u'/' + name;
    }
    return out;
}

} // namespace corvane::engine
