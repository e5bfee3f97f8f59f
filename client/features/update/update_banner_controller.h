#pragma once

#include <QObject>
#include <QQmlParserStatus>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace corvane {

class Registry;
class UpdateService;

// The state of the update offer's banner: the phase, the download's progress,
// an error and the downloaded file.
class UpdateBannerController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QVariantMap offer READ offer WRITE setOffer NOTIFY offerChanged)
    Q_PROPERTY(QString phase READ phase NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString filePath READ filePath NOTIFY changed)
public:
    explicit UpdateBannerController(QObject *parent = nullptr);

    void setRegistry(Registry *registry) { m_registry = registry; }

    QVariantMap offer() const { return m_offer; }
    void setOffer(const QVariantMap &offer);
    QString phase() const { return m_phase; }
    double progress() const { return m_progress; }
    QString error() const { return m_error; }
    QString filePath() const { return m_filePath; }

    // The pill button: install once downloaded, otherwise (re)download.
    Q_INVOKABLE void primaryAction();
    Q_INVOKABLE void _download();
    Q_INVOKABLE void _install();
    // "Отмена" while downloading: stops the transfer, back to "Скачать".
    Q_INVOKABLE void cancelDownload();

    void classBegin() override {}
    void componentComplete() override;

signals:
    void offerChanged();
    void changed();

private:
    UpdateService *service();
    void set(const QString &phase, double progress, const QString &error);

    Registry *m_registry = nullptr;
    QVariantMap m_offer;
    QString m_phase = QStringLiteral("available");
    double m_progress = 0;
    QString m_error;
    QString m_filePath;
    bool m_installing = false;
    int m_downloadRun = 0;
};

} // namespace corvane
