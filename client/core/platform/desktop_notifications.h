#pragma once

#include <QHash>
#include <QObject>
#include <QString>

namespace corvane {

// Desktop notifications through the session bus's org.freedesktop.Notifications.
// A desktop without that service is not an error: the notice is dropped.
class DesktopNotifications : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Shows `summary` with `body`. A later notice of the same `kind`
    // replaces the earlier one instead of piling up.
    void notify(const QString &kind, const QString &summary, const QString &body = {});

private:
    QHash<QString, uint> m_shown;  // kind -> the server's id of its last notice
};

} // namespace corvane
