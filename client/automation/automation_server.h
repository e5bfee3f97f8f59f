#pragma once

#include <QCoro/QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>

#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;
class QQuickItem;

namespace corvane {

// Test-only remote control of the running client: one JSON command per line
// on 127.0.0.1, one JSON reply per line. Enabled only by --automation PORT.
class AutomationServer : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        std::function<QString()> location;
        std::function<void(const QString &)> go;
        std::function<QJsonObject()> state;
    };

    AutomationServer(QQuickWindow *window, Hooks hooks, QObject *parent = nullptr);
    bool listen(quint16 port);
    // When set, every connection must first send {"cmd":"hello","token":…}
    // with this token; anything else closes it.
    void setToken(const QString &token) { m_token = token; }

    // Opens a screenshot file for writing and gives its descriptor, or -1:
    // only in a folder under the system's temporary folder or the current
    // working folder (checked on the opened folder), never through a link
    // and only onto a plain file with one name.
    static int openScreenshot(const QString &path);
    quint16 port() const;

    // Visible texts of the window in visual order (top to bottom, then left to right).
    QStringList visibleTexts() const;
    QQuickItem *findVisible(const QString &text, const QString &name) const;
    // The visible interactive items (Tab stops, buttons, inputs) in visual
    // order, each {"name","role"} as a screen reader would hear them, with
    // "tabStop", "rect" ([x, y, width, height] on the page, scrolling undone)
    // and, for a scrolling item, "viewport" (where its scrolling area shows).
    QJsonArray accessibleItems() const;
    // The control holding the keyboard focus, as an item of accessibleItems()
    // plus "shown" (whether it is on screen now); null when none has it.
    QJsonValue focusedItem() const;

    // Runs one command; public so in-process tests can use it directly.
    QCoro::Task<QJsonObject> execute(QJsonObject command);

private:
    void onConnection();
    QCoro::Task<> serve(QTcpSocket *socket);
    bool click(QQuickItem *item);
    bool sendKey(const QString &name);
    void typeText(const QString &text);

    QPointer<QQuickWindow> m_window;
    Hooks m_hooks;
    QTcpServer *m_server = nullptr;
    std::optional<QString> m_token;
};

} // namespace corvane
