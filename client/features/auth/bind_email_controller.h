#pragma once

#include "core/utils/code_step.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace corvane {

class Registry;

// The e-mail binding screen: an address for the signed-in account, confirmed
// with the code mailed to it. The same code step as e-mail sign-in, without its
// format check, send limit and auto-submit; success refreshes the session and
// leads home.
class BindEmailController : public CodeStep, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
public:
    static inline const QString doneLocation = QStringLiteral("/");

    explicit BindEmailController(QObject *parent = nullptr);
    ~BindEmailController() override;

    // The registry is normally the QML engine's; tests may set one first.
    void setRegistry(Registry *registry) { m_registry = registry; }

    // Submit in the code input.
    Q_INVOKABLE void submitCode();
    // "Пропустить пока".
    Q_INVOKABLE void skip() { emit navigate(doneLocation); }

    // The operations; tests await them.
    QCoro::Task<> _verifyCode() override;

    void classBegin() override {}
    void componentComplete() override;

signals:
    void navigate(const QString &location);

protected:
    QCoro::Task<QString> _requestCode(const QString &email) override;
    QString _sendFailureText(std::exception_ptr failure) const override;
    QDateTime _now() const override;

private:
    QPointer<Registry> m_registry;
};

} // namespace corvane
