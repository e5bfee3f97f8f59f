/*
 * Talks to the backend through one HttpClient: each endpoint method builds a request, sends it,
 * and passes the pending answer to a reader that checks its JSON shape. Three hooks wrap the
 * traffic: onRequest() adds the token and device id, onResponse() clears the count of 401 answers,
 * and onFailure() retries or counts them and may start the sign-out. That count and the suppress
 * flag are shared by all requests of a client, whichever endpoint they belong to. A wrong shape
 * becomes a TypeFailure that names the operation. Because the client may be destroyed while a
 * request is suspended, the hooks check for that before they use members again.
 */
#include "api_client.h"

#include "../platform/async.h"
#include "../platform/device_info.h"
#include "../storage/storage_service.h"
#include "../utils/device_info_helper.h"

#include <QLoggingCategory>
#include <QPointer>

Q_LOGGING_CATEGORY(lcApi, "corvane.api")

namespace corvane {

namespace {

// Key in the request's extra values that counts the retries done so far; absent means 0. It
// travels with the request, so parallel requests do not share their counts.
const QString kRetryCount = QStringLiteral("retryCount");
const QString kData = QStringLiteral("data");

// Only the method and the path: query values (QR tokens) and headers stay out
// of the log.
QString describe(const HttpRequest &r)
{
    return r.method + QLatin1Char(' ') + r.path;
}

QJsonObject bodyObject(const QJsonValue &body, const char *operation)
{
    if (!body.isObject())
        throw TypeFailure(QStringLiteral("%1: the answer is not a JSON object").arg(QLatin1String(operation)));
    return body.toObject();
}

QJsonValue dataOf(const QJsonValue &body, const char *operation)
{
    // A missing "data" gives an undefined value, which is neither object nor array, so the checks
    // in dataObject() and dataArray() also catch its absence.
    return bodyObject(body, operation).value(kData);
}

QJsonObject dataObject(const QJsonValue &body, const char *operation)
{
    const QJsonValue data = dataOf(body, operation);
    if (!data.isObject())
        throw TypeFailure(QStringLiteral("%1: \"data\" is not an object").arg(QLatin1String(operation)));
    return data.toObject();
}

QJsonArray dataArray(const QJsonValue &body, const char *operation)
{
    const QJsonValue data = dataOf(body, operation);
    if (!data.isArray())
        throw TypeFailure(QStringLiteral("%1: \"data\" is not a list").arg(QLatin1String(operation)));
    // Only the list itself is checked; its elements may be of any JSON type, and the caller has to
    // deal with that.
    return data.toArray();
}

QString dataText(const QJsonValue &body, const QString &key, const char *operation)
{
    // Goes through dataObject(), so there are three possible TypeFailures: the body is no object,
    // "data" is no object, or the key holds no text. An empty text passes.
    const QJsonValue v = dataObject(body, operation).value(key);
    if (!v.isString())
        throw TypeFailure(QStringLiteral("%1: \"data\".\"%2\" is not a text").arg(QLatin1String(operation), key));
    return v.toString();
}

} // namespace

// The HttpClient is a child of this object and dies with it. Storage and device info are only
// borrowed and must outlive the client's use of them. The storage must not be null, as every
// request reads it; a null deviceInfo is allowed, see qrCreateRequest().
ApiClient::ApiClient(QString baseAddress, StorageService *storage, DeviceInfo *deviceInfo, QObject *parent)
    : QObject(parent), m_http(new HttpClient(std::move(baseAddress), this)), m_storage(storage),
      m_deviceInfo(deviceInfo)
{
    m_http->setConnectTimeout(std::chrono::seconds(10));
    m_http->setReceiveTimeout(std::chrono::seconds(15));
    m_http->setDefaultHeader("Content-Type", "application/json");
    // The hooks capture this without a guard, which holds because the HttpClient that stores them
    // belongs to this object. The coroutines behind them still need their own check after each
    // suspension.
    m_http->setRequestHook([this](HttpRequest &r) { return onRequest(r); });
    m_http->setResponseHook([this](const HttpResponse &r) { onResponse(r); });
    m_http->setFailureHook([this](HttpRequest r, HttpFailure f) { return onFailure(std::move(r), std::move(f)); });
}

ApiClient::~ApiClient() = default;

// ---- hooks ----------------------------------------------------------------

QCoro::Task<> ApiClient::onRequest(HttpRequest &request)
{
    // The client can be destroyed during either read below. The guard detects that, and the local
    // copies of the storage pointer and the limit avoid reading members of a dead object, for
    // instance when the timeout text is built.
    QPointer<ApiClient> self(this);
    StorageService *storage = m_storage;
    const auto limit = m_storeReadLimit;

    // A retry must not keep the header of a token deleted in the meantime.
    request.removeHeader("Authorization");
    // A token that cannot be read is not the same as no token: sent without
    // it, the request would earn a 401 and three of those end a valid
    // session. It fails here instead and is not sent.
    std::optional<std::optional<QString>> token;
    // The outer optional says whether the keyring answered in time, the inner one whether a token
    // exists. Outer empty: the request fails. Outer set with inner empty: it goes out without
    // Authorization, as during sign-in. Both set: the bearer header is added.
    QString fault;
    try {
        token = co_await withTimeout(storage->getToken(), limit);
        if (!token)
            fault = QStringLiteral("no answer within %1 ms").arg(limit.count());
    } catch (const std::exception &e) {
        fault = failureText(e);
    } catch (...) {
        fault = QStringLiteral("unknown failure");
    }
    if (!self)
        co_return;
    // Covers the timeout and both catch branches alike, since each of them leaves the outer
    // optional empty.
    if (!token) {
        qCWarning(lcApi).noquote() << describe(request) << "not sent: the keyring did not give the token:" << fault;
        throw HttpFailure(HttpFailureKind::Other,
                          QStringLiteral("%1: not sent, the system keyring could not be read (%2)").arg(describe(request), fault));
    }
    if (*token)
        request.setHeader("Authorization", "Bearer " + (**token).toUtf8());

    // Unlike the token, the device id is not essential: a timeout or an exception leaves "unknown"
    // and the request is still sent. The limit applies to each read separately, so at the default
    // 5000 ms a request may wait up to 10 s here before it leaves.
    QString deviceId = QStringLiteral("unknown");
    try {
        if (const auto id = co_await withTimeout(storage->getDeviceId(), limit))
            deviceId = *id;
    } catch (...) {
    }
    if (!self)
        co_return;
    request.setHeader("X-Device-Id", deviceId.toUtf8());
    const int attempt = request.extra.value(kRetryCount, 0).toInt();
    qCDebug(lcApi).noquote() << describe(request) << (attempt ? QStringLiteral("(retry %1)").arg(attempt) : QString());
}

void ApiClient::onResponse(const HttpResponse &)
{
    // An answer that arrives here breaks the row, so 401, 401, success, 401 leaves the count at 1
    // and not at 3.
    m_unauthorizedCount = 0;
}

QCoro::Task<HttpResponse> ApiClient::onFailure(HttpRequest request, HttpFailure failure)
{
    QPointer<ApiClient> self(this);
    const int n = request.extra.value(kRetryCount, 0).toInt();
    // The wait doubles with each attempt: at the default base of 800 ms it is 800 ms for n = 0 and
    // 1600 ms for n = 1. At n = 2 the failure is final, so a request is sent at most three times.
    if (failure.isRetriable() && n < 2) {
        const auto wait = m_retryBase * (1 << n);
        qCInfo(lcApi).noquote() << describe(request) << "failed:" << failure.text() << "- retrying in"
                                << wait.count() << "ms";
        co_await delay(wait);
        // The HttpClient has gone together with this object, so no retry is possible and the
        // caller gets the original failure.
        if (!self)
            throw failure;
        // Must be raised before the fetch: the retry enters this function again with the new
        // value, and without it the retries would never end. What the retry throws leaves from
        // here directly, so the counting below runs once per request, for its last attempt.
        request.extra.insert(kRetryCount, n + 1);
        // The retry runs every hook again; its answer or failure is the answer
        // or failure of this request.
        co_return co_await m_http->fetch(std::move(request));
    }

    if (failure.status() == 401) {
        // The flag is read when the failure arrives, not when the request was sent, so a sign-in
        // flow must keep it raised until its answer is in. A suppressed 401 leaves the count as it
        // is, neither raising nor clearing it.
        if (!m_suppress401) {
            m_unauthorizedCount += 1;
            if (m_unauthorizedCount >= 3) {
                // Cleared before the callback runs, so the next sign-out again needs three 401
                // answers.
                m_unauthorizedCount = 0;
                qCWarning(lcApi) << "three 401 answers in a row: signing out";
                if (m_onUnauthorized) {
                    // Called through a copy, so the callback may replace or clear the stored
                    // function while it runs. No member is used after the call.
                    const auto callback = m_onUnauthorized;
                    callback();
                }
            }
        }
    } else {
        // Any other final failure also breaks the row, including one without an HTTP status.
        m_unauthorizedCount = 0;
    }
    qCInfo(lcApi).noquote() << describe(request) << "failed:" << failure.text();
    throw failure;
}

// ---- requests -------------------------------------------------------------

// Endpoint operations build their request outside any coroutine (GCC 12
// mishandles brace-initialised JSON with literal keys inside coroutines) and
// hand the answer to one of these readers.

namespace {

QCoro::Task<> expectNothing(QCoro::Task<HttpResponse> answer)
{
    // The answer is dropped, but it must still be awaited, since that is how a failure reaches the
    // caller. The shape of the body is not checked.
    co_await std::move(answer);
}

// The operation is kept as a bare pointer across the suspension, so it must be a string literal or
// live as long. The pending answer is taken by value because the endpoint method has returned by
// the time the answer arrives.
QCoro::Task<QJsonObject> expectBody(QCoro::Task<HttpResponse> answer, const char *operation)
{
    const HttpResponse response = co_await std::move(answer);
    co_return bodyObject(response.body, operation);
}

QCoro::Task<QJsonObject> expectDataObject(QCoro::Task<HttpResponse> answer, const char *operation)
{
    const HttpResponse response = co_await std::move(answer);
    co_return dataObject(response.body, operation);
}

QCoro::Task<QJsonArray> expectDataArray(QCoro::Task<HttpResponse> answer, const char *operation)
{
    const HttpResponse response = co_await std::move(answer);
    co_return dataArray(response.body, operation);
}

// The key is a copy for the same reason: the caller's temporary is gone when the answer arrives.
QCoro::Task<QString> expectDataText(QCoro::Task<HttpResponse> answer, QString key, const char *operation)
{
    const HttpResponse response = co_await std::move(answer);
    co_return dataText(response.body, key, operation);
}

HttpRequest makeRequest(const char *method, QString path, std::optional<QJsonObject> body = std::nullopt)
{
    HttpRequest request;
    request.method = QString::fromLatin1(method);
    request.path = std::move(path);
    // An absent body stays nullopt and is thus distinct from an empty JSON object.
    request.body = std::move(body);
    return request;
}

// The device headers of the requests that sign a new device in.
void setDeviceHeaders(HttpRequest &request, const QString &deviceId, const QString &deviceName)
{
    request.setHeader("X-Device-Id", deviceId.toUtf8());
    // The folding leaves only ASCII, so the conversion to Latin-1 loses nothing more: "Zoë’s PC"
    // goes out as "Zo?'s PC".
    request.setHeader("X-Device-Name", ApiClient::_sanitizeHeaderValue(deviceName).toLatin1());
    request.setHeader("X-Device-Platform", ApiClient::platform.toLatin1());
}

} // namespace

QCoro::Task<HttpResponse> ApiClient::send(HttpRequest request)
{
    // Not a coroutine: it passes on the task of fetch(). The endpoint methods built on it likewise
    // create their request during the call and return the reader's task, so they need no guard for
    // this object.
    return m_http->fetch(std::move(request));
}

QCoro::Task<QString> ApiClient::deviceIdOrUnknown()
{
    try {
        // Members are read only before the suspension, so this can finish even if the client is
        // destroyed meanwhile. A timeout or an exception falls through to "unknown".
        if (const auto id = co_await withTimeout(m_storage->getDeviceId(), m_storeReadLimit))
            co_return *id;
    } catch (...) {
    }
    co_return QStringLiteral("unknown");
}

QCoro::Task<> ApiClient::sendEmailCode(QString email)
{
    return expectNothing(send(makeRequest("POST", QStringLiteral("/auth/send-code"), QJsonObject{{"email", email}})));
}

QCoro::Task<QJsonObject> ApiClient::verifyEmailCode(QString email, QString code, QString deviceId, QString deviceName)
{
    // The name goes in the body as it is; only header values are folded.
    const QJsonObject device{{"name", deviceName}, {"platform", platform}, {"deviceId", deviceId}};
    return expectBody(send(makeRequest("POST", QStringLiteral("/auth/verify-code"),
                                       QJsonObject{{"email", email}, {"code", code}, {"device", device}})),
                      "verifyEmailCode");
}

QCoro::Task<QJsonObject> ApiClient::getDevicesPreview(QString email, QString code)
{
    return expectDataObject(send(makeRequest("POST", QStringLiteral("/auth/devices-preview"),
                                             QJsonObject{{"email", email}, {"code", code}})),
                            "getDevicesPreview");
}

QCoro::Task<> ApiClient::deleteDevicePreview(QString email, QString code, QString deviceId)
{
    return expectNothing(send(makeRequest("DELETE", QStringLiteral("/auth/devices-preview"),
                                          QJsonObject{{"email", email}, {"code", code}, {"deviceId", deviceId}})));
}

QCoro::Task<QJsonObject> ApiClient::getProfile()
{
    return expectBody(send(makeRequest("GET", QStringLiteral("/auth/profile"))), "getProfile");
}

QCoro::Task<> ApiClient::registerDevice(QString deviceId, QString name)
{
    return expectNothing(send(makeRequest("POST", QStringLiteral("/devices/register"),
                                          QJsonObject{{"name", name}, {"deviceId", deviceId}, {"platform", platform}})));
}

QCoro::Task<> ApiClient::heartbeat(QString deviceId)
{
    return expectNothing(
        send(makeRequest("POST", QStringLiteral("/devices/heartbeat"), QJsonObject{{"deviceId", deviceId}})));
}

QCoro::Task<QJsonArray> ApiClient::getDevices()
{
    return expectDataArray(send(makeRequest("GET", QStringLiteral("/devices"))), "getDevices");
}

QCoro::Task<> ApiClient::removeDevice(QString id)
{
    // The id is percent-encoded to remain a single path segment: "a/b" becomes "a%2Fb" and does
    // not address another path.
    return expectNothing(
        send(makeRequest("DELETE", QStringLiteral("/devices/") + QString::fromLatin1(QUrl::toPercentEncoding(id)))));
}

QCoro::Task<QJsonArray> ApiClient::getServers()
{
    return expectDataArray(send(makeRequest("GET", QStringLiteral("/servers"))), "getServers");
}

QCoro::Task<QJsonObject> ApiClient::getConfig(bool autoMode, QStringList excluded, QStringList packages,
                                              bool killSwitch, QString serverId)
{
    // Only what is set becomes a parameter: a false flag or an empty list is left out, not sent as
    // "false" or as an empty value. Lists travel as one comma-joined value, so ["a", "b"] gives
    // excluded=a,b and an entry must not contain a comma itself.
    HttpRequest request = makeRequest("GET", QStringLiteral("/config"));
    if (!serverId.isEmpty())
        request.query.append({QStringLiteral("serverId"), serverId});
    if (!excluded.isEmpty())
        request.query.append({QStringLiteral("excluded"), excluded.join(QLatin1Char(','))});
    if (!packages.isEmpty())
        request.query.append({QStringLiteral("packages"), packages.join(QLatin1Char(','))});
    if (killSwitch)
        request.query.append({QStringLiteral("killSwitch"), QStringLiteral("true")});
    if (autoMode)
        request.query.append({QStringLiteral("auto"), QStringLiteral("true")});
    return expectDataObject(send(std::move(request)), "getConfig");
}

QCoro::Task<QJsonObject> ApiClient::createQrSession()
{
    // The device id has to be read before the request can be built, so this endpoint suspends
    // first. The client may be gone afterwards, and both qrCreateRequest() and send() need it,
    // hence the check in between.
    QPointer<ApiClient> self(this);
    const QString deviceId = co_await deviceIdOrUnknown();
    if (!self)
        throw HttpFailure(HttpFailureKind::Cancelled, QStringLiteral("client closed"));
    co_return co_await expectDataObject(send(qrCreateRequest(deviceId)), "createQrSession");
}

HttpRequest ApiClient::qrCreateRequest(const QString &deviceId) const
{
    HttpRequest request = makeRequest("POST", QStringLiteral("/qr/create"));
    // Without a DeviceInfo the helper's variant that takes no argument supplies the name.
    const QString name = m_deviceInfo ? DeviceInfoHelper::getDeviceName(*m_deviceInfo) : DeviceInfoHelper::getDeviceName();
    setDeviceHeaders(request, deviceId, name);
    return request;
}

QCoro::Task<QJsonObject> ApiClient::getQrStatus(QString token)
{
    HttpRequest request = makeRequest("GET", QStringLiteral("/qr/status"));
    request.query.append({QStringLiteral("token"), token});
    return expectDataObject(send(std::move(request)), "getQrStatus");
}

QCoro::Task<QJsonObject> ApiClient::confirmQr(QString token)
{
    return expectDataObject(send(makeRequest("POST", QStringLiteral("/qr/confirm"), QJsonObject{{"token", token}})),
                            "confirmQr");
}

QCoro::Task<QJsonObject> ApiClient::joinWithShareToken(QString token, QString deviceId, QString deviceName)
{
    // The new device is described in headers here, while verifyEmailCode() puts it in the body; so
    // the name arrives folded to ASCII.
    HttpRequest request = makeRequest("POST", QStringLiteral("/auth/join"), QJsonObject{{"token", token}});
    setDeviceHeaders(request, deviceId, deviceName);
    return expectBody(send(std::move(request)), "joinWithShareToken");
}

QCoro::Task<QJsonObject> ApiClient::generateShareToken()
{
    return expectDataObject(send(makeRequest("POST", QStringLiteral("/auth/share"))), "generateShareToken");
}

QCoro::Task<> ApiClient::bindEmailSendCode(QString email)
{
    return expectNothing(
        send(makeRequest("POST", QStringLiteral("/auth/bind-email/send-code"), QJsonObject{{"email", email}})));
}

QCoro::Task<> ApiClient::bindEmailVerify(QString email, QString code)
{
    return expectNothing(send(makeRequest("POST", QStringLiteral("/auth/bind-email/verify"),
                                          QJsonObject{{"email", email}, {"code", code}})));
}

QCoro::Task<QString> ApiClient::getTelegramBindToken()
{
    // The token is read from the key "state" of "data"; a missing or non-text value fails with a
    // TypeFailure.
    return expectDataText(send(makeRequest("POST", QStringLiteral("/auth/telegram-bind-token"))),
                          QStringLiteral("state"), "getTelegramBindToken");
}

QCoro::Task<QJsonObject> ApiClient::applyPromoCode(QString code)
{
    return expectDataObject(send(makeRequest("POST", QStringLiteral("/promo/apply"), QJsonObject{{"code", code}})),
                            "applyPromoCode");
}

QCoro::Task<QString> ApiClient::getWebSessionUrl()
{
    return expectDataText(send(makeRequest("POST", QStringLiteral("/auth/web-session"))), QStringLiteral("url"),
                          "getWebSessionUrl");
}

QCoro::Task<> ApiClient::syncBotSubscription()
{
    return expectNothing(send(makeRequest("POST", QStringLiteral("/auth/sync-bot-subscription"))));
}

// ---- header folding -------------------------------------------------------

QString ApiClient::_sanitizeHeaderValue(const QString &value)
{
    QString out;
    // Each UTF-16 unit yields exactly one character, so the result is as long as the input and the
    // reserve is exact. For example, “Café” in typographic quotes becomes "Caf?" in plain ones.
    out.reserve(value.size());
    for (const QChar c : value) {
        switch (c.unicode()) {
        case 0x2014: // em dash
        case 0x2013: // en dash
            out += QLatin1Char('-');
            break;
        case 0x2019:
        case 0x2018:
            out += QLatin1Char('\'');
            break;
        case 0x201C:
        case 0x201D:
            out += QLatin1Char('"');
            break;
        default:
            // Per UTF-16 code unit, so a character outside the basic plane
            // becomes two "?".
            out += c.unicode() <= 0x7F ? c : QLatin1Char('?');
        }
    }
    return out;
}

} // namespace corvane
