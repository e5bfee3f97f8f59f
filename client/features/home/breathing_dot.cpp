#include "breathing_dot.h"

#include <QLoggingCategory>
#include <QPainter>
#include <QQuickWindow>
#include <QRasterWindow>
#include <QtMath>

Q_LOGGING_CATEGORY(lcDot, "corvane.ui.dot")

namespace corvane {

// The halo's own window: a few hundred pixels painted with QPainter into a
// shared-memory image, no GPU context and no scene graph.
class BreathWindow : public QRasterWindow {
public:
    explicit BreathWindow(BreathingDot *dot) : m_dot(dot)
    {
        setObjectName(QStringLiteral("breathWindow"));
        setFlags(Qt::FramelessWindowHint | Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
    }
    // Where the dot's own rectangle lies inside the window.
    QRectF area;
    int paints = 0;

protected:
    void paintEvent(QPaintEvent *) override
    {
        ++paints;
        QPainter p(this);
        p.fillRect(QRect(QPoint(0, 0), size()), m_dot->ground());
        BreathingDot::paintDot(&p, area, m_dot->color(), m_dot->pulsing(), m_dot->breath());
    }

private:
    BreathingDot *m_dot;
};

namespace {

QRectF sceneRect(const QQuickItem *item) { return item->mapRectToScene(item->boundingRect()); }

// Whether `item` or anything inside it draws over `area` (scene coordinates).
// Items without content of their own (mouse areas, plain containers) only
// count through their children.
bool drawsOver(const QQuickItem *item, const QRectF &area)
{
    if (!item->isVisible() || item->opacity() <= 0.0)
        return false;
    const QRectF own = sceneRect(item);
    if (item->clip() && !own.intersects(area))
        return false;
    if (item->flags().testFlag(QQuickItem::ItemHasContents) && own.intersects(area))
        return true;
    const auto children = item->childItems();
    for (const QQuickItem *child : children) {
        if (drawsOver(child, area))
            return true;
    }
    return false;
}

// Whether a sibling drawn after `item` (a higher z, or the same z and later
// in its parent's list) draws over `area`.
bool coveredBySiblings(const QQuickItem *item, const QRectF &area)
{
    const QQuickItem *parent = item->parentItem();
    if (!parent)
        return false;
    const auto siblings = parent->childItems();
    bool after = false;
    for (const QQuickItem *s : siblings) {
        if (s == item) {
            after = true;
            continue;
        }
        const bool above = s->z() > item->z() || (s->z() == item->z() && after);
        if (above && drawsOver(s, area))
            return true;
    }
    // A child below its parent's own content.
    return item->z() < 0 && parent->flags().testFlag(QQuickItem::ItemHasContents) && sceneRect(parent).intersects(area);
}

} // namespace

BreathingDot::BreathingDot(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

BreathingDot::~BreathingDot() { dropWindow(); }

void BreathingDot::setColor(const QColor &color)
{
    if (m_color == color)
        return;
    m_color = color;
    emit colorChanged();
    repaint();
}

void BreathingDot::setGround(const QColor &ground)
{
    if (m_ground == ground)
        return;
    m_ground = ground;
    emit groundChanged();
    if (m_window)
        m_window->update();
}

void BreathingDot::setPulsing(bool on)
{
    if (m_pulsing == on)
        return;
    m_pulsing = on;
    emit pulsingChanged();
    reconsider();
    // Still for a while: the child window can go.
    if (!m_pulsing)
        dropWindow();
    repaint();
}

void BreathingDot::setBreath(qreal breath)
{
    breath = qBound(0.0, breath, 1.0);
    if (qFuzzyCompare(m_breath, breath))
        return;
    m_breath = breath;
    emit breathChanged();
    if (m_pulsing)
        repaint();
}

QWindow *BreathingDot::apartWindow() const { return m_window; }

int BreathingDot::apartPaints() const { return m_window ? m_window->paints : 0; }

void BreathingDot::repaint()
{
    if (m_apart)
        m_window->update();
    else
        update();
}

void BreathingDot::paint(QPainter *painter)
{
    // Apart, the scene keeps the still dot alone.
    paintDot(painter, boundingRect(), m_color, m_pulsing && !m_apart, m_breath);
}

void BreathingDot::paintDot(QPainter *painter, const QRectF &area, const QColor &color, bool halo, qreal breath)
{
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    const QPointF centre = area.center();
    if (halo) {
        const qreal radius = (kHaloMin + (kHaloMax - kHaloMin) * breath) / 2;
        QColor glow = color;
        glow.setAlphaF(float(0.12 + 0.3 * breath));
        painter->setBrush(glow);
        painter->drawEllipse(centre, radius, radius);
    }
    painter->setBrush(color);
    painter->drawEllipse(centre, kDot / 2, kDot / 2);
}

bool BreathingDot::canGoApart() const
{
    QQuickWindow *w = window();
    if (!m_pulsing || !w || !w->isVisible() || w->visibility() == QWindow::Minimized || !isVisible() || width() <= 0
        || height() <= 0)
        return false;
    const QRectF mine = sceneRect(this);
    if (!QRectF(QPointF(0, 0), w->size()).contains(mine))
        return false;
    for (const QQuickItem *a = this; a; a = a->parentItem()) {
        // A window cannot fade, turn or scale with the scene.
        if (a->opacity() < 1.0 || a->scale() != 1.0 || a->rotation() != 0.0) {
            qCDebug(lcDot) << "in the scene: fading or transformed" << a;
            return false;
        }
        if (a != this && a->clip() && !sceneRect(a).contains(mine)) {
            qCDebug(lcDot) << "in the scene: clipped by" << a;
            return false;
        }
        if (coveredBySiblings(a, mine)) {
            qCDebug(lcDot) << "in the scene: covered above" << a;
            return false;
        }
    }
    return true;
}

void BreathingDot::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickPaintedItem::itemChange(change, value);
    if (change == ItemSceneChange) {
        if (m_apart)
            comeBack();
        dropWindow();
        watch(value.window);
    } else if (change == ItemVisibleHasChanged) {
        reconsider();
    }
}

void BreathingDot::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    if (m_apart)
        place();
}

void BreathingDot::watch(QQuickWindow *window)
{
    QObject::disconnect(m_frameConnection);
    // Every change over or around the dot makes the main window draw a
    // frame; just before it is drawn is when to decide. Between frames
    // nothing can have changed, so nothing polls.
    if (window)
        m_frameConnection = connect(window, &QQuickWindow::afterAnimating, this, &BreathingDot::reconsider);
}

void BreathingDot::reconsider()
{
    const bool want = canGoApart();
    if (want && !m_apart)
        goApart();
    else if (!want && m_apart)
        comeBack();
    else if (m_apart)
        place();
}

void BreathingDot::goApart()
{
    if (!m_window) {
        m_window = new BreathWindow(this);
        m_window->setParent(window());
    }
    m_apart = true;
    place();
    m_window->show();
    m_window->update();
    update();
    qCDebug(lcDot) << "apart" << m_window->geometry();
    emit apartChanged();
}

void BreathingDot::comeBack()
{
    if (m_window)
        m_window->hide();
    m_apart = false;
    update();
    qCDebug(lcDot) << "back in the scene";
    emit apartChanged();
}

void BreathingDot::dropWindow()
{
    if (m_apart)
        comeBack();
    delete m_window.data();
}

void BreathingDot::place()
{
    if (!m_window)
        return;
    // The window sits on whole pixels; the painting carries the rest, so the
    // dot lands exactly where the scene would have drawn it.
    const QRectF r = sceneRect(this);
    const QPoint corner(qFloor(r.x()), qFloor(r.y()));
    const QSize size(qCeil(r.right()) - corner.x(), qCeil(r.bottom()) - corner.y());
    m_window->area = r.translated(-QPointF(corner));
    if (m_window->geometry() != QRect(corner, size))
        m_window->setGeometry(QRect(corner, size));
}

} // namespace corvane
