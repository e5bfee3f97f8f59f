#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QRegularExpression>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>

class QTimer;

namespace corvane {

class Registry;

// Time limits of the e-mail sign-in; tests shrink them.
struct LoginTimings {
    std::chrono::milliseconds sendLimit{25000};     // the send-code request
    std::chrono::milliseconds deviceIdLimit{5000};  // the device id before verifying
    std::chrono::milliseconds resendTick{1000};     // the resend countdown's timer
};

// The e-mail sign-in screen's state and operations: the address and the code
// being typed, the two steps, the one error line, the resend countdown and the
// device-limit detour. Both layouts of the screen share one controller.
class LoginController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY emailChanged)
    Q_PROPERTY(QString code READ code WRITE setCode NOTIFY codeChanged)
    Q_PROPERTY(bool codeSent READ codeSent NOTIFY stepChanged)
    Q_PROPERTY(QString sentToText READ sentToText NOTIFY stepChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(int resendSeconds READ resendSeconds NOTIFY resendChanged)
    Q_PROPERTY(bool canResend READ canResend NOTIFY resendChanged)
    Q_PROPERTY(QString resendLabel READ resendLabel NOTIFY resendChanged)
    Q_PROPERTY(bool deviceLimitOpen READ deviceLimitOpen NOTIFY deviceLimitChanged)
    Q_PROPERTY(QString pendingEmail READ pendingEmail NOTIFY deviceLimitChanged)
    Q_PROPERTY(QString pendingCode READ pendingCode NOTIFY deviceLimitChanged)
public:
    // Where the device id for a verification comes from (the stored one).
    using DeviceIdSource = std::function<QCoro::Task<QString>()>;

    static constexpr int kResendSeconds = 30;
    static constexpr int kCodeLength = 6;

    explicit LoginController(QObject *parent = nullptr);
    ~LoginController() override;

    // The registry is normally the QML engine's; tests may set one first.
    void setRegistry(Registry *registry) { m_registry = registry; }
    void setTimings(const LoginTimings &t) { m_timings = t; }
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

    QString email() const { return m_email; }
    QString code() const { return m_code; }
    void setEmail(const QString &email);
    void setCode(const QString &code);
    bool codeSent() const { return m_codeSent; }
    QString sentToText() const;
    bool loading() const { return m_loading; }
    QString error() const { return m_error; }
    int resendSeconds() const { return m_resendSeconds; }
    bool canResend() const { return m_resendSeconds <= 0; }
    QString resendLabel() const;
    bool resendTimerActive() const;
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
    // The wide layout's main button: verify in the code step, else send.
    Q_INVOKABLE void mainAction();
    // "Изменить email": back to the e-mail step.
    Q_INVOKABLE void changeEmail();
    // The resend button, once the countdown is over.
    Q_INVOKABLE void resend();
    // The device-limit dialog's two outcomes.
    Q_INVOKABLE void deviceRemoved();
    Q_INVOKABLE void cancelDeviceLimit();
    // Opens a page of the service's web site ("/oferta", "/privacy").
    Q_INVOKABLE bool openLegal(const QString &path);

    // The operations themselves; tests await them.
    QCoro::Task<> _sendCode();
    QCoro::Task<> _verifyCode();
    QCoro::Task<> _retryAfterDeviceRemoved();
    void _startResendTimer();
    void _onResendTick();

    void classBegin() override {}
    void componentComplete() override;

signals:
    void emailChanged();
    void codeChanged();
    void stepChanged();
    void loadingChanged();
    void errorChanged();
    void resendChanged();
    void deviceLimitChanged();

private:
    void setLoading(bool on);
    void setError(const QString &error);
    void setCodeSent(bool on);
    void setResendSeconds(int seconds);
    void stopResendTimer();
    void openDeviceLimit(const QString &email, const QString &code);
    void closeDeviceLimit();
    QDateTime now() const;

    QPointer<Registry> m_registry;
    LoginTimings m_timings;
    DeviceIdSource m_deviceIdSource;
    QString m_email;
    QString m_code;
    bool m_codeSent = false;
    bool m_loading = false;
    QString m_error;
    QTimer *m_resendTimer = nullptr;
    QDateTime m_resendStartedAt;
    int m_resendSeconds = 0;
    bool m_verifying = false;
    bool m_deviceLimitOpen = false;
    QString m_pendingEmail;
    QString m_pendingCode;
    // Bumped by every send, so the late answer of an abandoned one is ignored.
    quint64 m_sendGeneration = 0;
};

} // namespace corvane
