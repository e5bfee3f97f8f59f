#pragma once

#include "../models/models.h"

#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace corvane {

// The account's devices, loaded on first use and kept while the process runs.
// A reload keeps the list already held until its answer comes; a failed load
// or reload is the failure state.
class DevicesProvider : public QObject {
    Q_OBJECT
public:
    using Loader = std::function<QCoro::Task<QJsonArray>()>;
    enum class Phase { Idle, Loading, Failed, Loaded };

    explicit DevicesProvider(Loader loader, QObject *parent = nullptr);
    ~DevicesProvider() override;

    Phase phase() const { return m_phase; }
    bool isLoading() const { return m_loading; }
    // A list has come at least once (it may be older than a running reload).
    bool hasValue() const { return m_hasValue; }
    bool hasError() const { return m_phase == Phase::Failed; }
    QString error() const { return m_error; }
    // In the backend's order.
    const QList<Device> &devices() const { return m_devices; }

    // Starts the first load; nothing when a list is held or a load runs.
    void ensureLoaded();
    // Loads again; an older load still running no longer counts.
    void invalidate();
    // Forgets the list and any load under way (the session ended).
    void reset();

signals:
    void changed();

private:
    QCoro::Task<> run(quint64 generation);

    Loader m_loader;
    Phase m_phase = Phase::Idle;
    bool m_loading = false;
    bool m_hasValue = false;
    QList<Device> m_devices;
    QString m_error;
    quint64 m_generation = 0;
};

} // namespace corvane
