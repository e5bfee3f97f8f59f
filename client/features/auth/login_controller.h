#pragma once

#include "core/utils/code_step.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QQmlParserStatus>
#include <QRegularExpression>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>

namespace corvane {

class Registry;

// Time limits of the e-mail sign-in; tests shrink them.
struct LoginTimings {
    std::chrono::milliseconds sendLimit{25000};     // the send-code request
    std::chrono::milliseconds deviceIdLimit{5000};  // the device id before verifying
    std::chrono::milliseconds resendTick{1000};     // the resend countdown's timer
};

// The e-mail sign-in screen's state and operations: the code step (address,
// code, error line, resend countdown) with the address check, the send's time
// limit and the device-limit detour. Both layouts of the screen share one
// controller.
class LoginController : public CodeStep, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(bool deviceLimitOpen READ deviceLimitOpen NOTIFY deviceLimitChanged)
    Q_PROPERTY(QString pendingEmail READ pendingEmail NOTIFY deviceLimitChanged)
    Q_PROPERTY(QString pendingCode READ pendingCode NOTIFY deviceLimitChanged)
public:
    // Where the device id for a verification comes from (the stored one).
    using DeviceIdSource = std::function<QCoro::Task<QString>()>;

    explicit LoginController(QObject *parent = nullptr);
    ~LoginController() override;

    // The registry is normally the QML engine's; tests may set one first.
    void setRegistry(Registry *registry) { m_registry = registry; }
    void setTimings(const LoginTimings &t)
    {
        m_timings = t;
        setResendTick(t.resendTick);
    }
    void setDeviceIdSource(DeviceIdSource source) { m_deviceIdSource = std::move(source); }

    // Whole-input test of an address (the anchors make a search a full match).
    static const QRegularExpression &_emailRegex();
    static bool isValidEmail(const QString &trimmed)
    {
        // The whole text: "$" alone would also accept a final line break.
        const QRegularExpressionMatch m = _emailRegex().match(trimmed);
        return m.hasMatch() && m.capturedLength() == trimmed.size();
    }
    // The sign-in screen's device name: the computer name or "Unknown Device".
    QString _getDeviceName() const;

    bool verifying() const { return m_verifying; }
    bool deviceLimitOpen() const { return m_deviceLimitOpen; }
    QString pendingEmail() const { return m_pendingEmail; }
    QString pendingCode() const { return m_pendingCode; }

    // The screen's triggers. Each starts its operation without waiting.
    // Submit in the e-mail input: only in the e-mail step and while idle.
    Q_INVOKABLE void submitEmail();
    // "Получить код".
    Q_INVOKABLE void requestCode();
    // Submit in the code input, the arrow button.
    Q_INVOKABLE void submitCode();
    // The code as typed in the narrow layout: the sixth character submits.
    // True when it did (the screen then drops keyboard focus).
    Q_INVOKABLE bool codeTyped(const QString &code);
    // The device-limit dialog's two outcomes.
    Q_INVOKABLE void deviceRemoved();
    Q_INVOKABLE void cancelDeviceLimit();
    // Opens a page of the service's web site ("/oferta", "/privacy").
    Q_INVOKABLE bool openLegal(const QString &path);

    // The operations themselves; tests await them.
    QCoro::Task<> _verifyCode() override;
    QCoro::Task<> _retryAfterDeviceRemoved();

    void classBegin() override {}
    void componentComplete() override;

signals:
    void deviceLimitChanged();

protected:
    QString _emailProblem(const QString &email) const override;
    QCoro::Task<QString> _requestCode(const QString &email) override;
    QString _sendFailureText(std::exception_ptr failure) const override;
    QDateTime _now() const override;

private:
    void openDeviceLimit(const QString &email, const QString &code);
    void closeDeviceLimit();

    QPointer<Registry> m_registry;
    LoginTimings m_timings;
    DeviceIdSource m_deviceIdSource;
    bool m_verifying = false;
    bool m_deviceLimitOpen = false;
    QString m_pendingEmail;
    QString m_pendingCode;
};

} // namespace corvane
