#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace corvane::engine {

// Measures TCP connect time. Each ping has its own socket, so any number may
// run at once; host names are resolved as part of the measured time.
class Pinger : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void(std::optional<qint64> millis)>;
    explicit Pinger(QObject *parent = nullptr) : QObject(parent) {}

    // callback gets the connect time, or nothing when the host refused, could
    // not be reached or took longer than timeoutMs.
    void ping(const QString &host, quint16 port, int timeoutMs, Callback callback);
};

} // namespace corvane::engine
