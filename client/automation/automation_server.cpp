/*
 * Lets a program on the same machine drive and inspect a Qt Quick window through JSON lines on a
 * loopback TCP socket. Each accepted socket gets a coroutine loop, serve(), that reads one line at
 * a time, asks for a hello first when a token is set, hands the command to execute() and writes
 * its reply back. Inspection commands walk the item tree with collect() and filter it with
 * isShown(); input commands find an item and send synthetic events to the window; navigation and
 * application state go through the hooks. Progress per connection is kept on the socket itself, in
 * the properties "busy" and "greeted".
 */
#include "automation_server.h"

#include "../core/platform/async.h"

#include <QAccessible>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMetaEnum>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QQuickItem>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcAutomation, "corvane.automation")

namespace corvane {

namespace {

// A null or undefined value drops the "value" key altogether, so ok() gives {"ok":true}, while an
// empty string or an empty object is still sent as a value.
QJsonObject ok(const QJsonValue &value = QJsonValue())
{
    QJsonObject o{{QStringLiteral("ok"), true}};
    if (!value.isUndefined() && !value.isNull())
        o.insert(QStringLiteral("value"), value);
    return o;
}

QJsonObject fail(const QString &error)
{
    return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
}

// Compares digests so the time taken says nothing about the token.
bool sameToken(const QString &given, const QString &expected)
{
    // Hashing first makes both sides 32 bytes, so b can be indexed by a's size and the loop runs
    // 32 rounds for a token of any length, an empty one included.
    const QByteArray a = QCryptographicHash::hash(given.toUtf8(), QCryptographicHash::Sha256);
    const QByteArray b = QCryptographicHash::hash(expected.toUtf8(), QCryptographicHash::Sha256);
    unsigned char diff = 0;
    // Differences are gathered with OR and judged after the loop; returning at the first unequal
    // byte would make the time depend on where it is.
    for (int i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return diff == 0;
}

// The error line is written before disconnectFromHost(), which lets pending data go out before it
// closes, so the client can still read why.
void refuse(QTcpSocket *socket, const QString &error)
{
    qCWarning(lcAutomation).noquote() << "automation connection refused:" << error;
    socket->write(QJsonDocument(fail(error)).toJson(QJsonDocument::Compact) + '\n');
    socket->flush();
    socket->disconnectFromHost();
}

bool isUnder(const QString &path, const QString &root)
{
    // The added slash keeps siblings out: root /tmp accepts /tmp and /tmp/a but not /tmpfoo. A
    // root of / is used as it stands, because // would match nothing. The test is plain text, so
    // both paths must already be resolved; an empty root, as canonicalFilePath() gives for a
    // missing folder, matches nothing.
    return !root.isEmpty() && (path == root || path.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/')));
}

bool isTextItem(const QQuickItem *item)
{
    // Labels and QML types rooted in Text derive from QQuickText too.
    return item->inherits("QQuickText");
}

bool isInputItem(const QQuickItem *item)
{
    // inherits() compares class names along the meta-object chain, so no private Qt Quick header
    // is needed and derived controls such as TextField and TextArea match too.
    return item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit");
}

// Visible on screen: visible, not fully transparent up the tree, inside the window
// and inside every clipping ancestor.
bool isShown(const QQuickItem *item, const QQuickWindow *window)
{
    // isVisible() already takes hidden ancestors into account; opacity() is the item's own value,
    // which is why the loop below asks each ancestor for it.
    if (!item->isVisible() || item->width() <= 0 || item->height() <= 0)
        return false;
    QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    for (const QQuickItem *p = item; p; p = p->parentItem()) {
        if (p->opacity() <= 0.01)
            return false;
        // Each clipping ancestor narrows what the previous ones left. An item spanning x 0 to 100
        // keeps 80 to 100 inside a clip of 80 to 200, and a further clip of 0 to 50 leaves
        // nothing, so it counts as hidden. The item's own clip cuts its children, not itself.
        if (p != item && p->clip()) {
            rect = rect.intersected(p->mapRectToScene(QRectF(0, 0, p->width(), p->height())));
            if (rect.isEmpty())
                return false;
        }
    }
    // A partial overlap is enough: an item half scrolled out of the window still counts as shown.
    return rect.intersects(QRectF(0, 0, window->width(), window->height()));
}

// Where the item sits on its page as if nothing were scrolled, so that
// positions taken at different scroll offsets compare: [x, y, width, height].
QJsonArray pageRect(const QQuickItem *item)
{
    QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    for (const QQuickItem *p = item->parentItem(); p; p = p->parentItem()) {
        if (!p->inherits("QQuickFlickable"))
            continue;
        // Scrolling moves content by contentY minus originY, so adding that back undoes it: an
        // item seen at y 120 in a list with contentY 300 and originY 0 sits at 420. Nested areas
        // add up. The origin is subtracted because a view such as ListView may shift where its
        // content starts.
        rect.translate(p->property("contentX").toReal() - p->property("originX").toReal(),
                       p->property("contentY").toReal() - p->property("originY").toReal());
    }
    return {qRound(rect.x()), qRound(rect.y()), qRound(rect.width()), qRound(rect.height())};
}

// Where the outermost scrolling area around the item shows on screen:
// [x, y, width, height], or nothing when the item does not scroll.
QJsonValue viewport(const QQuickItem *item)
{
    // Overwritten at each match on the way up, so the last one found, the outermost, wins. The
    // null result lets callers leave the key out.
    const QQuickItem *outer = nullptr;
    for (const QQuickItem *p = item->parentItem(); p; p = p->parentItem())
        if (p->inherits("QQuickFlickable"))
            outer = p;
    if (!outer)
        return QJsonValue();
    const QRectF r = outer->mapRectToScene(QRectF(0, 0, outer->width(), outer->height()));
    return QJsonArray{qRound(r.x()), qRound(r.y()), qRound(r.width()), qRound(r.height())};
}

// Lists the item before its children, depth first. Callers that take the first match depend on
// this order. A hidden item ends the descent, as nothing below it can be visible.
void collect(QQuickItem *item, QList<QQuickItem *> &out)
{
    if (!item->isVisible())
        return;
    out.append(item);
    const auto children = item->childItems();
    for (QQuickItem *c : children)
        collect(c, out);
}

Qt::Key keyFor(const QString &name)
{
    // Names are case-sensitive: "enter" falls through to Key_unknown, which sendKey() refuses.
    // Enter and Return share one key code, so only Key_Return needs text there.
    static const QHash<QString, Qt::Key> keys{
        {QStringLiteral("Enter"), Qt::Key_Return}, {QStringLiteral("Return"), Qt::Key_Return},
        {QStringLiteral("Escape"), Qt::Key_Escape}, {QStringLiteral("Back"), Qt::Key_Back},
        {QStringLiteral("Left"), Qt::Key_Left},     {QStringLiteral("Right"), Qt::Key_Right},
        {QStringLiteral("Up"), Qt::Key_Up},         {QStringLiteral("Down"), Qt::Key_Down},
        {QStringLiteral("Tab"), Qt::Key_Tab},       {QStringLiteral("Select"), Qt::Key_Select},
        {QStringLiteral("Space"), Qt::Key_Space},   {QStringLiteral("Backspace"), Qt::Key_Backspace},
    };
    return keys.value(name, Qt::Key_unknown);
}

} // namespace

// The window is watched through a QPointer, not owned, and may go away first; methods test it
// before use. Any hook may be left empty, since execute() checks each before calling it.
AutomationServer::AutomationServer(QQuickWindow *window, Hooks hooks, QObject *parent)
    : QObject(parent), m_window(window), m_hooks(std::move(hooks))
{
}

// Port 0 lets the system choose a free port, which port() then reports. After a failure m_server
// stays set, but serverPort() gives 0 for a server that is not listening.
bool AutomationServer::listen(quint16 port)
{
    m_server = new QTcpServer(this);
    if (!m_server->listen(QHostAddress::LocalHost, port)) {
        qCWarning(lcAutomation) << "cannot listen on 127.0.0.1:" << port << m_server->errorString();
        return false;
    }
    connect(m_server, &QTcpServer::newConnection, this, &AutomationServer::onConnection);
    qCInfo(lcAutomation) << "automation on 127.0.0.1:" << m_server->serverPort();
    return true;
}

int AutomationServer::openScreenshot(const QString &path)
{
    const QFileInfo file(path); // relative paths are relative to the working folder
    const QString name = file.fileName();
    // A path such as "shots/" has an empty file name, and the dot names are folders. A ".."
    // earlier in the path is no problem, because the folder check looks at where the path ends up.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return -1;
    // The folder is checked where its descriptor really points, and the file
    // is opened inside that descriptor: nothing can swap a link in between.
    const int dir = ::open(QFile::encodeName(file.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -1;
    char target[PATH_MAX];
    // On Linux this entry links to the folder the descriptor really holds, with links and dots
    // resolved: if shots is a link to /var/data, the path "shots/a.png" is judged as /var/data.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(dir);
    const ssize_t length = ::readlink(self.constData(), target, sizeof target - 1);
    // readlink() adds no terminating zero, so the byte array is built from the returned length; a
    // failed call gives -1 and ends as an empty folder, refused below.
    const QString folder = length > 0 ? QFile::decodeName(QByteArray(target, int(length))) : QString();
    // The roots are made canonical because folder is fully resolved: a temporary folder reached
    // through a link would otherwise never match as a prefix.
    if (folder.isEmpty()
        || !(isUnder(folder, QFileInfo(QDir::tempPath()).canonicalFilePath())
             || isUnder(folder, QFileInfo(QDir::currentPath()).canonicalFilePath()))) {
        ::close(dir);
        return -1;
    }
    // No link followed, and nothing that would block or write elsewhere (a
    // pipe, a device, a second name of another file).
    const int fd = ::openat(dir, QFile::encodeName(name).constData(),
                            O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    ::close(dir);
    // A link as the last part fails here because of O_NOFOLLOW, and a pipe without a reader fails
    // at once instead of blocking.
    if (fd < 0)
        return -1;
    struct stat st {};
    // The order matters: the file is emptied only after it has proved to be a regular file with a
    // single name. Truncating in openat() would already have destroyed the content of a file that
    // is then refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and has to close it.
    return fd;
}

quint16 AutomationServer::port() const
{
    return m_server ? m_server->serverPort() : 0;
}

void AutomationServer::onConnection()
{
    // Several connections may be waiting by the time the slot runs, so all of them are taken.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        // A pending socket belongs to the QTcpServer at first; here it becomes a child of this
        // object, and goes earlier if it disconnects.
        socket->setParent(this);
        // Data can arrive while serve() is suspended in a wait command. A second serve() on the
        // same socket would then run later commands before the waiting one has replied.
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            if (socket->property("busy").toBool())
                return; // the running loop picks the new lines up
            serve(socket);
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

QCoro::Task<> AutomationServer::serve(QTcpSocket *socket)
{
    // The socket or this object can be destroyed while a command is suspended, so both are watched
    // and tested again after the co_await.
    QPointer<QTcpSocket> guard(socket);
    QPointer<AutomationServer> self(this);
    // Cleared at the normal end of the loop. The refusals leave it set, so lines that still arrive
    // on a closing connection start no new run.
    socket->setProperty("busy", true);
    // Commands of one connection run one after another, in order.
    while (guard && self && guard->canReadLine()) {
        const QByteArray line = guard->readLine().trimmed();
        // Blank lines get no reply, so a client that pairs replies with lines must not count them.
        if (line.isEmpty())
            continue;
        QJsonParseError err;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
        QJsonObject reply;
        const bool greeted = !m_token || guard->property("greeted").toBool();
        // Malformed or non-object input gives an empty object here, hence no "hello". Before the
        // greeting such a line closes the connection; afterwards it gets an error reply and
        // reading goes on.
        const QJsonObject command = doc.object();
        const bool isHello = command.value(QStringLiteral("cmd")).toString() == QLatin1String("hello");
        if (!greeted && !isHello) {
            refuse(guard, QStringLiteral("hello with the token first"));
            co_return;
        }
        if (err.error != QJsonParseError::NoError || !doc.isObject()) {
            reply = fail(QStringLiteral("not a JSON object"));
        } else if (isHello) {
            // Without a token a hello is answered with ok whatever it carries, so clients may send
            // it in either case. A later hello is checked again, and a wrong token then closes a
            // greeted connection too.
            if (m_token && !sameToken(command.value(QStringLiteral("token")).toString(), *m_token)) {
                refuse(guard, QStringLiteral("wrong token"));
                co_return;
            }
            guard->setProperty("greeted", true);
            reply = ok();
        } else {
            reply = co_await execute(command);
        }
        if (!guard || !self)
            co_return;
        // Compact JSON escapes line breaks inside strings, so the added newline is the only one
        // and marks the end of the reply.
        guard->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
        guard->flush();
    }
    if (guard) {
        guard->setProperty("busy", false);
        // What is left is a line whose newline has not come yet. It stays buffered for the next
        // readyRead, but past 1 MiB (1 << 20 = 1048576 bytes) the connection is dropped.
        if (guard->bytesAvailable() > (1 << 20))
            guard->abort();
    }
}

QStringList AutomationServer::visibleTexts() const
{
    if (!m_window)
        return {};
    QList<QQuickItem *> items;
    collect(m_window->contentItem(), items);
    struct Entry {
        QPointF pos;
        int order;
        QString text;
    };
    QList<Entry> entries;
    int order = 0;
    for (QQuickItem *item : std::as_const(items)) {
        // Inputs count as well, so text typed into a field shows up here and can be waited for.
        if (!(isTextItem(item) || isInputItem(item)) || !isShown(item, m_window))
            continue;
        const QString text = item->property("text").toString().trimmed();
        if (text.isEmpty())
            continue;
        entries.append({item->mapToScene(QPointF(0, 0)), order++, text});
    }
    // Tops at y 101 and 103 differ by 2, so x decides and the left one comes first; at 101 and 106
    // the difference is 5 and y decides.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        // Rows within 4 px count as one line.
        if (std::abs(a.pos.y() - b.pos.y()) > 4)
            return a.pos.y() < b.pos.y();
        if (a.pos.x() != b.pos.x())
            return a.pos.x() < b.pos.x();
        // Items at the same spot keep tree order, the outer one first.
        return a.order < b.order;
    });
    QStringList out;
    for (const Entry &e : entries)
        out << e.text;
    return out;
}

QJsonArray AutomationServer::accessibleItems() const
{
    QJsonArray out;
    if (!m_window)
        return out;
    // Controls publish their names and roles only while accessibility is on.
    if (!QAccessible::isActive())
        QAccessible::setActive(true);
    QList<QQuickItem *> items;
    collect(m_window->contentItem(), items);
    struct Entry {
        QPointF pos;
        int order;
        QJsonObject value;
    };
    QList<Entry> entries;
    const QMetaEnum roles = QMetaEnum::fromType<QAccessible::Role>();
    for (QQuickItem *item : std::as_const(items)) {
        // Interactive: reachable by Tab, a button or a text input.
        const bool interactive = item->activeFocusOnTab() || item->inherits("QQuickAbstractButton") || isInputItem(item);
        if (!interactive || !isShown(item, m_window))
            continue;
        bool enabled = true;
        for (QQuickItem *p = item; p; p = p->parentItem())
            enabled = enabled && p->isEnabled();
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(item);
        const QString name = iface ? iface->text(QAccessible::Name).trimmed() : QString();
        // valueToKey() gives null for a role without a key, which becomes an empty string, the
        // same as for an item without an accessible interface.
        const QString role = iface ? QString::fromLatin1(roles.valueToKey(iface->role())) : QString();
        QJsonObject value{{QStringLiteral("name"), name}, {QStringLiteral("role"), role}};
        if (!item->objectName().isEmpty())
            value.insert(QStringLiteral("objectName"), item->objectName());
        // What and where an unnamed control is, so that it can be found.
        if (name.isEmpty()) {
            value.insert(QStringLiteral("type"), QString::fromLatin1(item->metaObject()->className()));
            const QPointF at = item->mapToScene(QPointF(0, 0));
            // Window coordinates, cut to whole pixels, whereas "rect" below has scrolling undone;
            // the two differ once the page is scrolled.
            value.insert(QStringLiteral("at"), QStringLiteral("%1,%2").arg(int(at.x())).arg(int(at.y())));
        }
        // Written only when false, so a missing key means enabled. Disabled controls are listed
        // here, though a search by text in findVisible() passes over them.
        if (!enabled)
            value.insert(QStringLiteral("enabled"), false);
        value.insert(QStringLiteral("tabStop"), item->activeFocusOnTab());
        value.insert(QStringLiteral("rect"), pageRect(item));
        if (const QJsonValue v = viewport(item); !v.isNull())
            value.insert(QStringLiteral("viewport"), v);
        entries.append({item->mapToScene(QPointF(0, 0)), int(entries.size()), value});
    }
    // The sort is stable, so items with equal positions keep the tree order in which collect()
    // found them.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        if (qAbs(a.pos.y() - b.pos.y()) > 2)
            return a.pos.y() < b.pos.y();
        return a.pos.x() < b.pos.x();
    });
    for (const Entry &e : entries)
        out.append(e.value);
    return out;
}

QJsonValue AutomationServer::focusedItem() const
{
    if (!m_window)
        return QJsonValue();
    QQuickItem *focused = m_window->activeFocusItem();
    // The control that holds the focus (the input inside a field holds it for its field).
    QQuickItem *stop = focused;
    // Climbs from the focused item to the nearest Tab stop. If there is none, the focused item
    // itself is reported, with "tabStop" false.
    for (QQuickItem *p = focused; p; p = p->parentItem())
        if (p->activeFocusOnTab()) {
            stop = p;
            break;
        }
    // Focus on the content item means that no control in particular has it, so this counts as
    // none.
    if (!stop || stop == m_window->contentItem())
        return QJsonValue();
    if (!QAccessible::isActive())
        QAccessible::setActive(true);
    const QMetaEnum roles = QMetaEnum::fromType<QAccessible::Role>();
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(stop);
    QJsonObject value{{QStringLiteral("name"), iface ? iface->text(QAccessible::Name).trimmed() : QString()},
                      {QStringLiteral("role"), iface ? QString::fromLatin1(roles.valueToKey(iface->role())) : QString()},
                      {QStringLiteral("tabStop"), stop->activeFocusOnTab()},
                      {QStringLiteral("rect"), pageRect(stop)},
                      {QStringLiteral("shown"), isShown(stop, m_window)}};
    if (const QJsonValue v = viewport(stop); !v.isNull())
        value.insert(QStringLiteral("viewport"), v);
    if (!stop->objectName().isEmpty())
        value.insert(QStringLiteral("objectName"), stop->objectName());
    return value;
}

QQuickItem *AutomationServer::findVisible(const QString &text, const QString &name) const
{
    if (!m_window)
        return nullptr;
    // The first match in tree order wins, which need not be the topmost or leftmost on screen.
    QList<QQuickItem *> items;
    collect(m_window->contentItem(), items);
    for (QQuickItem *item : std::as_const(items)) {
        if (!isShown(item, m_window))
            continue;
        // A given name takes over completely: the text is ignored, and a disabled item still
        // matches.
        if (!name.isEmpty()) {
            if (item->objectName() == name)
                return item;
            continue;
        }
        // The whole trimmed text must be equal, case included: "Save" does not find "Save as".
        // Inputs are left out, so a label is found rather than a field that holds the same words.
        if (!isTextItem(item) || item->property("text").toString().trimmed() != text)
            continue;
        // The nearest enabled ancestor is what a finger would hit; skip disabled controls.
        bool enabled = true;
        for (QQuickItem *p = item; p; p = p->parentItem())
            enabled = enabled && p->isEnabled();
        // A disabled match does not end the search; a later enabled item with the same text is
        // still taken.
        if (enabled)
            return item;
    }
    return nullptr;
}

bool AutomationServer::click(QQuickItem *item)
{
    if (!m_window || !item)
        return false;
    // An item of 100 by 40 at (10, 20) is clicked at (60, 40). The events go to the window, which
    // does its own hit testing, so whatever lies on top at that point receives them. The item is
    // not touched after this line, so a handler may delete it.
    const QPointF center = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    const QPoint global = m_window->mapToGlobal(center.toPoint());
    // Each event is made only when it is sent: a mouse event shares the
    // device's one persistent point, so a release made early turns the press
    // into a release and no control sees a click.
    {
        QMouseEvent press(QEvent::MouseButtonPress, center, center, global, Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QGuiApplication::sendEvent(m_window, &press);
    }
    // The second button argument is the state after the event: nothing is held any more, hence
    // NoButton.
    QMouseEvent release(QEvent::MouseButtonRelease, center, center, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QGuiApplication::sendEvent(m_window, &release);
    return true;
}

bool AutomationServer::sendKey(const QString &name)
{
    const Qt::Key key = keyFor(name);
    if (key == Qt::Key_unknown || !m_window)
        return false;
    // Text inputs insert the text of a key event, not its code, so Return and Space need one; the
    // other keys act by code alone.
    const QString text = key == Qt::Key_Return ? QStringLiteral("\r") : key == Qt::Key_Space ? QStringLiteral(" ") : QString();
    // Unlike the mouse events in click(), key events share no persistent point, so both can be
    // made up front. The window passes them to the item with the active focus.
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QGuiApplication::sendEvent(m_window, &press);
    QGuiApplication::sendEvent(m_window, &release);
    return true;
}

void AutomationServer::typeText(const QString &text)
{
    // Sends key code 0 with just the text, which is what inputs insert. There is no window check
    // here: execute() has made one, and has focused the target before calling.
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QGuiApplication::sendEvent(m_window, &press);
        QGuiApplication::sendEvent(m_window, &release);
    }
}

// Takes the command by value because a coroutine can outlive its caller's argument. Only "wait"
// suspends; the other commands finish in one go.
QCoro::Task<QJsonObject> AutomationServer::execute(QJsonObject command)
{
    QPointer<AutomationServer> self(this);
    const QString cmd = command.value(QStringLiteral("cmd")).toString();
    if (!m_window)
        co_return fail(QStringLiteral("no window"));

    if (cmd == QLatin1String("location"))
        co_return ok(m_hooks.location ? m_hooks.location() : QString());
    if (cmd == QLatin1String("texts"))
        co_return ok(QJsonArray::fromStringList(visibleTexts()));
    if (cmd == QLatin1String("a11y"))
        co_return ok(accessibleItems());
    if (cmd == QLatin1String("focus"))
        co_return ok(focusedItem()); // no value when nothing holds the focus
    if (cmd == QLatin1String("state"))
        co_return ok(m_hooks.state ? m_hooks.state() : QJsonObject());
    if (cmd == QLatin1String("go")) {
        const QString location = command.value(QStringLiteral("location")).toString();
        if (!location.startsWith(QLatin1Char('/')) || !m_hooks.go)
            co_return fail(QStringLiteral("location must start with /"));
        // The reply says that the hook was called, not that the new screen is up; a "wait" on the
        // location can follow for that.
        m_hooks.go(location);
        co_return ok();
    }
    if (cmd == QLatin1String("screenshot")) {
        const QString path = command.value(QStringLiteral("path")).toString();
        if (path.isEmpty())
            co_return fail(QStringLiteral("path missing"));
        // Grabbed before the file is opened, so a failed grab neither creates nor empties a file.
        const QImage image = m_window->grabWindow();
        if (image.isNull())
            co_return fail(QStringLiteral("cannot grab the window"));
        const int fd = openScreenshot(path);
        if (fd < 0)
            co_return fail(QStringLiteral("screenshots go under the temporary or the working folder only"));
        QFile out;
        // Once open, out owns the descriptor and closes it on each return below; if opening fails
        // it is still ours to close.
        if (!out.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            co_return fail(QStringLiteral("cannot save screenshot to %1").arg(path));
        }
        // The format is named because a file opened from a descriptor has no suffix to derive it
        // from; the path's extension has no influence.
        if (!image.save(&out, "PNG"))
            co_return fail(QStringLiteral("cannot save screenshot to %1").arg(path));
        co_return ok(path);
    }
    if (cmd == QLatin1String("click")) {
        const QString text = command.value(QStringLiteral("text")).toString();
        const QString name = command.value(QStringLiteral("name")).toString();
        if (text.isEmpty() && name.isEmpty())
            co_return fail(QStringLiteral("click needs text or name"));
        QQuickItem *item = findVisible(text, name);
        if (!item)
            co_return fail(QStringLiteral("nothing visible matches %1").arg(name.isEmpty() ? text : name));
        click(item);
        co_return ok();
    }
    if (cmd == QLatin1String("type")) {
        const QString name = command.value(QStringLiteral("name")).toString();
        QQuickItem *item = findVisible(QString(), name);
        if (!item)
            co_return fail(QStringLiteral("nothing visible is named %1").arg(name));
        // Focus the text input itself (the named item may be its frame).
        QQuickItem *input = item;
        if (!isInputItem(item)) {
            QList<QQuickItem *> inner;
            collect(item, inner);
            // The first visible input in tree order is taken. If there is none, the named item
            // itself gets the focus.
            for (QQuickItem *i : std::as_const(inner))
                if (isInputItem(i)) {
                    input = i;
                    break;
                }
        }
        // Must come before typeText(), whose events go to whichever item has the focus. Nothing is
        // cleared first, so existing text is not removed by this step.
        input->forceActiveFocus(Qt::OtherFocusReason);
        typeText(command.value(QStringLiteral("text")).toString());
        co_return ok();
    }
    if (cmd == QLatin1String("key")) {
        if (!sendKey(command.value(QStringLiteral("key")).toString()))
            co_return fail(QStringLiteral("unknown key"));
        co_return ok();
    }
    if (cmd == QLatin1String("wait")) {
        const QString text = command.value(QStringLiteral("text")).toString();
        const QString location = command.value(QStringLiteral("location")).toString();
        // The 5000 ms default also applies when the value is not a whole number, such as the
        // string "100".
        const int timeout = command.value(QStringLiteral("timeout")).toInt(5000);
        if (text.isEmpty() && location.isEmpty())
            co_return fail(QStringLiteral("wait needs text or location"));
        QElapsedTimer elapsed;
        elapsed.start();
        // Test-only: checking every 50 ms keeps this independent of each screen's signals.
        while (true) {
            if (!self || !m_window)
                co_return fail(QStringLiteral("window closed"));
            // Text takes precedence when both are given, and must equal one whole visible text,
            // not a part of it.
            const bool done = !text.isEmpty() ? visibleTexts().contains(text)
                                              : (m_hooks.location && m_hooks.location() == location);
            if (done)
                co_return ok();
            // Tested after the condition, so a timeout of 0 still makes one check. With 120 the
            // checks fall at about 0, 50, 100 and 150 ms, and the last one gives up.
            if (elapsed.elapsed() >= timeout)
                co_return fail(QStringLiteral("timed out waiting for %1").arg(text.isEmpty() ? location : text));
            // Suspending hands control back to the event loop, so the window can go on changing; a
            // blocking sleep would freeze the very screen being watched.
            co_await delay(std::chrono::milliseconds(50));
        }
    }
    co_return fail(QStringLiteral("unknown command %1").arg(cmd));
}

} // namespace corvane
