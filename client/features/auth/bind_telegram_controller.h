#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace corvane {

class Registry;

// The Telegram binding screen: starts the browser flow once it is shown and
// waits; the "bind-telegram-done" app link ends it from outside.
class BindTelegramController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
public:
    static inline const QString exitLocation = QStringLiteral("/settings");

    explicit BindTelegramController(QObject *parent = nullptr);

    void setRegistry(Registry *registry) { m_registry = registry; }

    bool loading() const { return m_loading; }
    QString error() const { return m_error; }

    // The first frame was drawn: the one automatic start.
    Q_INVOKABLE void shown();
    // "Попробовать снова" and "Открыть снова": a new token and a new page.
    Q_INVOKABLE void retry();
    // The close icon and the back key.
    Q_INVOKABLE void close() { emit navigate(exitLocation); }

    QCoro::Task<> _initAndLaunch();
    QCoro::Task<> _launchOAuth(QString state);

    void classBegin() override {}
    void componentComplete() override;

signals:
    void changed();
    void navigate(const QString &location);

private:
    void set(bool loading, const QString &error);

    QPointer<Registry> m_registry;
    bool m_loading = true;
    QString m_error;
    bool m_started = false;
    // Bumped by each start, so an older start's late answer changes nothing.
    quint64 m_generation = 0;
};

} // namespace corvane
