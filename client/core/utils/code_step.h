#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <exception>
#include <optional>

class QTimer;

namespace corvane {

// The two steps of a code mailed to an address: the address and the code
// being typed, the send with its one error line, the 30-second resend
// countdown (counted on the clock, ticked by an injectable interval) and the
// check of a typed code. A screen's controller derives from it and says how a
// code is requested, what a failed send reads and how a code is verified.
class CodeStep : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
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
    static inline const QString enterEmailText = QStringLiteral("Введите email");
    static inline const QString enterCodeText = QStringLiteral("Введите 6-значный код");
    static inline const QString wrongCodeText = QStringLiteral("Неверный код");

    explicit CodeStep(QObject *parent = nullptr);
    ~CodeStep() override;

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

    // The main button: verify once a code was sent, else send.
    Q_INVOKABLE void mainAction();
    // "Изменить email": back to the address; a send still under way is dropped.
    Q_INVOKABLE void changeEmail();
    // The resend button: only once the countdown is over and nothing runs.
    Q_INVOKABLE void resend();

    // The operations; tests await them.
    QCoro::Task<> _sendCode();
    virtual QCoro::Task<> _verifyCode() = 0;
    void _startResendTimer();
    void _onResendTick();

signals:
    void emailChanged();
    void codeChanged();
    void stepChanged();
    void loadingChanged();
    void errorChanged();
    void resendChanged();

protected:
    // What is wrong with the trimmed address, or nothing.
    virtual QString _emailProblem(const QString &email) const;
    // Asks for a code to `email`; throws when it was not sent. The text it
    // returns goes to the error line of the code step (a note, or nothing).
    virtual QCoro::Task<QString> _requestCode(const QString &email) = 0;
    // The error line for a send that failed.
    virtual QString _sendFailureText(std::exception_ptr failure) const = 0;
    virtual QDateTime _now() const { return QDateTime::currentDateTime(); }

    // The typed code, trimmed, when it has its six characters; otherwise the
    // error line asks for them, the busy state ends and there is none.
    std::optional<QString> _typedCode();

    void setLoading(bool on);
    void setError(const QString &error);
    void setCodeSent(bool on);
    void stopResendTimer();

private:
    void setResendSeconds(int seconds);

    std::chrono::milliseconds m_resendTick{1000};
    QString m_email;
    QString m_code;
    bool m_codeSent = false;
    bool m_loading = false;
    QString m_error;
    QTimer *m_resendTimer = nullptr;
    QDateTime m_resendStartedAt;
    int m_resendSeconds = 0;
    // Bumped by every send and by "Изменить email", so the late answer of an
    // abandoned send is ignored.
    quint64 m_sendGeneration = 0;
};

} // namespace corvane
