#pragma once

#include "core/services/support_service.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <chrono>

class QTimer;

namespace corvane {

class Registry;

// State and operations of the support chat: the history, live arrivals over
// the event stream (reopened with growing pauses when it drops), sending text
// and photos. Everything stops when the screen goes away.
class SupportController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(bool sending READ sending NOTIFY sendingChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    // One map per bubble, oldest first: isAdmin, text, time, photoUrl.
    Q_PROPERTY(QVariantList messages READ messages NOTIFY messagesChanged)
    // The live stream is open.
    Q_PROPERTY(bool live READ live NOTIFY liveChanged)
    // The stream dropped and waits to be reopened.
    Q_PROPERTY(bool reconnecting READ reconnecting NOTIFY liveChanged)
    Q_PROPERTY(int maxLength READ maxLength CONSTANT)
    // The service takes photos (it said so); the attach button shows only then.
    Q_PROPERTY(bool photosAccepted READ photosAccepted NOTIFY photosAcceptedChanged)
public:
    static constexpr int kMaxLength = 1000;

    explicit SupportController(QObject *parent = nullptr);
    ~SupportController() override;

    // The registry is normally the QML engine's; tests may set one first.
    void setRegistry(Registry *registry) { m_registry = registry; }
    void setReconnectSteps(QList<std::chrono::milliseconds> steps) { m_schedule = ReconnectSchedule(std::move(steps)); }

    bool loading() const { return m_loading; }
    bool sending() const { return m_sending; }
    QString error() const { return m_error; }
    QVariantList messages() const { return m_view; }
    bool live() const { return m_live; }
    bool reconnecting() const { return !m_live && m_schedule.attempts() > 0; }
    int maxLength() const { return kMaxLength; }
    bool photosAccepted() const { return m_photosAccepted; }
    const QList<SupportMessage> &shown() const { return m_messages; }
    bool reconnectPending() const;
    int reconnectAttempts() const { return m_schedule.attempts(); }

    // The send button or Enter: the trimmed text once; ignored while sending.
    Q_INVOKABLE void send(const QString &text);
    // A picked file: checked here, then posted.
    Q_INVOKABLE void sendPhoto(const QUrl &file);
    Q_INVOKABLE void clearError();
    Q_INVOKABLE void back() { emit backRequested(); }

    QCoro::Task<> _init();
    QCoro::Task<> _send(QString text);
    QCoro::Task<> _sendPhoto(PhotoCheck photo);

    void classBegin() override {}
    void componentComplete() override;

signals:
    void loadingChanged();
    void sendingChanged();
    void errorChanged();
    void messagesChanged();
    void liveChanged();
    void photosAcceptedChanged();
    // A text was accepted: the composer empties.
    void sent();
    void backRequested();

private:
    void setMessages(QList<SupportMessage> list);
    void setSending(bool on);
    void setError(const QString &error);
    void setLive(bool on);
    void openStream();
    QCoro::Task<> catchUp();
    SupportService *service() const;

    QPointer<Registry> m_registry;
    bool m_started = false;
    bool m_loading = true;
    bool m_sending = false;
    bool m_live = false;
    bool m_photosAccepted = false;
    QString m_error;
    QList<SupportMessage> m_messages;
    QVariantList m_view;
    SupportStream *m_stream = nullptr;
    QUrl m_streamUrl;
    QTimer *m_reconnectTimer;
    ReconnectSchedule m_schedule;
};

} // namespace corvane
