#pragma once

#include "../models/models.h"

#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <exception>
#include <functional>
#include <memory>

class QJSEngine;
class QQmlEngine;

namespace corvane {

class AsyncLatch;
class VpnNotifier;

// The server list (serversProvider): loaded from "/servers" once, kept until
// invalidated, then handed to the controller (which starts measuring).
class ServersProvider : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QVariantList servers READ serversVariant NOTIFY changed)
public:
    using Loader = std::function<QCoro::Task<QJsonArray>()>;
    enum class Phase { Idle, Loading, Failed, Loaded };

    ServersProvider(Loader loader, VpnNotifier *vpn, QObject *parent = nullptr);
    ~ServersProvider() override;

    // Defined with the registry, which owns the provider.
    static ServersProvider *create(QQmlEngine *engine, QJSEngine *);

    Phase phase() const { return m_phase; }
    bool isLoading() const { return m_phase == Phase::Loading; }
    bool hasError() const { return m_phase == Phase::Failed; }
    QString error() const { return m_error; }
    const QList<Server> &servers() const { return m_servers; }
    QVariantList serversVariant() const;

    // The list: loads it on first use, waits for a load under way, and fails
    // with the load's failure while the provider is in its failure state.
    QCoro::Task<QList<Server>> load();
    // Starts the first load without waiting; nothing when already loaded.
    Q_INVOKABLE void ensureLoaded();
    // Forgets the value and loads again.
    Q_INVOKABLE void invalidate();

signals:
    void changed();

private:
    QCoro::Task<> run(quint64 generation);

    Loader m_loader;
    VpnNotifier *m_vpn;
    Phase m_phase = Phase::Idle;
    QList<Server> m_servers;
    QString m_error;
    std::exception_ptr m_failure;
    quint64 m_generation = 0;
    std::unique_ptr<AsyncLatch> m_done;
};

} // namespace corvane
