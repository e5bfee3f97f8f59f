#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>

class QTimer;

namespace corvane {

class Registry;

// The e-mail binding screen: an address for the signed-in account, confirmed
// with the code mailed to it. The same two steps as e-mail sign-in, without its
// format check, send limit and auto-submit; success refreshes the session and
// leads home.
class BindEmailController : public QObject, public QQmlParserStatus {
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
public:
    static constexpr int kResendSeconds = 30;
    static constexpr int kCodeLength = 6;
    static inline const QString doneLocation = QStringLiteral("/");

    explicit BindEmailController(QObject *parent = nullptr);
    ~BindEmailController() override;

    // The registry is normally the QML engine's; tests may set one first.
    void setRegistry(Registry *registry) { m_registry = registry; }
    void setResendTick(std::chrono::milliseconds tick) { m_resendTick = tick; }

    QString email() const { return m_email; }
    QString code() const { return m_code; }
    void setEmail(const QString &email);
    void setCode(const QString &code);
    bool codeSent() const { return m_codeSent; }
    QString sentToText() const { return QStringLiteral("Код отправлен на ") + m_email.trimmed(); }
    bool loading() const { return m_loading; }
    QString error() const { return m_error; }
    int resendSeconds() const { return m_resendSeconds; }
    bool canResend() const { return m_resendSeconds <= 0; }
    QString resendLabel() const;
    bool resendTimerActive() const;

    // The screen's triggers; each starts its operation without waiting.
    // The main button: verify once a code was sent, else send.
    Q_INVOKABLE void mainAction();
    // Submit in the code input.
    Q_INVOKABLE void submitCode();
    // "Изменить email".
    Q_INVOKABLE void changeEmail();
    // The resend button, once the countdown is over.
    Q_INVOKABLE void resend();
    // "Пропустить пока".
    Q_INVOKABLE void skip() { emit navigate(doneLocation); }

    // The operations; tests await them.
    QCoro::Task<> _sendCode();
    QCoro::Task<> _verifyCode();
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
    void navigate(const QString &location);

private:
    void setLoading(bool on);
    void setError(const QString &error);
    void setCodeSent(bool on);
    void setResendSeconds(int seconds);
    void stopResendTimer();
    QDateTime now() const;

    QPointer<Registry> m_registry;
    std::chrono::milliseconds m_resendTick{1000};
    QString m_email;
    QString m_code;
    bool m_codeSent = false;
    bool m_loading = false;
    QString m_error;
    QTimer *m_resendTimer = nullptr;
    QDateTime m_resendStartedAt;
    int m_resendSeconds = 0;
    // Bumped by "Изменить email", so a late send answer does not reopen the code step.
    quint64 m_sendGeneration = 0;
};

} // namespace corvane
