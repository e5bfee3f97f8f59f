/*
 * Turns an incoming link into one action and carries it out when the client is ready for it. parse
 * decides from the link alone, with no side effect but a log line. _handleDeepLink then waits a
 * bounded time for the session and the window, and dispatch hands the action to its handler. The
 * handlers reach the rest of the client through the m_deps callbacks. These are coroutines, so
 * after a wait members are touched only once a QPointer shows that the service still exists.
 */
#include "deep_link_service.h"

#include "../platform/app_links.h"
#include "../platform/async.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QRegularExpression>
#include <QUrlQuery>

Q_LOGGING_CATEGORY(lcLinks, "corvane.links")

namespace corvane {

namespace {

// Lets a parser log its reason and return nothing in one statement. Callers pass fixed texts,
// which keeps the link and its token out of the log.
std::optional<LinkAction> refuse(const char *why)
{
    qCInfo(lcLinks) << "app link ignored:" << why;
    return std::nullopt;
}

// Accepts 8 to 512 characters, limited to ASCII letters, digits and "-", "_", ".", "~". A "/", "?"
// or "%" is refused, so a token appended to "/join/" or "/qr-confirm/" cannot add a path segment
// or a query to the route.
bool isTokenText(const QString &token)
{
    if (token.size() < DeepLinkService::kMinTokenLength || token.size() > DeepLinkService::kMaxTokenLength)
        return false;
    for (const QChar c : token) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-'
                        || u == '_' || u == '.' || u == '~';
        if (!ok)
            return false;
    }
    return true;
}

const char *kindName(LinkAction::Kind kind)
{
    switch (kind) {
    case LinkAction::Kind::TokenSignIn: return "sign-in";
    case LinkAction::Kind::Join: return "join";
    case LinkAction::Kind::QrLogin: return "qr-login";
    case LinkAction::Kind::BindTelegramDone: return "bind-telegram-done";
    case LinkAction::Kind::Connect: return "connect";
    }
    // Reached only by a value outside the enum; without a default case the compiler can warn when
    // a new kind is not listed.
    return "?";
}

std::optional<LinkAction> parseCorvane(const QUrl &uri)
{
    if (!uri.userInfo().isEmpty() || uri.port() != -1)
        return refuse("user or port in a corvane link");
    if (uri.hasFragment())
        return refuse("fragment in a corvane link");
    if (!uri.path().isEmpty() && uri.path() != QLatin1String("/"))
        return refuse("path in a corvane link");
    const QString host = uri.host();
    const QUrlQuery query(uri);

    struct Known {
        const char *host;
        LinkAction::Kind kind;
        bool token;
    };
    // The last column says whether the link must bring a token; a new link kind needs a row here
    // and a case in dispatch.
    static const Known known[] = {
        {"auth", LinkAction::Kind::TokenSignIn, true},
        {"join", LinkAction::Kind::Join, true},
        {"qr-login", LinkAction::Kind::QrLogin, true},
        {"bind-telegram-done", LinkAction::Kind::BindTelegramDone, false},
        {"cc-connect", LinkAction::Kind::Connect, false},
    };
    for (const Known &k : known) {
        if (host != QLatin1String(k.host))
            continue;
        // Parameters the link does not use (utm_source and the like, added
        // by mail and web pages on the way) are passed over.
        if (!k.token)
            return LinkAction{k.kind, {}};
        // Values are decoded before the check, so "%2F" is judged as "/" and refused. Asking for
        // all values makes a repeated token visible: two of them refuse the link instead of one
        // being picked.
        const QStringList tokens = query.allQueryItemValues(QStringLiteral("token"), QUrl::FullyDecoded);
        if (tokens.size() != 1)
            return refuse("a token link needs exactly one token");
        const QString token = tokens.constFirst();
        if (!isTokenText(token))
            return refuse("malformed token");
        return LinkAction{k.kind, token};
    }
    return refuse("unknown corvane host");
}

// A store link carries its invitation inside the referrer parameter. With referrer=token%3D
// followed by 36 characters, decoding gives "token=…" and the capture becomes the token of an
// ordinary Join.
std::optional<LinkAction> parseReferral(const QUrl &uri)
{
    // 443 is the https default, so writing it out changes nothing; any other port is refused.
    if (!uri.userInfo().isEmpty() || (uri.port() != -1 && uri.port() != 443))
        return refuse("user or port in a store link");
    const QUrlQuery query(uri);
    if (!query.hasQueryItem(QStringLiteral("referrer")))
        return refuse("store link without a referrer");
    // The class allows only lower-case hex digits and "-", all of which isTokenText would accept
    // too, so the token is fit for a route without a second check.
    static const QRegularExpression tokenRe(QStringLiteral("token=([a-f0-9\\-]{36})"));
    const QRegularExpressionMatch m =
        tokenRe.match(query.queryItemValue(QStringLiteral("referrer"), QUrl::FullyDecoded));
    if (!m.hasMatch())
        return refuse("store referrer without an invitation");
    return LinkAction{LinkAction::Kind::Join, m.captured(1)};
}

} // namespace

DeepLinkService::DeepLinkService(Deps deps, AppLinks *appLinks, QString appStoreHost, Timings timings, QObject *parent)
    : QObject(parent), m_deps(std::move(deps)), m_appLinks(appLinks), m_appStoreHost(appStoreHost.toLower()),
      m_timings(timings)
{
}

// Call once; it does nothing without a link source. A refused start-up link emits linkHandled
// before init returns, so listeners have to be connected earlier.
void DeepLinkService::init()
{
    Q_ASSERT(!m_started);
    if (m_started || !m_appLinks)
        return;
    m_started = true;
    // Connected before the start-up link is taken, since handling that link may already suspend.
    // Links are not queued behind one another: each runs its own coroutine with its own waits.
    connect(m_appLinks, &AppLinks::linkReceived, this, [this](const QUrl &uri) { _handleDeepLink(uri); });
    if (const std::optional<QUrl> initial = m_appLinks->initialLink())
        _handleDeepLink(*initial);
}

std::optional<LinkAction> DeepLinkService::parse(const QUrl &uri, const QString &appStoreHost)
{
    if (!uri.isValid() || uri.isRelative())
        return refuse("not a valid link");
    if (uri.toEncoded().size() > AppLinks::kMaxLinkLength)
        return refuse("too long");
    const QString scheme = uri.scheme().toLower();
    if (scheme == QLatin1String("corvane"))
        return parseCorvane(uri);
    // An empty store host turns referral links off; without that test an https link with an empty
    // host would compare equal.
    if (scheme == QLatin1String("https") && !appStoreHost.isEmpty()
        && uri.host().compare(appStoreHost, Qt::CaseInsensitive) == 0)
        return parseReferral(uri);
    return refuse("not a link of this client");
}

// The link is taken by value because the coroutine outlives the signal that delivered it.
QCoro::Task<> DeepLinkService::_handleDeepLink(QUrl uri)
{
    QPointer<DeepLinkService> self(this);
    const std::optional<LinkAction> action = parse(uri, m_appStoreHost);
    if (!action) {
        emit linkHandled();
        co_return;
    }
    qCInfo(lcLinks) << "app link:" << kindName(action->kind);
    // The session comes first, as the handlers decide by isSignedIn, which is not settled while
    // the restore runs.
    co_await _waitForAuth();
    if (!self)
        co_return;
    co_await _waitForMount();
    if (!self)
        co_return;
    // The wait for the window can also end by running out, so the view is asked for again; the
    // link is then dropped, not kept for later.
    if (!m_deps.context()) {
        qCInfo(lcLinks) << "app link dropped: the window is not shown";
        emit linkHandled();
        co_return;
    }
    co_await dispatch(*action);
    if (self)
        emit linkHandled();
}

QCoro::Task<> DeepLinkService::dispatch(LinkAction action)
{
    switch (action.kind) {
    case LinkAction::Kind::TokenSignIn:
        co_await _handleTelegramAuth(action.token);
        break;
    case LinkAction::Kind::Join:
        _handleJoin(action.token);
        // The navigation runs after the next frame; the link counts as handled then.
        co_await delay(std::chrono::milliseconds(0));
        break;
    case LinkAction::Kind::QrLogin:
        co_await _handleQrLogin(action.token);
        break;
    case LinkAction::Kind::BindTelegramDone:
        co_await _handleBindTelegramDone();
        break;
    case LinkAction::Kind::Connect:
        if (!m_deps.isSignedIn()) {
            qCInfo(lcLinks) << "connect link ignored: not signed in";
            break;
        }
        co_await m_deps.connectFromControlCenter();
        break;
    }
}

// Returns as soon as loading ends. With the default timings it gives up after 30 polls of 100 ms,
// about 3 seconds, and the link goes on with the session as it stands.
QCoro::Task<> DeepLinkService::_waitForAuth()
{
    QPointer<DeepLinkService> self(this);
    for (int i = 0; i < m_timings.authPolls; ++i) {
        if (!m_deps.isLoading())
            co_return;
        co_await delay(m_timings.poll);
        if (!self)
            co_return;
    }
}

// Same scheme for the window: 20 polls of 100 ms, about 2 seconds by default.
QCoro::Task<> DeepLinkService::_waitForMount()
{
    QPointer<DeepLinkService> self(this);
    for (int i = 0; i < m_timings.mountPolls; ++i) {
        if (m_deps.context())
            co_return;
        co_await delay(m_timings.poll);
        if (!self)
            co_return;
    }
}

QCoro::Task<> DeepLinkService::_handleTelegramAuth(QString token)
{
    // A page must not be able to swap the account under a signed-in user.
    if (m_deps.isSignedIn()) {
        qCInfo(lcLinks) << "sign-in link ignored: already signed in";
        co_return;
    }
    QPointer<DeepLinkService> self(this);
    // Any web page can open this link: signing in to its account unasked
    // would let the page watch what the user does next.
    const bool accepted = co_await m_deps.confirm(kAuthPromptTitle, kAuthPromptText, kAuthPromptConfirm);
    if (!self)
        co_return;
    // Asked again because a sign-in by another way may have finished while the prompt was open.
    if (!accepted || m_deps.isSignedIn()) {
        qCInfo(lcLinks) << "sign-in link declined";
        co_return;
    }
    const bool ok = co_await m_deps.loginWithToken(token);
    if (self && ok)
        m_deps.go(QStringLiteral("/"));
}

// Queues the navigation for a later pass of the event loop. The lambda copies the token, since the
// reference belongs to the caller and may be gone by then.
void DeepLinkService::_handleJoin(const QString &token)
{
    QPointer<DeepLinkService> self(this);
    QMetaObject::invokeMethod(
        this, [self, token] { if (self) self->m_deps.go(QStringLiteral("/join/") + token); }, Qt::QueuedConnection);
}

QCoro::Task<> DeepLinkService::_handleQrLogin(QString token)
{
    // The confirmation screen admits the other device as soon as it shows,
    // so a link from anywhere must not reach it without the user's word.
    if (!m_deps.isSignedIn()) {
        qCInfo(lcLinks) << "qr-login link ignored: not signed in";
        co_return;
    }
    QPointer<DeepLinkService> self(this);
    co_await delay(m_timings.qrDelay);
    if (!self)
        co_return;
    const bool accepted = co_await m_deps.confirm(kQrPromptTitle, kQrPromptText, kQrPromptConfirm);
    if (!self)
        co_return;
    // The session may have ended during the delay or the prompt, and the confirmation needs a
    // signed-in account.
    if (!accepted || !m_deps.isSignedIn()) {
        qCInfo(lcLinks) << "qr-login link declined";
        co_return;
    }
    m_deps.go(QStringLiteral("/qr-confirm/") + token);
}

QCoro::Task<> DeepLinkService::_handleBindTelegramDone()
{
    if (!m_deps.isSignedIn()) {
        qCInfo(lcLinks) << "binding link ignored: not signed in";
        co_return;
    }
    QPointer<DeepLinkService> self(this);
    // A failed refresh must not end the handling: the settings page still opens, and hasTelegram
    // answers from the profile already held.
    try {
        co_await m_deps.refreshProfile();
    } catch (...) {
    }
    if (!self)
        co_return;
    m_deps.go(QStringLiteral("/settings"));
    // Any page can open this link; only a binding the backend confirms is announced.
    if (!m_deps.hasTelegram()) {
        qCInfo(lcLinks) << "binding link: the account has no Telegram binding; nothing announced";
        co_return;
    }
    if (m_deps.context())
        _showSnackBar();
}

// Queued so that the text is shown after the navigation call has returned; the view is checked
// again because it may be gone by that time.
void DeepLinkService::_showSnackBar()
{
    QPointer<DeepLinkService> self(this);
    QMetaObject::invokeMethod(
        this, [self] { if (self && self->m_deps.context()) self->m_deps.showSuccess(kTelegramBoundText); },
        Qt::QueuedConnection);
}

} // namespace corvane
