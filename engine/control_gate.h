#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace corvane::engine {

// Who is at the other end of the system engine's socket, as the kernel tells
// it when the connection is made.
struct Caller {
    qint64 uid = -1;
    qint64 gid = -1;
    QList<quint32> groups;   // supplementary groups of the connecting process
    qint64 pid = 0;
    qint64 startTime = -1;   // clock ticks since boot: with the pid, one process
};

// Reads the peer's credentials and groups from a connected local socket.
Caller callerOf(int socketFd);

// Decides who may control the machine's tunnel: root; members of the control
// group; otherwise whatever polkit answers, without asking anyone, for the
// calling process (so the person at the active session may, and an SSH
// login or a service account may not).
class ControlGate : public QObject {
    Q_OBJECT
public:
    static constexpr int kPolkitTimeoutMs = 5000;
    static const QString kAction;  // com.corvane.vpn.control

    // group: a name, or a gid as digits.
    explicit ControlGate(QString group, QObject *parent = nullptr);

    void check(const Caller &caller, QObject *context, std::function<void(bool allowed)> done);

    // The message a refused caller gets.
    QString refusal() const;

private:
    bool inGroup(const Caller &caller) const;

    QString _group;
};

} // namespace corvane::engine
