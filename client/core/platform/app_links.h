#pragma once

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace corvane {

// The links the operating system hands the client: the one it was started
// with and those that a later start passes on while this one runs.
class AppLinks : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Links are at most this long; longer arguments are not links of ours.
    static constexpr int kMaxLinkLength = 2048;

    // The command-line arguments that look like links (a scheme the client
    // handles); everything else is left to the option parser.
    static QStringList linksInArguments(const QStringList &args);

    void setInitialLink(std::optional<QUrl> link) { m_initial = std::move(link); }
    std::optional<QUrl> initialLink() const { return m_initial; }

    // A link from a later start.
    void deliver(const QUrl &link) { emit linkReceived(link); }

signals:
    void linkReceived(const QUrl &link);
    // A later start without a link: the window should come forward.
    void activationRequested();

private:
    std::optional<QUrl> m_initial;
};

// One client per user session: the first start listens on a socket in the
// private runtime folder, a later start hands its links over and quits.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `socketPath` empty: corvane/client.sock in the user's runtime folder.
    explicit SingleInstance(QString socketPath = {}, QObject *parent = nullptr);
    ~SingleInstance() override;

    static QString defaultSocketPath();

    enum class Outcome { Primary, HandedOver, Unavailable };
    // Hands `links` to a running client (Outcome::HandedOver), or becomes the
    // one that listens (Primary). Unavailable when the folder is not private
    // to this user; the client then runs on its own.
    Outcome claim(const QStringList &links, AppLinks *receiver);

    QString socketPath() const { return m_path; }

    // Commands of the command line ("status", "connect", "disconnect", "show")
    // sent by a later start; the handler's object is the reply. Without a
    // handler a command is refused.
    using CommandHandler = std::function<QCoro::Task<QJsonObject>(QString command)>;
    void setCommandHandler(CommandHandler handler) { m_commandHandler = std::move(handler); }

    // Sends one command to the client listening on `socketPath` and waits up
    // to `replyMs` for its reply. Nothing when no client listens or none
    // answered in time. Blocks: for the short-lived command-line process only.
    static std::optional<QJsonObject> sendCommand(const QString &socketPath, const QString &command, int replyMs);

private:
    bool folderIsPrivate(const QString &dir) const;
    bool handOver(const QStringList &links) const;
    void accept();
    QCoro::Task<> runCommand(QLocalSocket *socket, QString command);

    QString m_path;
    AppLinks *m_receiver = nullptr;
    CommandHandler m_commandHandler;
    std::unique_ptr<QLocalServer> m_server;
};

} // namespace corvane
