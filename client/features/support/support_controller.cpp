/*
 * Runs the support chat: loads the history, keeps a live stream open and sends texts and photos.
 * Start-up links the service, shows the history and then opens the stream, whose opened and
 * dropped signals drive the reconnect timer and schedule. Each change to the list goes through
 * setMessages(), which rebuilds the view QML reads. The service calls are coroutines that can
 * outlive the screen, so after each wait they check a QPointer before touching a member.
 */
#include "support_controller.h"

#include "core/platform/clock.h"
#include "core/platform/failure.h"
#include "core/services/native_tab_bar.h"
#include "core/services/registry.h"

#include <QLoggingCategory>
#include <QQmlEngine>
#include <QTimer>

Q_LOGGING_CATEGORY(lcSupportScreen, "corvane.support.screen")

namespace corvane {

SupportController::SupportController(QObject *parent) : QObject(parent), m_reconnectTimer(new QTimer(this))
{
    m_reconnectTimer->setObjectName(QStringLiteral("supportReconnect"));
    m_reconnectTimer->setSingleShot(true);
    connect(m_reconnectTimer, &QTimer::timeout, this, &SupportController::openStream);
    NativeTabBar::setVisible(false);
}

// The stream is still null if the screen goes away before _init() has created it.
SupportController::~SupportController()
{
    m_reconnectTimer->stop();
    if (m_stream)
        m_stream->close();
    NativeTabBar::setVisible(true);
}

void SupportController::componentComplete()
{
    if (!m_registry)
        m_registry = Registry::fromEngine(qmlEngine(this));
    // The returned task is dropped on purpose: a QCoro coroutine starts at once and runs on
    // without its task object.
    _init();
}

SupportService *SupportController::service() const { return m_registry ? m_registry->supportService() : nullptr; }

bool SupportController::reconnectPending() const { return m_reconnectTimer->isActive(); }

QCoro::Task<> SupportController::_init()
{
    // Without a service m_started stays false, so a later call can still start the chat; once set,
    // it keeps a second call from creating another stream.
    if (m_started || !service())
        co_return;
    m_started = true;
    QPointer<SupportController> self(this);
    SupportService *svc = service();
    co_await svc->link();
    if (!self)
        co_return;
    const QList<SupportMessage> history = co_await svc->history();
    if (!self)
        co_return;
    if (svc->acceptsPhotos() != m_photosAccepted) {
        m_photosAccepted = svc->acceptsPhotos();
        emit photosAcceptedChanged();
    }
    // Normally nothing shows yet; a message sent while the history loaded stays after it.
    setMessages(m_messages.isEmpty() ? history : appendMissed(history, m_messages));
    // Loading ends here, before the stream's address is fetched, so the history shows without
    // waiting for the live connection.
    m_loading = false;
    emit loadingChanged();
    const QUrl url = co_await svc->streamUrl();
    if (!self)
        co_return;
    m_streamUrl = url;
    m_stream = svc->newStream(this);
    // Live arrivals in the order received, nothing sorted or dropped.
    connect(m_stream, &SupportStream::message, this,
            [this](const SupportMessage &m) { setMessages(m_messages + QList<SupportMessage>{m}); });
    connect(m_stream, &SupportStream::opened, this, [this] {
        // Read before reset() clears the count. Above 0 means at least one drop came before this
        // opening, so messages may have been missed.
        const bool again = m_schedule.attempts() > 0;
        m_schedule.reset();
        setLive(true);
        // What arrived while the stream was down comes from the history.
        if (again)
            catchUp();
    });
    connect(m_stream, &SupportStream::dropped, this, [this] {
        // next() must come before liveChanged: reconnecting() shares that signal and is true only
        // once attempts() is above 0.
        const auto wait = m_schedule.next();
        // Not setLive(false), which stays silent when m_live is already false. A stream that drops
        // before it ever opened must still announce that reconnecting() changed.
        m_live = false;
        emit liveChanged();
        qCInfo(lcSupportScreen) << "stream dropped; reopening in" << wait.count() << "ms";
        m_reconnectTimer->start(wait);
    });
    // Opened only now that all three handlers are connected, so no signal of the first attempt is
    // lost.
    openStream();
}

void SupportController::openStream()
{
    if (m_stream && service())
        service()->openStream(m_stream, m_streamUrl);
}

QCoro::Task<> SupportController::catchUp()
{
    QPointer<SupportController> self(this);
    const QList<SupportMessage> history = co_await service()->history();
    // m_messages is read after the wait, so whatever arrived or was sent while the history loaded
    // is kept.
    if (self)
        setMessages(appendMissed(m_messages, history));
}

void SupportController::send(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || m_sending)
        return;
    // A text of 1200 UTF-16 units goes out as its first 1000; the spaces around it are removed
    // before the cut and do not count.
    _send(trimmed.left(kMaxLength));
}

// The text is taken by value because the coroutine needs its own copy across the wait. m_sending
// is set before the first wait, so a second call made meanwhile returns at once.
QCoro::Task<> SupportController::_send(QString text)
{
    if (m_sending || !service())
        co_return;
    setSending(true);
    setError(QString());
    QPointer<SupportController> self(this);
    std::optional<SupportMessage> accepted;
    QString failure;
    try {
        accepted = co_await service()->send(text);
    } catch (const Failure &f) {
        failure = f.text();
    }
    if (!self)
        co_return;
    // The string is null until the catch block fills it, so an error text that is empty but not
    // null still counts as a failure.
    if (!failure.isNull()) {
        setSending(false);
        // The service's own words (or the generic text) show as they are.
        const qsizetype at = failure.indexOf(QLatin1String("Exception: "));
        // 11 is the length of the marker "Exception: ". Only its first occurrence is cut out, and
        // any words before it stay: "Exception: Too long" shows as "Too long".
        if (at >= 0)
            failure.remove(at, 11);
        setError(failure);
        co_return;
    }
    SupportMessage local;
    local.from = QStringLiteral("user");
    local.text = text;
    local.ts = m_registry->clock()->now().toMSecsSinceEpoch();
    // The service's own record of the message is preferred; the local copy, stamped by the
    // registry's clock, stands in when it returned none.
    setMessages(m_messages + QList<SupportMessage>{accepted.value_or(local)});
    setSending(false);
    // Reached only for an accepted text, so after a failure the composer is not told to empty.
    emit sent();
}

void SupportController::sendPhoto(const QUrl &file)
{
    if (m_sending || !m_photosAccepted)
        return;
    // A URL that is not a local file is handed to the check as an empty path. A photo that fails
    // the check only sets the error; no request starts.
    const PhotoCheck photo = checkPhoto(file.isLocalFile() ? file.toLocalFile() : QString(), SupportService::kMaxPhotoBytes);
    if (!photo.ok()) {
        setError(photo.error);
        return;
    }
    _sendPhoto(photo);
}

QCoro::Task<> SupportController::_sendPhoto(PhotoCheck photo)
{
    if (m_sending || !service())
        co_return;
    setSending(true);
    setError(QString());
    QPointer<SupportController> self(this);
    std::optional<SupportMessage> accepted;
    QString failure;
    try {
        accepted = co_await service()->sendPhoto(photo.bytes, photo.contentType);
    } catch (const Failure &f) {
        failure = f.message();
    }
    if (!self)
        co_return;
    setSending(false);
    if (!failure.isNull()) {
        setError(failure);
        co_return;
    }
    if (accepted) {
        setMessages(m_messages + QList<SupportMessage>{*accepted});
    } else {
        catchUp(); // the service took it but did not say how it stored it
    }
}

void SupportController::clearError() { setError(QString()); }

// The list is always replaced, but QML hears of it only if the built view differs. A catch-up that
// finds nothing new therefore does not refresh the bubbles.
void SupportController::setMessages(QList<SupportMessage> list)
{
    m_messages = std::move(list);
    QVariantList view;
    for (const SupportMessage &m : m_messages)
        view.append(QVariantMap{{QStringLiteral("isAdmin"), m.isAdmin()},
                                {QStringLiteral("text"), m.text},
                                {QStringLiteral("time"), formatChatTime(m.time())},
                                {QStringLiteral("photoUrl"), m.isPhoto() ? service()->fileUrl(*m.fileId) : QString()}});
    if (view == m_view)
        return;
    m_view = view;
    emit messagesChanged();
}

void SupportController::setSending(bool on)
{
    if (on == m_sending)
        return;
    m_sending = on;
    emit sendingChanged();
}

void SupportController::setError(const QString &error)
{
    if (error == m_error)
        return;
    m_error = error;
    emit errorChanged();
}

void SupportController::setLive(bool on)
{
    if (on == m_live)
        return;
    m_live = on;
    emit liveChanged();
}

} // namespace corvane
