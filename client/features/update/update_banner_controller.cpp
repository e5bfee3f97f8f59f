/*
 * Drives the update banner through its phases: available, downloading, ready, and back to
 * available when a download fails or is cancelled. The two coroutines wait for the update service
 * and report through callbacks the controller hands them. A run number ties each download's
 * callbacks to the attempt that started them, so late results are ignored.
 */
#include "update_banner_controller.h"

#include "core/platform/failure.h"
#include "core/services/registry.h"
#include "core/services/update_service.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QQmlEngine>

namespace corvane {

namespace {

// Calls done or failed only while the banner exists, which is why those callbacks use it
// unchecked. The service calls progress itself during the transfer, so that one must check.
QCoro::Task<> downloadInto(QPointer<UpdateBannerController> banner, UpdateService *service, QString url,
                           std::function<void(double)> progress, std::function<void(QString)> done,
                           std::function<void()> failed, qint64 size)
{
    QString path;
    try {
        path = co_await service->download(url, progress, size);
    } catch (const std::exception &) {
        // The result of a banner that went away is dropped.
        if (banner)
            failed();
        co_return;
    }
    if (banner)
        done(path);
}

// Only a failure is reported back. After a success m_installing stays set, and further install
// requests are ignored.
QCoro::Task<> installFrom(QPointer<UpdateBannerController> banner, UpdateService *service, QString path,
                          UpdateInfo info, std::function<void()> failed)
{
    try {
        co_await service->install(path, info);
    } catch (const std::exception &) {
        if (banner)
            failed();
    }
}

} // namespace

UpdateBannerController::UpdateBannerController(QObject *parent) : QObject(parent) {}

void UpdateBannerController::componentComplete()
{
    if (!m_registry)
        m_registry = Registry::fromEngine(qmlEngine(this));
}

UpdateService *UpdateBannerController::service()
{
    return m_registry ? UpdateService::of(m_registry) : nullptr;
}

void UpdateBannerController::setOffer(const QVariantMap &offer)
{
    if (m_offer == offer)
        return;
    m_offer = offer;
    emit offerChanged();
}

// Phase, progress and error change together under one signal, so QML never sees a new phase with
// an old error.
void UpdateBannerController::set(const QString &phase, double progress, const QString &error)
{
    m_phase = phase;
    m_progress = progress;
    m_error = error;
    emit changed();
}

void UpdateBannerController::primaryAction()
{
    if (m_phase == QLatin1String("ready"))
        _install();
    else
        _download();
}

void UpdateBannerController::_download()
{
    UpdateService *svc = service();
    if (!svc || m_phase == QLatin1String("downloading"))
        return;
    set(QStringLiteral("downloading"), 0, QString());
    QPointer<UpdateBannerController> self(this);
    // A cancelled run's late result is not this banner's any more.
    const int run = ++m_downloadRun;
    // Late reports are dropped by run and by phase, and a fraction equal to the one shown emits
    // nothing.
    auto progress = [self, run](double fraction) {
        if (self && self->m_downloadRun == run && self->m_phase == QLatin1String("downloading")
            && fraction != self->m_progress)
            self->set(self->m_phase, fraction, QString());
    };
    auto done = [self, run](QString path) {
        if (self->m_downloadRun != run)
            return;
        // Stored before set(), whose signal also announces filePath.
        self->m_filePath = path;
        self->set(QStringLiteral("ready"), 1, QString());
    };
    auto failed = [self, run] {
        if (self->m_downloadRun == run)
            self->set(QStringLiteral("available"), 0, QStringLiteral("Не удалось загрузить"));
    };
    const UpdateInfo offer = UpdateInfo::fromMap(m_offer);
    downloadInto(self, svc, offer.url, progress, done, failed, offer.size);
}

void UpdateBannerController::cancelDownload()
{
    if (m_phase != QLatin1String("downloading"))
        return;
    // Raised before the service is told, so a failure caused by the cancel is already stale: run 1
    // becomes 2, and a callback still holding 1 shows no error.
    ++m_downloadRun;
    if (UpdateService *svc = service())
        svc->cancelDownload();
    set(QStringLiteral("available"), 0, QString());
}

void UpdateBannerController::_install()
{
    UpdateService *svc = service();
    if (!svc || m_filePath.isEmpty() || m_installing)
        return;
    m_installing = true;
    QPointer<UpdateBannerController> self(this);
    // The phase returns to ready and the file path is kept, so the button tries the install again
    // without another download.
    auto failed = [self] {
        self->m_installing = false;
        self->set(QStringLiteral("ready"), self->m_progress, QStringLiteral("Не удалось установить"));
    };
    installFrom(self, svc, m_filePath, UpdateInfo::fromMap(m_offer), failed);
}

} // namespace corvane
