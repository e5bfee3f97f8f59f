/*
 * Plays a Lottie animation through rlottie in a painted Quick item. Once the component is
 * complete, load() parses the source and sets the frame count, rate and duration that the rest
 * depends on. While playing, tick() turns elapsed clock time into progress, progress picks a
 * frame, and a new frame asks for a repaint. Then paint() renders into a cached image, which it
 * reuses while size and frame stay the same.
 */
#include "lottie_player.h"

#include "core/platform/clock.h"
#include "core/services/registry.h"

#include <QFile>
#include <QLoggingCategory>
#include <QPainter>
#include <QQmlEngine>
#include <QQmlFile>
#include <QQuickWindow>

#include <rlottie.h>

#include <algorithm>
#include <cmath>

Q_LOGGING_CATEGORY(lcLottie, "corvane.splash")

namespace corvane {

LottiePlayer::LottiePlayer(QQuickItem *parent) : QQuickPaintedItem(parent), m_timer(this)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &LottiePlayer::tick);
}

LottiePlayer::~LottiePlayer() = default;

void LottiePlayer::componentComplete()
{
    QQuickPaintedItem::componentComplete();
    // A clock set earlier is kept; with neither that nor a registry, nowMs() falls back to the
    // system clock.
    if (!m_clock)
        if (Registry *registry = Registry::fromEngine(qmlEngine(this)))
            m_clock = registry->clock();
    load();
}

void LottiePlayer::setSource(const QUrl &source)
{
    if (source == m_source)
        return;
    m_source = source;
    emit sourceChanged();
    // Before completion the URL is just stored, and componentComplete() loads it.
    if (isComponentComplete())
        load();
}

void LottiePlayer::load()
{
    // The old animation is cleared in full before the new one is read, so a failed load leaves no
    // stale frame or duration behind.
    stop();
    m_animation.reset();
    m_image = QImage();
    m_imageFrame = -1;
    m_frameCount = 0;
    m_frameRate = 0;
    m_duration = 0;
    setProgress(0);
    Status status = Null;
    if (!m_source.isEmpty()) {
        QFile file(QQmlFile::urlToLocalFileOrQrc(m_source));
        if (file.open(QIODevice::ReadOnly)) {
            // The last argument turns off rlottie's model cache, so a reload parses the data just
            // read.
            m_animation = rlottie::Animation::loadFromData(file.readAll().toStdString(), m_source.toString().toStdString(), "", false);
        }
        if (m_animation && m_animation->totalFrame() > 0 && m_animation->frameRate() > 0) {
            m_frameCount = int(m_animation->totalFrame());
            m_firstFrame = int(m_animation->frameAtPos(0));
            m_frameRate = m_animation->frameRate();
            // 90 frames at 60 per second last 1500 ms. The check above rules out a division by
            // zero.
            m_duration = int(std::lround(1000.0 * m_frameCount / m_frameRate));
            size_t w = 0, h = 0;
            m_animation->size(w, h);
            setImplicitSize(qreal(w), qreal(h));
            status = Ready;
        } else {
            m_animation.reset();
            qCWarning(lcLottie) << "cannot play" << m_source;
            status = Error;
        }
    }
    // Ready is announced even when it was Ready before, since a new source can change the size and
    // duration.
    const bool changed = status != m_status || status == Ready;
    m_status = status;
    if (changed)
        emit statusChanged();
    // Needed even if the frame number is still 0, because applyProgress() repaints just when that
    // number changes.
    update();
    if (m_status == Ready)
        emit loaded();
}

qint64 LottiePlayer::nowMs() const
{
    static const SystemClock system;
    return (m_clock ? m_clock->now() : system.now()).toMSecsSinceEpoch();
}

void LottiePlayer::play()
{
    if (m_status != Ready)
        return;
    setProgress(0);
    // Time spent idle before this call must not count as played. A call during playback rewinds
    // and leaves the timer running.
    m_lastTick = nowMs();
    if (m_timer.isActive())
        return;
    // 60 frames per second give 16 ms; 240 would give 4, raised to 8. Position comes from the
    // clock, so the interval affects smoothness, not speed.
    m_timer.start(std::max(8, int(1000 / m_frameRate)));
    emit runningChanged();
}

void LottiePlayer::stop()
{
    if (!m_timer.isActive())
        return;
    m_timer.stop();
    emit runningChanged();
}

void LottiePlayer::tick()
{
    if (m_duration <= 0) {
        stop();
        return;
    }
    // Time adds up tick by tick, so a wall clock set back mid-play pauses
    // the animation for one tick instead of holding it until the clock
    // catches up again.
    const qint64 now = nowMs();
    // With a duration of 1500, 700 ms played and 20 ms elapsed give 720, or progress 0.48. The cap
    // makes a late tick end at exactly 1.
    m_playedMs = std::min<qint64>(m_duration, m_playedMs + std::max<qint64>(0, now - m_lastTick));
    m_lastTick = now;
    const qreal p = qreal(m_playedMs) / m_duration;
    applyProgress(p);
    if (p >= 1)
        stop(); // the last frame stays on screen
}

void LottiePlayer::setProgress(qreal progress)
{
    progress = std::clamp<qreal>(progress, 0, 1);
    // Keeps played time in step, so a seek during playback goes on from the new place: 0.5 of 1500
    // ms is 750.
    m_playedMs = std::llround(progress * m_duration);
    applyProgress(progress);
}

void LottiePlayer::applyProgress(qreal progress)
{
    if (progress == m_progress)
        return;
    m_progress = progress;
    emit progressChanged();
    const int frame = currentFrame();
    if (frame != m_shownFrame) {
        m_shownFrame = frame;
        emit currentFrameChanged();
        update();
    }
}

int LottiePlayer::currentFrame() const
{
    if (m_frameCount <= 0)
        return 0;
    // Frame n covers progress [n / F, (n + 1) / F); the end shows the last one.
    return std::min(m_frameCount - 1, int(std::floor(m_progress * m_frameCount + 1e-9)));
}

void LottiePlayer::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size())
        update();
}

void LottiePlayer::paint(QPainter *painter)
{
    if (!m_animation)
        return;
    const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    // Rendered in device pixels to stay sharp on scaled screens: 200.5 wide at 1.5 gives 301.
    const QSize size(int(std::ceil(width() * dpr)), int(std::ceil(height() * dpr)));
    if (size.isEmpty())
        return;
    const int frame = currentFrame();
    if (m_image.size() != size || m_imageFrame != frame) {
        if (m_image.size() != size)
            m_image = QImage(size, QImage::Format_ARGB32_Premultiplied);
        // A new image starts uninitialised and a reused one still holds the previous frame.
        m_image.fill(Qt::transparent);
        // The surface draws straight into the image's memory, so its row stride must be the
        // image's own.
        rlottie::Surface surface(reinterpret_cast<uint32_t *>(m_image.bits()), size_t(size.width()),
                                 size_t(size.height()), size_t(m_image.bytesPerLine()));
        m_animation->renderSync(size_t(m_firstFrame + frame), surface);
        m_image.setDevicePixelRatio(dpr);
        m_imageFrame = frame;
    }
    painter->drawImage(QRectF(0, 0, width(), height()), m_image);
}

} // namespace corvane
