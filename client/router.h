#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <functional>

namespace corvane {

// URL-style locations mapped to screens, guarded by the session. QML sees the
// one instance as the singleton `Router`; screens only ever navigate through it.
class Router : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString location READ location NOTIFY locationChanged)
    Q_PROPERTY(QString routeName READ routeName NOTIFY locationChanged)
    Q_PROPERTY(QUrl pageUrl READ pageUrl NOTIFY locationChanged)
    Q_PROPERTY(bool inShell READ inShell NOTIFY locationChanged)
    Q_PROPERTY(QVariantMap params READ params NOTIFY locationChanged)
    Q_PROPERTY(bool canPop READ canPop NOTIFY locationChanged)
    Q_PROPERTY(QUrl shellUrl READ shellUrl CONSTANT)
    Q_PROPERTY(QVariantList pages READ pages NOTIFY locationChanged)

public:
    struct Route {
        QString pattern;  // "/join/:token"
        QString name;     // "join"
        QString page;     // QML file inside the module
        bool shell;       // inside the main shell
    };

    // What the redirect needs to know about the session.
    struct Session {
        std::function<bool()> isLoading;
        std::function<bool()> isSignedIn;
        std::function<bool()> splashGateOpen;
    };

    static constexpr int kMaxRedirects = 5;
    static const QList<Route> &routes();
    static QString shellPage();
    static QString placeholderPage();

    explicit Router(Session session, QString initialLocation = QStringLiteral("/splash"), QObject *parent = nullptr);

    static Router *create(QQmlEngine *engine, QJSEngine *);
    void attachTo(QQmlEngine *engine);

    QString location() const { return m_stack.isEmpty() ? QString() : m_stack.constLast(); }
    QString routeName() const;
    QUrl pageUrl() const;
    bool inShell() const;
    QVariantMap params() const;
    bool canPop() const { return m_stack.size() > 1; }
    QStringList stack() const { return m_stack; }
    // The pages the root shows, bottom first, one per stacked location: each
    // {"key", "location", "source", "pageUrl"}. Shell locations share the key
    // "shell" and the shell as their source (pageUrl is then the tab screen),
    // so the shell stays while its tab changes; any other page is known by
    // its location.
    QVariantList pages() const;
    // The main shell's page; empty while the build has no shell.
    QUrl shellUrl() const;

    // Replaces the current location.
    Q_INVOKABLE void go(const QString &location);
    // Puts a location on top of the current one (only the support chat).
    Q_INVOKABLE void push(const QString &location);
    // Back to the location below; false when there is none.
    Q_INVOKABLE bool pop();
    // Runs the redirect again for the current location (session or gate changed).
    Q_INVOKABLE void refresh();

    // Where `location` must go instead, or empty to stay.
    QString redirect(const QString &location) const;
    static bool _isAuthRoute(const QString &location);
    // The route a location matches, with its path parameters; null when none.
    static const Route *match(const QString &location, QVariantMap *params = nullptr);
    // The QML page of a route: its screen when the module has it, else the placeholder.
    static QUrl pageFor(const Route &route);

signals:
    void locationChanged();

private:
    QString resolve(const QString &location) const;
    void setStack(QStringList stack);

    Session m_session;
    QStringList m_stack;
};

} // namespace corvane
