#pragma once

#include <QColor>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

class QQuickWindow;

namespace corvane {

class BreathWindow;

// The location card's status dot with its breathing halo.
//
// A connected client at rest changes nothing but this halo, five times a
// second. Drawn in the scene, every step repaints the whole window with its
// glows and the tab bar's blur, which on a software renderer is the whole
// cost of a connected client at rest. So whenever nothing of the window lies
// over the dot and nothing around it fades, the halo is painted in a tiny
// native child window of its own (raster, no GPU context) and the main window
// draws nothing; the scene keeps the still dot for anything that grabs it.
//
// Whether it may go apart is decided on every frame of the main window, the
// only moment anything over it can change: the item must be visible, every
// ancestor fully opaque and untransformed, its rectangle inside every
// clipping ancestor, and no item stacked above it (a tab bar, a page laid on
// top, a popup) may touch it. Otherwise the halo is drawn in the scene.
class BreathingDot : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    // What lies beneath: the child window is opaque.
    Q_PROPERTY(QColor ground READ ground WRITE setGround NOTIFY groundChanged)
    // Whether the halo shows at all.
    Q_PROPERTY(bool pulsing READ pulsing WRITE setPulsing NOTIFY pulsingChanged)
    // 0..1: the halo from its smallest and faintest to its widest.
    Q_PROPERTY(qreal breath READ breath WRITE setBreath NOTIFY breathChanged)
    Q_PROPERTY(bool apart READ isApart NOTIFY apartChanged)
public:
    // The halo's widest diameter and the dot's, in pixels.
    static constexpr qreal kHaloMin = 12;
    static constexpr qreal kHaloMax = 18;
    static constexpr qreal kDot = 8;

    explicit BreathingDot(QQuickItem *parent = nullptr);
    ~BreathingDot() override;

    QColor color() const { return m_color; }
    void setColor(const QColor &color);
    QColor ground() const { return m_ground; }
    void setGround(const QColor &ground);
    bool pulsing() const { return m_pulsing; }
    void setPulsing(bool on);
    qreal breath() const { return m_breath; }
    void setBreath(qreal breath);
    bool isApart() const { return m_apart; }

    // The child window while it exists, and how often it painted (tests).
    QWindow *apartWindow() const;
    int apartPaints() const;
    // Whether anything makes drawing apart wrong now (tests, debugging).
    bool canGoApart() const;

    void paint(QPainter *painter) override;
    // The dot centred in `area`, the halo too when `halo`.
    static void paintDot(QPainter *painter, const QRectF &area, const QColor &color, bool halo, qreal breath);

signals:
    void colorChanged();
    void groundChanged();
    void pulsingChanged();
    void breathChanged();
    void apartChanged();

protected:
    void itemChange(ItemChange change, const ItemChangeData &value) override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;

private:
    void watch(QQuickWindow *window);
    void reconsider();
    void goApart();
    void comeBack();
    void dropWindow();
    void place();
    void repaint();

    QColor m_color = Qt::green;
    QColor m_ground = Qt::black;
    bool m_pulsing = false;
    qreal m_breath = 0;
    bool m_apart = false;
    QMetaObject::Connection m_frameConnection;
    // A native child of the main window, which deletes it if it goes first.
    QPointer<BreathWindow> m_window;
};

} // namespace corvane
