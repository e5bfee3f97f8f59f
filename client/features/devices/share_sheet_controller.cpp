/*
 * Obtains an invitation token from the backend and presents it as a link with a running countdown.
 * Showing the code or refreshing it starts _generateToken(), which takes a new generation from
 * m_invitation, waits for the reply and starts the count. Going back cancels the invitation, and a
 * reply whose generation is no longer current is dropped. Token and remaining time live in
 * m_invitation, while mode, loading and error are kept here.
 */
#include "share_sheet_controller.h"

#include "core/api/api_client.h"
#include "core/models/models.h"
#include "core/platform/clock.h"
#include "core/platform/failure.h"
#include "core/services/registry.h"
#include "core/utils/expiring_token.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QQmlEngine>
#include <QUrl>

Q_LOGGING_CATEGORY(lcShare, "corvane.devices.share")

namespace corvane {

namespace {
// Must equal the initial value of m_mode in the header, which back() compares with this.
const QString kChoose = QStringLiteral("choose");
const QString kShow = QStringLiteral("show");
} // namespace

ShareSheetController::ShareSheetController(QObject *parent)
    // The backend sets the expiry; the count is cut down to whole seconds.
    : QObject(parent), m_invitation(new ExpiringToken(ExpiringToken::Rounding::Truncated,
                                                      ExpiringToken::Ending::AtZero, this))
{
    m_invitation->setObjectName(QStringLiteral("shareCountdown"));
    // The clock is looked up at each call, so a registry that is set after construction still
    // takes effect.
    m_invitation->setClock([this] { return now(); });
    connect(m_invitation, &ExpiringToken::secondsLeftChanged, this, &ShareSheetController::secondsLeftChanged);
}

ShareSheetController::~ShareSheetController() = default;

void ShareSheetController::componentComplete()
{
    if (!m_registry)
        m_registry = Registry::fromEngine(qmlEngine(this));
}

QDateTime ShareSheetController::now() const
{
    return m_registry ? m_registry->clock()->now() : QDateTime::currentDateTime();
}

void ShareSheetController::setCountdownTick(std::chrono::milliseconds tick) { m_invitation->setTick(tick); }

QString ShareSheetController::token() const { return m_invitation->token(); }

int ShareSheetController::secondsLeft() const { return m_invitation->secondsLeft(); }

QString ShareSheetController::deepLink() const
{
    if (token().isEmpty())
        return {};
    // A token "a&b" becomes "a%26b". The encoded form is pure ASCII, so fromLatin1 loses nothing.
    return linkPrefix + QString::fromLatin1(QUrl::toPercentEncoding(token()));
}

QString ShareSheetController::validityText() const
{
    // 245 seconds give "4:05": 245 / 60 is 4 and the remainder 5 is padded to two digits. The
    // clamp keeps a negative count from printing a minus sign.
    const int s = qMax(0, secondsLeft());
    return QStringLiteral("Действителен %1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

bool ShareSheetController::countdownActive() const { return m_invitation->countdownActive(); }

void ShareSheetController::showQr()
{
    // A second tap while the code is shown must not replace it with a new one. Loading is not
    // tested, so a request abandoned by back() cannot block a new start.
    if (m_mode == kShow)
        return;
    m_mode = kShow;
    emit modeChanged();
    _generateToken();
}

void ShareSheetController::back()
{
    // Cancelled before the mode check, so the count is dropped even when the sheet is already at
    // the choice.
    m_invitation->cancel();
    if (m_mode == kChoose)
        return;
    m_mode = kChoose;
    emit modeChanged();
}

void ShareSheetController::refresh()
{
    // One request at a time.
    if (m_mode != kShow || m_loading)
        return;
    _generateToken();
}

// Needs a non-null pointer, as it rethrows to learn the type. HTTP failures with other codes leave
// the try block normally and share the last message with everything else.
QString ShareSheetController::_messageFor(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const HttpFailure &f) {
        const QString code = f.errorCode().value_or(QString());
        if (code == errorcodes::subscriptionRequired)
            return QStringLiteral("Доступно только на платном плане");
        if (code.startsWith(errorcodes::deviceLimitReached))
            return QStringLiteral("Достигнут лимит устройств");
    } catch (...) {
    }
    return QStringLiteral("Ошибка генерации кода");
}

QCoro::Task<> ShareSheetController::_generateToken()
{
    QPointer<ShareSheetController> self(this);
    const quint64 generation = m_invitation->renew();
    m_loading = true;
    m_error.clear();
    emit changed();
    emit secondsLeftChanged(); // expired depends on loading

    std::exception_ptr failure;
    QString token;
    QDateTime expiresAt;
    try {
        if (!m_registry)
            throw PlainFailure(QStringLiteral("no registry"));
        const QJsonObject data = co_await m_registry->apiClient()->generateShareToken();
        // Outside data: a text token of sane length and a timestamp that parses.
        const QJsonValue t = data.value(QLatin1String("token"));
        // The length is counted in UTF-16 units: 512 still passes, 513 is refused.
        if (!t.isString() || t.toString().isEmpty() || t.toString().size() > 512)
            throw TypeFailure(QStringLiteral("token: expected text"));
        const QJsonValue e = data.value(QLatin1String("expiresAt"));
        if (!e.isString())
            throw TypeFailure(QStringLiteral("expiresAt: expected text"));
        expiresAt = parseIsoDateTime(e.toString());
        token = t.toString();
    } catch (...) {
        failure = std::current_exception();
    }
    // self comes first because m_invitation is a member. An outdated reply, good or failed, leaves
    // loading and error alone: they may already belong to a newer request.
    if (!self || !m_invitation->isCurrent(generation))
        co_return;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &e) {
            qCInfo(lcShare).noquote() << "invitation not created:" << failureText(e);
        } catch (...) {
        }
        m_error = _messageFor(failure);
        m_loading = false;
        emit changed();
        // expired also reads m_loading and m_error but is announced by this signal, so it has to
        // follow a change of either.
        emit secondsLeftChanged();
        co_return;
    }
    // Cleared before start(), because expired reads it: a secondsLeftChanged forwarded during that
    // call would otherwise be evaluated as still loading.
    m_loading = false;
    m_invitation->start(token, expiresAt);
    emit changed();
    emit secondsLeftChanged();
}

void ShareSheetController::_tick() { m_invitation->tick(); }

} // namespace corvane
