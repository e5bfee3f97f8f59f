#pragma once

#include <QImage>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QTimer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace rlottie {
class Animation;
}

namespace corvane {

class Clock;

// Plays a Bodymovin (Lottie) animation once, forward, and tells exactly where
// it is: `progress` is the playback position from 0 to 1 and `currentFrame`
// the frame on screen. It stops on its last frame, so an ended animation
// costs nothing. Time comes from the registry's clock so tests can step it.
class LottiePlayer : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)
    Q_PROPERTY(int frameCount READ frameCount NOTIFY statusChanged)
    Q_PROPERTY(qreal frameRate READ frameRate NOTIFY statusChanged)
    Q_PROPERTY(int duration READ duration NOTIFY statusChanged)
    Q_PROPERTY(qreal progress READ progress WRITE setProgress NOTIFY progressChanged)
    Q_PROPERTY(int currentFrame READ currentFrame NOTIFY currentFrameChanged)
    Q_PROPERTY(bool running READ isRunning NOTIFY runningChanged)
public:
    enum Status { Null, Ready, Error };
    Q_ENUM(Status)

    explicit LottiePlayer(QQuickItem *parent = nullptr);
    ~LottiePlayer() override;

    QUrl source() const { return m_source; }
    void setSource(const QUrl &source);
    Status status() const { return m_status; }
    int frameCount() const { return m_frameCount; }
    qreal frameRate() const { return m_frameRate; }
    // Milliseconds for one pass.
    int duration() const { return m_duration; }
    qreal progress() const { return m_progress; }
    // Seeks; a running animation plays on from there.
    void setProgress(qreal progress);
    int currentFrame() const;
    bool isRunning() const { return m_timer.isActive(); }

    // Plays once from the first frame; the last frame stays when it ends.
    Q_INVOKABLE void play();
    Q_INVOKABLE void stop();

    void setClock(Clock *clock) { m_clock = clock; }

    void paint(QPainter *painter) override;

signals:
    void sourceChanged();
    void statusChanged();
    // The animation is ready and its frame count known.
    void loaded();
    void progressChanged();
    void currentFrameChanged();
    void runningChanged();

protected:
    void componentComplete() override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;

private:
    void load();
    void tick();
    void applyProgress(qreal progress);
    qint64 nowMs() const;

    QUrl m_source;
    Status m_status = Null;
    std::unique_ptr<rlottie::Animation> m_animation;
    int m_frameCount = 0;
    int m_firstFrame = 0;
    qreal m_frameRate = 0;
    int m_duration = 0;
    qreal m_progress = 0;
    int m_shownFrame = 0;
    qint64 m_lastTick = 0;
    qint64 m_playedMs = 0;
    QTimer m_timer;
    Clock *m_clock = nullptr;
    QImage m_image;
    int m_imageFrame = -1;
};

} // namespace corvane
