/*
 * Turns location strings into the pages QML shows, and keeps a stack of them whose last entry is
 * the current one. Each navigation call runs a location through resolve(), which repeats
 * redirect() until the session state lets it stay, then gives a whole new stack to setStack(),
 * which emits the one change signal. The getters keep no state: they match stacked locations
 * against the route table when read. attachTo() must run before QML first asks for the singleton,
 * because create() only looks up what was attached.
 */
#include "router.h"

#include <QFile>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcRouter, "corvane.router")

namespace corvane {

namespace {
const QString kModuleRoot = QStringLiteral(":/qt/qml/Corvane/");

// Reduces a location to the part that routes are compared on: "/login/?next=1#top" becomes
// "/login". The slash goes last because cutting the query can expose it, and a lone "/" is kept
// since it is the home route.
QString pathOf(const QString &location)
{
    QString path = location;
    const int q = path.indexOf(QLatin1Char('?'));
    if (q >= 0)
        path.truncate(q);
    const int h = path.indexOf(QLatin1Char('#'));
    if (h >= 0)
        path.truncate(h);
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// The log names the route, never the location: path parameters are tokens.
QString forLog(const QString &location)
{
    const Router::Route *route = Router::match(location);
    return route ? route->pattern : QStringLiteral("(no route)");
}
} // namespace

const QList<Router::Route> &Router::routes()
{
    // Tried from the top, and the first match wins, so a ":" pattern would hide a literal one that
    // it also covers if that came after it. The table is static because match() gives out pointers
    // into it.
    static const QList<Route> table{
        {QStringLiteral("/splash"), QStringLiteral("splash"), QStringLiteral("features/splash/splash_screen.qml"), false},
        {QStringLiteral("/login"), QStringLiteral("login"), QStringLiteral("features/auth/login_screen.qml"), false},
        {QStringLiteral("/bind-email"), QStringLiteral("bind-email"), QStringLiteral("features/auth/bind_email_screen.qml"), false},
        {QStringLiteral("/qr-confirm/:token"), QStringLiteral("qr-confirm"), QStringLiteral("features/auth/qr_confirm_screen.qml"), false},
        {QStringLiteral("/join/:token"), QStringLiteral("join"), QStringLiteral("features/devices/join_screen.qml"), false},
        {QStringLiteral("/support"), QStringLiteral("support"), QStringLiteral("features/support/support_screen.qml"), false},
        {QStringLiteral("/"), QStringLiteral("home"), QStringLiteral("features/home/home_screen.qml"), true},
        {QStringLiteral("/locations"), QStringLiteral("locations"), QStringLiteral("features/locations/locations_screen.qml"), true},
        {QStringLiteral("/devices"), QStringLiteral("devices"), QStringLiteral("features/devices/devices_screen.qml"), true},
        {QStringLiteral("/settings"), QStringLiteral("settings"), QStringLiteral("features/settings/settings_screen.qml"), true},
        {QStringLiteral("/bind-telegram"), QStringLiteral("bind-telegram"), QStringLiteral("features/auth/bind_telegram_screen.qml"), true},
    };
    return table;
}

QString Router::shellPage() { return QStringLiteral("features/shell/main_shell.qml"); }
QString Router::placeholderPage() { return QStringLiteral("placeholder_page.qml"); }

Router::Router(Session session, QString initialLocation, QObject *parent)
    : QObject(parent), m_session(std::move(session))
{
    // The session callbacks are called here already, so they must be set and usable before the
    // router is built. No signal is sent for this first location.
    m_stack << resolve(initialLocation);
}

Router *Router::create(QQmlEngine *engine, QJSEngine *)
{
    auto *router = engine->property("corvaneRouter").value<Router *>();
    Q_ASSERT_X(router, "Router", "the root attaches the router before loading QML");
    // The engine would otherwise take the singleton for its own and could delete an object that
    // C++ still holds.
    QJSEngine::setObjectOwnership(router, QJSEngine::CppOwnership);
    return router;
}

void Router::attachTo(QQmlEngine *engine)
{
    engine->setProperty("corvaneRouter", QVariant::fromValue(this));
}

const Router::Route *Router::match(const QString &location, QVariantMap *params)
{
    const QString path = pathOf(location);
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const Route &route : routes()) {
        const QStringList pattern = route.pattern.split(QLatin1Char('/'));
        if (pattern.size() != parts.size())
            continue;
        QVariantMap found;
        bool ok = true;
        for (int i = 0; i < pattern.size() && ok; ++i) {
            if (pattern.at(i).startsWith(QLatin1Char(':'))) {
                // An empty segment is no value for a parameter, so "/join//" does not match.
                // Decoding comes after the split, which keeps an encoded slash, as in "a%2Fb",
                // inside one parameter.
                ok = !parts.at(i).isEmpty();
                found.insert(pattern.at(i).mid(1), QUrl::fromPercentEncoding(parts.at(i).toUtf8()));
            } else {
                ok = pattern.at(i) == parts.at(i);
            }
        }
        if (ok) {
            if (params)
                *params = found;
            return &route;
        }
    }
    return nullptr;
}

QUrl Router::pageFor(const Route &route)
{
    // QFile reads resources under ":/" and the QML engine under "qrc:/"; both spell the same
    // module folder.
    const QString page = QFile::exists(kModuleRoot + route.page) ? route.page : placeholderPage();
    return QUrl(QStringLiteral("qrc:/qt/qml/Corvane/") + page);
}

QUrl Router::shellUrl() const
{
    if (!QFile::exists(kModuleRoot + shellPage()))
        return {};
    return QUrl(QStringLiteral("qrc:/qt/qml/Corvane/") + shellPage());
}

bool Router::_isAuthRoute(const QString &location)
{
    // Compared by prefix so that locations with a token, such as "/join/abc", count too.
    for (const char *prefix : {"/login", "/bind-email", "/bind-telegram", "/qr-confirm", "/join"})
        if (location.startsWith(QLatin1String(prefix)))
            return true;
    return false;
}

QString Router::redirect(const QString &location) const
{
    const QString path = pathOf(location);
    if (m_session.isLoading())
        return path == QLatin1String("/splash") ? QString() : QStringLiteral("/splash");
    // The gate holds only a location that is already the splash; others go on to the sign-in
    // checks even while it is closed.
    if (path == QLatin1String("/splash") && !m_session.splashGateOpen())
        return {};
    const bool signedIn = m_session.isSignedIn();
    if (path == QLatin1String("/splash"))
        return signedIn ? QStringLiteral("/") : QStringLiteral("/login");
    if (!signedIn && !_isAuthRoute(path))
        return QStringLiteral("/login");
    if (signedIn && path.startsWith(QLatin1String("/login")))
        return QStringLiteral("/");
    return {};
}

QString Router::resolve(const QString &location) const
{
    QString current = location;
    // Signed out with the gate open, "/splash" leads to "/login", where redirect() has nothing
    // more to ask, so two calls settle it. The limit ends a chain that does not settle; the last
    // location reached is then used.
    for (int i = 0; i < kMaxRedirects; ++i) {
        const QString next = redirect(current);
        if (next.isEmpty() || next == current)
            return current;
        current = next;
    }
    qCWarning(lcRouter) << "too many redirects from" << forLog(location);
    return current;
}

QString Router::routeName() const
{
    const Route *r = match(location());
    return r ? r->name : QString();
}

QUrl Router::pageUrl() const
{
    const Route *r = match(location());
    return r ? pageFor(*r) : QUrl(QStringLiteral("qrc:/qt/qml/Corvane/") + placeholderPage());
}

bool Router::inShell() const
{
    const Route *r = match(location());
    return r && r->shell;
}

QVariantMap Router::params() const
{
    QVariantMap p;
    match(location(), &p);
    return p;
}

QVariantList Router::pages() const
{
    QVariantList list;
    const QUrl shell = shellUrl();
    for (const QString &location : m_stack) {
        const Route *r = match(location);
        const QUrl page = r ? pageFor(*r) : QUrl(QStringLiteral("qrc:/qt/qml/Corvane/") + placeholderPage());
        const bool inShell = r && r->shell && !shell.isEmpty();
        list << QVariantMap{{QStringLiteral("key"), inShell ? QStringLiteral("shell") : location},
                            {QStringLiteral("location"), location},
                            {QStringLiteral("source"), inShell ? shell : page},
                            {QStringLiteral("pageUrl"), page}};
    }
    return list;
}

void Router::setStack(QStringList stack)
{
    if (stack == m_stack)
        return;
    m_stack = std::move(stack);
    qCInfo(lcRouter) << "location" << forLog(location());
    emit locationChanged();
}

void Router::go(const QString &location)
{
    if (!location.startsWith(QLatin1Char('/')))
        return;
    // The whole stack is replaced, not only its top, so there is nothing to pop afterwards.
    setStack({resolve(location)});
}

void Router::push(const QString &location)
{
    if (!location.startsWith(QLatin1Char('/')))
        return;
    const QString target = resolve(location);
    if (target != location) {
        // A redirected push lands like a go.
        setStack({target});
        return;
    }
    QStringList stack = m_stack;
    stack << target;
    setStack(stack);
}

bool Router::pop()
{
    if (m_stack.size() <= 1)
        return false;
    QStringList stack = m_stack;
    stack.removeLast();
    // The session may have changed while this location was covered: with "/support" over "/" and
    // the user now signed out, popping gives "/login". Locations further down are checked only
    // when they come to the top.
    stack.last() = resolve(stack.last());
    setStack(stack);
    return true;
}

void Router::refresh()
{
    if (m_stack.isEmpty())
        return;
    const QString target = resolve(location());
    // An allowed top leaves the stack as it is; a redirected one drops everything beneath it too.
    if (target != location())
        setStack({target});
}

} // namespace corvane
