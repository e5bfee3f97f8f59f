#pragma once

// The network access of the QML engine (pictures in the support chat): like
// every other request of the client, bounded in size and in time.

#include <QNetworkAccessManager>
#include <QQmlNetworkAccessManagerFactory>

#include <chrono>

namespace corvane {

class BoundedNetworkAccessManager : public QNetworkAccessManager {
public:
    static constexpr qint64 kMaxBytes = 16 * 1024 * 1024;
    static constexpr std::chrono::milliseconds kGapLimit{20000};
    static constexpr std::chrono::milliseconds kTotalLimit{60000};

    using QNetworkAccessManager::QNetworkAccessManager;

    // Tests shrink them.
    qint64 maxBytes = kMaxBytes;
    std::chrono::milliseconds totalLimit = kTotalLimit;

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *data) override;
};

class BoundedNetworkFactory : public QQmlNetworkAccessManagerFactory {
public:
    QNetworkAccessManager *create(QObject *parent) override { return new BoundedNetworkAccessManager(parent); }
};

} // namespace corvane
