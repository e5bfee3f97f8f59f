#pragma once

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QHash>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

namespace corvane {

// The two option sets of the secure store. On the desktop they name the same
// store; they stay distinct so the write recovery runs as designed everywhere.
enum class SecureOptions { Primary, Fallback };

// An encrypted key-value store for secrets. Every operation may fail (throws);
// none retries or times out by itself.
class SecureStore {
public:
    virtual ~SecureStore() = default;
    virtual QCoro::Task<std::optional<QString>> read(QString key, SecureOptions options) = 0;
    virtual QCoro::Task<> write(QString key, QString value, SecureOptions options) = 0;
    virtual QCoro::Task<> remove(QString key, SecureOptions options) = 0;
    virtual QCoro::Task<> removeAll(SecureOptions options) = 0;
};

// The system keyring on the session bus: the freedesktop Secret Service, or
// KWallet's own interface where KWallet is the keyring (KDE Plasma). Secret
// Service entries are items with the attributes user=<key>, server=<service>,
// type=plaintext; KWallet entries are passwords named <key> in the folder
// <service>. That is how earlier versions stored them (QtKeychain), so
// existing entries keep working in both directions.
class KeychainSecureStore final : public SecureStore {
public:
    // Every key the client stores; "remove all" removes these, since the
    // keyring API has no enumeration of one service's entries.
    static const QStringList &knownKeys();

    explicit KeychainSecureStore(QString service = QStringLiteral("corvane"));
    // The same on another bus than the session bus (tests).
    KeychainSecureStore(QString service, QDBusConnection bus);
    QCoro::Task<std::optional<QString>> read(QString key, SecureOptions options) override;
    QCoro::Task<> write(QString key, QString value, SecureOptions options) override;
    QCoro::Task<> remove(QString key, SecureOptions options) override;
    QCoro::Task<> removeAll(SecureOptions options) override;

    // How long an unlock prompt may wait for the user before the operation
    // fails (a prompt nobody answers would hold it for good).
    void setPromptLimit(std::chrono::milliseconds limit) { m_promptLimit = limit; }
    // Whether this is a KDE desktop, where KWallet is the keyring
    // (XDG_CURRENT_DESKTOP by default).
    void setKdeDesktop(bool kde) { m_kdeDesktop = kde; }

private:
    QString m_service;
    QDBusConnection m_bus;
    bool m_kdeDesktop = false;
    std::chrono::milliseconds m_promptLimit{std::chrono::minutes(2)};
};

// In-memory store for tests, able to fail or hang on demand.
class MemorySecureStore final : public SecureStore {
public:
    enum class Op { Read, Write, Remove, RemoveAll };

    QCoro::Task<std::optional<QString>> read(QString key, SecureOptions options) override;
    QCoro::Task<> write(QString key, QString value, SecureOptions options) override;
    QCoro::Task<> remove(QString key, SecureOptions options) override;
    QCoro::Task<> removeAll(SecureOptions options) override;

    // Fail the next `count` operations of this kind.
    void failNext(Op op, int count = 1) { m_failures[op] += count; }
    // Every operation of this kind waits this long first (simulates a hung store).
    void setDelay(Op op, int ms) { m_delays[op] = ms; }
    // Operations still waiting out their delay; a test drains these before
    // the store goes, since each resumes into this object.
    int pending() const { return m_pending; }

    QHash<QString, QString> entries;
    QList<QPair<Op, QString>> log; // what was asked, in order (key or "*")

private:
    QCoro::Task<> enter(Op op, const QString &key);
    QHash<Op, int> m_failures;
    QHash<Op, int> m_delays;
    int m_pending = 0;
};

} // namespace corvane
