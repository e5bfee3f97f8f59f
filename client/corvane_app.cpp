/*
 * Wires the services of the registry to the QML window and drives the start-up. load() builds the
 * engine and the window, initState() starts link handling and queues the session restore, and
 * restoreSession() then asks the engine for the tunnel state and emits startupFinished. That
 * signal releases the commands waiting in handleCommand() and the connect-on-start step, so
 * setupDesktop() has to install the latter before it is emitted. Coroutines here hold a QPointer
 * to the app or the notifier where they touch it after a suspension, because it can be destroyed
 * meanwhile.
 */
#include "corvane_app.h"

#include "core/platform/app_links.h"
#include "core/platform/async.h"
#include "core/platform/autostart.h"
#include "core/platform/desktop_notifications.h"
#include "core/platform/bounded_network.h"
#include "core/platform/tunnel_channel.h"
#include "core/services/auth_service.h"
#include "core/services/deep_link_service.h"
#include "core/services/desktop_notifier.h"
#include "core/services/diagnostics.h"
#include "core/storage/storage_service.h"
#include "core/services/system_tray.h"
#include "core/services/update_service.h"
#include "core/storage/preferences.h"
#include "core/services/registry.h"
#include "core/services/ping_service.h"
#include "core/services/state_controller.h"
#include "core/services/vpn_service.h"
#include "core/services/tv.h"
#include "features/settings/settings_presets.h"
#include "router.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QLoggingCategory>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>

Q_LOGGING_CATEGORY(lcApp, "corvane.app")

namespace corvane {

// The registry is borrowed and never deleted here, so it must outlive the app. The link source is
// made at once, ahead of initState(), so appLinks() is usable from the start.
CorvaneApp::CorvaneApp(Registry *registry, QObject *parent)
    : QObject(parent), m_registry(registry), m_appLinks(std::make_unique<AppLinks>())
{
    // A later start without a link brings the running window forward.
    connect(m_appLinks.get(), &AppLinks::activationRequested, this, &CorvaneApp::showWindow);
    // The signal is not repeated, so the flag answers waits that begin after it. Connected here,
    // this slot runs before the latch that waitForStartup() connects later, so the flag is already
    // true when that wait wakes.
    connect(this, &CorvaneApp::startupFinished, this, [this] { m_startupDone = true; });
}

void CorvaneApp::showWindow()
{
    // No window before load() or during teardown: the request is then dropped.
    if (QQuickWindow *w = window()) {
        if (w->visibility() == QWindow::Minimized)
            w->showNormal();
        else
            w->show();
        // Showing a window that is already visible changes neither its stacking nor its focus, so
        // both are asked for separately.
        w->raise();
        w->requestActivate();
    }
}

CorvaneApp::~CorvaneApp()
{
    // The tray's hooks reach into this object and its window, so the tray goes while both still
    // exist. Once the engine is reset, window() gives null, and the callbacks of the members
    // destroyed after this body find no window.
    m_tray.reset();
    // Pages go before the objects they bind to.
    m_engine.reset();
}

bool CorvaneApp::hasTray() const
{
    // Three conditions: the icon was made, it is shown, and the desktop still offers a tray. The
    // last is asked afresh because a tray can vanish while the client runs, and a window hidden
    // then could not be brought back.
    return m_tray && m_tray->isVisible() && SystemTray::available();
}

void CorvaneApp::setupDesktop()
{
    // Runs after load(): without a window the event filter below is not installed, and closing
    // would not hide to the tray. It is meant for one call, since a second would add another
    // startupFinished handler.
    VpnNotifier *vpn = m_registry->vpnProvider();
    AuthNotifier *auth = m_registry->authProvider();
    PreferencesStore *prefs = m_registry->preferences();

    // Made before the notifier, whose show hook uses it. The member order also destroys the
    // notifier first.
    m_notifications = std::make_unique<DesktopNotifications>();
    DesktopNotifier::Hooks hooks;
    hooks.show = [this](DesktopNotifier::Kind kind, const QString &summary, const QString &body) {
        m_notifications->notify(DesktopNotifier::kindName(kind), summary, body);
    };
    // Tells whether the user already has the event in view: the window must be active, and the
    // page must be the one that displays this kind. With "/settings" open, Dropped gives false and
    // Expiring gives true; with "/" open it is the reverse.
    hooks.windowShows = [this](DesktopNotifier::Kind kind) {
        QQuickWindow *w = window();
        if (!w || !w->isVisible() || !w->isActive() || w->visibility() == QWindow::Minimized)
            return false;
        const QString at = router()->location();
        // There is no default label, so the compiler can warn when a new kind is added without a
        // page; the return after the switch covers values outside the enumeration.
        switch (kind) {
        case DesktopNotifier::Kind::Connected:
        case DesktopNotifier::Kind::Dropped:
        case DesktopNotifier::Kind::Blocked:
        case DesktopNotifier::Kind::Switched:
            return at == QLatin1String("/");
        case DesktopNotifier::Kind::Expiring:
            return at == QLatin1String("/settings");
        case DesktopNotifier::Kind::Update:
            return true;  // the banner stands above every tab
        case DesktopNotifier::Kind::ClosedToTray:
            return false;
        }
        return false;
    };
    // The engine holds traffic back with the kill switch after the tunnel fell.
    auto blocked = [vpn] {
        // Disconnected alone is an ordinary state; only together with this error text does it mean
        // held-back traffic. The closure holds nothing but the notifier's pointer, so copies of it
        // can serve both the notifier and the tray.
        return vpn->state().status() == VpnStatus::Disconnected && vpn->error() == VpnNotifier::kKillSwitchBlocked;
    };
    hooks.killSwitchBlocks = blocked;
    m_notifier = std::make_unique<DesktopNotifier>(hooks, prefs);
    m_notifier->watch(vpn);
    m_notifier->watch(auth);
    m_notifier->watch(UpdateService::of(m_registry));

    // Without a tray m_tray stays null, hasTray() is false, and closing the window takes its
    // normal course.
    if (SystemTray::available()) {
        SystemTray::Hooks t;
        // The hooks read the state at the moment they are called, so the menu does not depend on
        // values copied at set-up.
        t.open = [this] { showWindow(); };
        t.toggle = [vpn] { fireAndForget(vpn->toggle()); };
        t.canToggle = [auth] { return auth->isSignedIn(); };
        t.saveDiagnostics = [this] { askDiagnosticsFile(); };
        t.quit = [] { QCoreApplication::quit(); };
        // The autostart setting is read each time and not remembered, so a change made outside the
        // client is seen too.
        t.autostart = [] { return Autostart().isEnabled(); };
        t.setAutostart = [](bool on) {
            QString error;
            if (!Autostart().setEnabled(on, &error))
                qCWarning(lcApp) << error;
        };
        // A preference that was never written counts as off.
        t.connectOnStart = [prefs] { return prefs->getBool(kConnectOnStartKey).value_or(false); };
        t.setConnectOnStart = [prefs](bool on) { prefs->setBool(kConnectOnStartKey, on); };
        m_tray = std::make_unique<SystemTray>(vpn, t);
        // The tray is the connection's context, so destroying it ends the connection and the
        // lambda never runs with a null m_tray.
        connect(vpn, &VpnNotifier::changed, m_tray.get(), [this, blocked] { m_tray->setBlocked(blocked()); });
        m_tray->show();
        qCInfo(lcApp) << "tray icon shown";
    }
    // Feeds eventFilter(), which both warms the controls and turns a close into hiding.
    if (QQuickWindow *w = window())
        w->installEventFilter(this);

    // "Подключаться при запуске": once the session is back, by the button's rules.
    connect(this, &CorvaneApp::startupFinished, this, [this, vpn, auth, prefs] {
        // The preference is read when start-up finishes, not when this handler is installed.
        // toggle() takes no direction, so the Disconnected check keeps it from acting on a tunnel
        // that is already up or on its way up.
        if (prefs->getBool(kConnectOnStartKey).value_or(false) && auth->isSignedIn()
            && vpn->state().status() == VpnStatus::Disconnected) {
            qCInfo(lcApp) << "connecting at start";
            fireAndForget(vpn->toggle());
        }
    });
}

bool CorvaneApp::eventFilter(QObject *watched, QEvent *event)
{
    // The controls' style waits for the user's first reach for the window
    // (the pointer or a key): a client left alone, in the tray, never loads it.
    if (!m_controlsWarm && watched == window()) {
        // These events are only observed: they fall through to the base class below and still
        // reach the window.
        switch (event->type()) {
        case QEvent::Enter:
        case QEvent::MouseMove:
        case QEvent::MouseButtonPress:
        case QEvent::KeyPress:
        case QEvent::Wheel:
        case QEvent::TouchBegin:
            // Set before the call, so the warm-up is requested once however many events follow.
            m_controlsWarm = true;
            // Queued, so the loading starts after the current event is delivered and does not
            // delay it. The function is found by name in the QML root, so a rename there has to be
            // repeated here.
            QMetaObject::invokeMethod(window(), "warmControls", Qt::QueuedConnection);
            break;
        default:
            break;
        }
    }
    // Closing the window keeps the client (and the tunnel) in the tray; with
    // no tray to come back from it quits as before.
    if (event->type() == QEvent::Close && watched == window() && hasTray()) {
        // Ignoring the event tells Qt that the close was refused; returning true keeps it from the
        // window's own handler. Both are needed for the window to survive and merely hide.
        event->ignore();
        window()->hide();
        // Comes after hide(), so the notice reports a window that is already gone from the screen.
        m_notifier->closedToTray();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void CorvaneApp::askDiagnosticsFile()
{
    // On the heap and without a parent, because open() returns at once and the dialog has to
    // outlive this call; the attribute below deletes it when it closes.
    auto *dialog = new QFileDialog(nullptr, QStringLiteral("Сохранить диагностику"), QDir::homePath(),
                                   QStringLiteral("Архив (*.tar.gz)"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // A hidden main window must not make the dialog's closing end the client.
    dialog->setAttribute(Qt::WA_QuitOnClose, false);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    // Added when the user types a name without a suffix: "report" is saved as "report.tar.gz".
    dialog->setDefaultSuffix(QStringLiteral("tar.gz"));
    // The time goes down to the second, so archives saved one after another get different
    // proposals: one made at 09:05:07 ends in "-090507.tar.gz".
    dialog->selectFile(QStringLiteral("corvane-diagnostics-%1.tar.gz")
                           .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"))));
    // The parentless dialog can outlast the app; a choice made after that is dropped. Cancelling
    // emits no fileSelected, so nothing is written.
    QPointer<CorvaneApp> self(this);
    connect(dialog, &QFileDialog::fileSelected, this, [self](const QString &file) {
        if (self)
            fireAndForget(self->saveDiagnostics(file));
    });
    // Window-modal and without a nested event loop, so the tunnel and other tasks go on while the
    // user chooses.
    dialog->open();
}

Router *CorvaneApp::router()
{
    // Made on first use, because load() needs it and a link callback may ask for it as well; all
    // of them must get the same router.
    if (!m_router) {
        AuthNotifier *auth = m_registry->authProvider();
        BoolState *gate = m_registry->splashGateProvider();
        // The session is passed as functions, not values, so each redirect sees the current
        // sign-in and splash state.
        Router::Session session{[auth] { return auth->isLoading(); }, [auth] { return auth->isSignedIn(); },
                                [gate] { return gate->value(); }};
        m_router = std::make_unique<Router>(session);
        // Every change of the session or of the splash gate runs the redirect again.
        connect(auth, &AuthNotifier::changed, m_router.get(), &Router::refresh);
        connect(gate, &BoolState::valueChanged, m_router.get(), &Router::refresh);
    }
    return m_router.get();
}

bool CorvaneApp::load()
{
    // Everything up to load() on the engine is preparation: import path, network factory,
    // registry, router and initial properties have to be in place before the first QML object is
    // created.
    m_engine = std::make_unique<QQmlApplicationEngine>();
    // Qt 6.4 does not look for modules in the resources' QML folder by itself;
    // without it "import Corvane" finds the C++ types but none of the QML ones.
    m_engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // Pictures the QML loads from the network are bounded like every request.
    m_engine->setNetworkAccessManagerFactory(&m_networkFactory);
    // QML controllers look the registry up through their engine when they complete, so attaching
    // it after loading would leave those of the first page without one.
    m_registry->attachTo(m_engine.get());
    router()->attachTo(m_engine.get());
    bool failed = false;
    connect(m_engine.get(), &QQmlApplicationEngine::objectCreationFailed, this, [&failed] { failed = true; });
    if (m_startMinimized)
        m_engine->setInitialProperties({{QStringLiteral("visible"), false}});
    // A resource URL loads synchronously, so the root objects can be checked on the next line.
    m_engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Corvane/Main.qml")));
    if (failed || m_engine->rootObjects().isEmpty()) {
        qCCritical(lcApp) << "the main window could not be created";
        return false;
    }
    // Without a tray to come back from, a minimised start is a minimised window.
    if (m_startMinimized && !SystemTray::available())
        window()->showMinimized();
    return true;
}

QQuickWindow *CorvaneApp::window() const
{
    // Looked up on each call, not stored, so it cannot dangle. Null before load(), after a failed
    // load, during teardown, and when the first root is not a window.
    if (!m_engine || m_engine->rootObjects().isEmpty())
        return nullptr;
    return qobject_cast<QQuickWindow *>(m_engine->rootObjects().constFirst());
}

void CorvaneApp::initState()
{
    // A second pass would replace the link service and restore the session twice.
    if (m_started)
        return;
    m_started = true;
    // App links first: a link handed over during start-up waits for the
    // session and the window by itself.
    Q_ASSERT(!_deepLinkService);
    // The service gets m_appLinks as a plain pointer; the member order destroys the service before
    // the links.
    _deepLinkService = std::make_unique<DeepLinkService>(deepLinkDeps(), m_appLinks.get(), m_registry->settings().appStoreHost);
    _deepLinkService->init();
    // Television detection runs beside the first frames; screens re-render
    // when the flag turns true.
    fireAndForget(detectTvAndSetOrientation(*m_registry));
    initAutoMode(*m_registry);
    // The preset exclusion catalogue lives with the settings screen; core gets it from here.
    m_registry->setPresetCatalogue(presetGroups());
    // The session restore runs right after the current step, ahead of other work.
    QTimer::singleShot(0, this, [this] { restoreSession(); });
}

DeepLinkService::Deps CorvaneApp::deepLinkDeps()
{
    // The link service sees the app only through these functions. The notifiers are captured as
    // plain pointers owned elsewhere, while the window is looked up per call because it may not
    // exist yet.
    AuthNotifier *auth = m_registry->authProvider();
    VpnNotifier *vpn = m_registry->vpnProvider();
    DeepLinkService::Deps deps;
    deps.isLoading = [auth] { return auth->isLoading(); };
    deps.isSignedIn = [auth] { return auth->isSignedIn(); };
    deps.loginWithToken = [auth](QString token) { return auth->loginWithToken(std::move(token)); };
    deps.refreshProfile = [auth] { return auth->refreshProfile(); };
    // False both without a loaded user and with an empty id.
    deps.hasTelegram = [auth] {
        const auto &user = auth->state().user();
        return user && !user->telegramId.isEmpty();
    };
    deps.go = [this](const QString &location) { router()->go(location); };
    deps.connectFromControlCenter = [vpn] { return vpn->connectFromControlCenter(); };
    deps.context = [this]() -> QObject * { return window(); };
    // QML functions with untyped parameters take QVariant, so the text must be wrapped in one; a
    // plain QString argument would not match the signature.
    deps.showSuccess = [this](const QString &text) {
        if (QQuickWindow *w = window())
            QMetaObject::invokeMethod(w, "showSuccess", Q_ARG(QVariant, text));
    };
    deps.confirm = [this](QString title, QString text, QString confirmText) -> QCoro::Task<bool> {
        QPointer<QQuickWindow> w(window());
        // With nobody to ask, the answer is no.
        if (!w)
            co_return false;
        auto answered = std::make_shared<AsyncLatch>();
        // Connected before the prompt opens, so even an immediate answer is caught. The string
        // form is needed because the signal is declared in QML and has no C++ member to point to.
        connect(w.data(), SIGNAL(linkPromptAnswered()), answered.get(), SLOT(fire()));
        QMetaObject::invokeMethod(w.data(), "askConfirm", Q_ARG(QVariant, title), Q_ARG(QVariant, text),
                                  Q_ARG(QVariant, confirmText));
        co_await answered->wait();
        // The signal carries no answer, so it is read from the window's property afterwards. The
        // window is tested again because it may have closed during the wait, which counts as a
        // refusal.
        co_return w && w->property("linkPromptAccepted").toBool();
    };
    return deps;
}

QCoro::Task<> CorvaneApp::restoreSession()
{
    QPointer<CorvaneApp> self(this);
    // The session comes first: the connect-on-start handler and the connect command both check
    // sign-in once startupFinished arrives, and before the restore a signed-in user would look
    // signed out.
    co_await m_registry->authProvider()->restoreSession();
    if (!self)
        co_return;
    co_await _syncVpnStatus();
    if (self)
        emit startupFinished();
}

QCoro::Task<> CorvaneApp::_syncVpnStatus()
{
    QPointer<CorvaneApp> self(this);
    // Nothing thrown by the engine call leaves this block, so restoreSession() gets to
    // startupFinished even when no engine answers.
    try {
        const QJsonValue status = co_await m_registry->tunnelChannel()->invoke(QStringLiteral("status"));
        // "connected" adopts the running tunnel, "blocked" shows the kill switch's hold, and other
        // answers change nothing. A non-string answer converts to empty text, so it matches
        // neither branch.
        if (self && status.isString() && status.toString() == QLatin1String("connected")) {
            emit engineReportsConnected();
            // Not awaited: this coroutine can finish before the notifier has taken over the
            // tunnel.
            fireAndForget(m_registry->vpnProvider()->markConnectedFromBackground());
        } else if (self && status.toString() == QLatin1String("blocked")) {
            m_registry->vpnProvider()->markBlocked();
        }
    } catch (...) {
        // No engine or a failing one: the controller keeps its initial state.
    }
}

QCoro::Task<bool> CorvaneApp::saveDiagnostics(QString path)
{
    AuthNotifier *auth = m_registry->authProvider();
    // The texts handed to gather() as secrets: the account's address and the session token, so far
    // as they are known.
    QStringList secrets;
    if (auth->isSignedIn() && !auth->email().isEmpty())
        secrets << auth->email();
    try {
        // A missing or unreadable token does not stop the archive, since diagnostics are wanted
        // most when something like the storage fails.
        if (const auto token = co_await m_registry->storage()->getToken(); token && !token->isEmpty())
            secrets << *token;
    } catch (...) {
        // The token's usual shapes are cut by pattern all the same.
    }
    // The inner gather() is awaited first and its result written to the path. An empty error text
    // means success.
    const QString error = co_await Diagnostics::write(path, co_await Diagnostics::gather(m_registry->settings(), secrets));
    if (!error.isEmpty()) {
        qCWarning(lcApp) << "diagnostics:" << error;
        co_return false;
    }
    qCInfo(lcApp) << "diagnostics saved";
    co_return true;
}

QCoro::Task<bool> CorvaneApp::waitForStartup()
{
    // The signal has already passed, so waiting for it would only run into the time limit.
    if (m_startupDone)
        co_return true;
    QPointer<CorvaneApp> self(this);
    // Both the timer and the signal fire this latch. Which one did is not recorded: the result
    // comes from m_startupDone, so a timeout gives false.
    auto latch = std::make_shared<AsyncLatch>();
    // Lives in the coroutine's frame, so it stops by itself when the wait ends.
    QTimer timer;
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, latch.get(), &AsyncLatch::fire);
    const auto c = connect(this, &CorvaneApp::startupFinished, latch.get(), &AsyncLatch::fire);
    timer.start(m_startupLimit);
    co_await latch->wait();
    // Must come before the members are touched: the app may have been destroyed during the wait.
    if (!self)
        co_return false;
    disconnect(c);
    co_return m_startupDone;
}

namespace {

// Waits until `done` holds, re-checking on every change of the connection.
QCoro::Task<bool> waitForVpn(VpnNotifier *vpn, std::function<bool()> done, std::chrono::milliseconds limit)
{
    // The loop tests the guard before done(), because the predicate may use the notifier and must
    // not run once it is gone.
    QPointer<VpnNotifier> guard(vpn);
    auto latch = std::make_shared<AsyncLatch>();
    QTimer timer;
    timer.setSingleShot(true);
    // The latch also fires on connection changes, so a timeout needs its own mark to end the loop.
    bool timedOut = false;
    QObject::connect(&timer, &QTimer::timeout, latch.get(), [&timedOut, latch] {
        timedOut = true;
        latch->fire();
    });
    QObject::connect(vpn, &VpnNotifier::changed, latch.get(), &AsyncLatch::fire);
    timer.start(limit);
    // Tested before the first wait, so a condition that already holds returns at once. For a
    // connect, a change to Connecting wakes the loop and sends it back to waiting; a change to
    // Connected ends it.
    while (guard && !done() && !timedOut)
        co_await latch->wait();
    // Evaluated once more, so a condition met just as the limit expires still counts.
    co_return guard && done();
}

QJsonObject failed(const QString &error)
{
    return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
}

} // namespace

QJsonObject CorvaneApp::statusReport()
{
    VpnNotifier *vpn = m_registry->vpnProvider();
    // Stays JSON null without a chosen server, so the "server" key is present either way.
    QJsonValue server;
    if (vpn->hasServer()) {
        server = QJsonObject{{QStringLiteral("id"), vpn->serverId()},
                             {QStringLiteral("name"), vpn->serverName()},
                             {QStringLiteral("city"), vpn->serverCity()},
                             {QStringLiteral("country"), vpn->serverCountry()}};
    }
    return {{QStringLiteral("ok"), true},
            {QStringLiteral("status"), vpn->statusName()},
            {QStringLiteral("server"), server},
            {QStringLiteral("signedIn"), m_registry->authProvider()->isSignedIn()}};
}

QCoro::Task<QJsonObject> CorvaneApp::handleCommand(QString command)
{
    QPointer<CorvaneApp> self(this);
    // "status" and "show" are answered without waiting, so they work while the session is still
    // being restored.
    if (command == QLatin1String("status"))
        co_return statusReport();
    if (command == QLatin1String("show")) {
        showWindow();
        co_return statusReport();
    }
    // Unknown words are refused here, before the wait for start-up, so a typing error gets its
    // reply at once.
    if (command != QLatin1String("connect") && command != QLatin1String("disconnect"))
        co_return failed(QStringLiteral("unknown command"));
    qCInfo(lcApp) << "command line asks to" << command;

    // A client started for this command first restores its session.
    if (!co_await waitForStartup() || !self)
        co_return failed(QStringLiteral("the client is still starting"));
    VpnNotifier *vpn = m_registry->vpnProvider();
    if (command == QLatin1String("disconnect")) {
        // A tunnel that is already down needs no work and still gives an "ok" reply. Disconnecting
        // requires no sign-in.
        if (vpn->state().status() == VpnStatus::Connected || vpn->state().status() == VpnStatus::Connecting)
            co_await vpn->disconnect();
        if (!self)
            co_return failed(QStringLiteral("the client ended"));
        co_return statusReport();
    }

    // Checked after start-up, since an unfinished restore would look like a signed-out user.
    if (!m_registry->authProvider()->isSignedIn())
        co_return failed(QStringLiteral("not signed in: open Corvane and sign in first"));
    // The same rules as the big button: a connect in progress is waited for.
    if (vpn->state().status() == VpnStatus::Disconnected)
        fireAndForget(vpn->toggle());
    // Relies on toggle() leaving Disconnected before it first suspends; otherwise the condition
    // below would already hold and the wait would end before the attempt began.
    const bool settled = co_await waitForVpn(
        vpn,
        [vpn] {
            // Disconnected also counts as settled, so a failed attempt is reported as soon as it
            // falls back and not after the full limit, 60000 ms by default.
            const VpnStatus s = vpn->state().status();
            return s == VpnStatus::Connected || s == VpnStatus::Disconnected;
        },
        m_connectLimit);
    if (!self)
        co_return failed(QStringLiteral("the client ended"));
    // Only the waiting ends here; the attempt itself is not cancelled and may still succeed.
    if (!settled)
        co_return failed(QStringLiteral("the tunnel is not up yet; see corvane status"));
    // The notifier's own error is preferred, and the general text fills in when it has none.
    if (vpn->state().status() != VpnStatus::Connected)
        co_return failed(vpn->error().isEmpty() ? QStringLiteral("the connection failed") : vpn->error());
    co_return statusReport();
}

QJsonObject CorvaneApp::automationState()
{
    // Values that do not apply are written as JSON null and not left out, so a reader finds the
    // same keys in each state: signed out, "email" is null.
    AuthNotifier *auth = m_registry->authProvider();
    const QJsonValue error = auth->state().error() ? QJsonValue(*auth->state().error()) : QJsonValue();
    QJsonObject authState{{QStringLiteral("signedIn"), auth->isSignedIn()},
                          {QStringLiteral("email"), auth->isSignedIn() ? QJsonValue(auth->email()) : QJsonValue()},
                          {QStringLiteral("planName"), auth->state().subscription() ? QJsonValue(auth->planName()) : QJsonValue()},
                          {QStringLiteral("isLoading"), auth->isLoading()},
                          {QStringLiteral("error"), error}};
    VpnNotifier *vpnNotifier = m_registry->vpnProvider();
    QJsonObject vpn{{QStringLiteral("status"), vpnNotifier->statusName()},
                    {QStringLiteral("server"), vpnNotifier->hasServer() ? QJsonValue(vpnNotifier->serverId()) : QJsonValue()},
                    {QStringLiteral("error"), vpnNotifier->error().isEmpty() ? QJsonValue() : QJsonValue(vpnNotifier->error())}};
    return {{QStringLiteral("auth"), authState},
            {QStringLiteral("vpn"), vpn},
            {QStringLiteral("latencies"), QJsonObject::fromVariantMap(m_registry->pingProvider()->latencies())},
            {QStringLiteral("isTv"), m_registry->isTvProvider()->value()},
            {QStringLiteral("autoMode"), m_registry->autoModeProvider()->value()},
            {QStringLiteral("engine"), m_registry->tunnelChannel()->engineCaps().toJson()}};
}

} // namespace corvane
