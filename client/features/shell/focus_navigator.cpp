#include "focus_navigator.h"

#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>
#include <limits>

namespace corvane {

namespace {

bool isFlickable(const QQuickItem *item) { return item->inherits("QQuickFlickable"); }

bool isStop(const QQuickItem *item)
{
    return item->activeFocusOnTab() && item->isVisible() && item->isEnabled() && item->width() > 0
        && item->height() > 0;
}

QRectF sceneRect(const QQuickItem *item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

// Whether the user can see (or scroll to) the item: not faded out, and not cut
// away by a clipping ancestor other than a scrolling one.
bool reachable(const QQuickItem *item, const QRectF &rect, const QRectF &window)
{
    bool scrolls = false;
    for (const QQuickItem *p = item; p; p = p->parentItem()) {
        if (p->opacity() <= 0)
            return false;
        if (isFlickable(p)) {
            scrolls = true;
        } else if (p != item && p->clip() && !scrolls && !sceneRect(p).intersects(rect)) {
            return false;
        }
    }
    return scrolls || window.isEmpty() || window.intersects(rect);
}

void collect(QQuickItem *item, const QQuickItem *origin, const QRectF &window, QList<QQuickItem *> &out)
{
    if (!item->isVisible() || !item->isEnabled() || item == origin)
        return;
    if (isStop(item) && reachable(item, sceneRect(item), window))
        out << item;
    for (QQuickItem *child : item->childItems())
        collect(child, origin, window, out);
}

bool inDirection(int key, const QRectF &src, const QRectF &dst)
{
    switch (key) {
    case Qt::Key_Right:
        return (src.left() < dst.left() || src.right() <= dst.left()) && src.right() < dst.right();
    case Qt::Key_Left:
        return (src.right() > dst.right() || src.left() >= dst.right()) && src.left() > dst.left();
    case Qt::Key_Down:
        return (src.top() < dst.top() || src.bottom() <= dst.top()) && src.bottom() < dst.bottom();
    case Qt::Key_Up:
        return (src.bottom() > dst.bottom() || src.top() >= dst.bottom()) && src.top() > dst.top();
    }
    return false;
}

bool horizontal(int key) { return key == Qt::Key_Left || key == Qt::Key_Right; }

bool inBeam(int key, const QRectF &src, const QRectF &dst)
{
    return horizontal(key) ? dst.bottom() > src.top() && dst.top() < src.bottom()
                           : dst.right() > src.left() && dst.left() < src.right();
}

// Distance from the source's leading edge to the candidate's near edge.
qreal major(int key, const QRectF &src, const QRectF &dst)
{
    switch (key) {
    case Qt::Key_Right: return std::max<qreal>(0, dst.left() - src.right());
    case Qt::Key_Left: return std::max<qreal>(0, src.left() - dst.right());
    case Qt::Key_Down: return std::max<qreal>(0, dst.top() - src.bottom());
    default: return std::max<qreal>(0, src.top() - dst.bottom());
    }
}

qreal majorToFarEdge(int key, const QRectF &src, const QRectF &dst)
{
    switch (key) {
    case Qt::Key_Right: return std::max<qreal>(1, dst.right() - src.right());
    case Qt::Key_Left: return std::max<qreal>(1, src.left() - dst.left());
    case Qt::Key_Down: return std::max<qreal>(1, dst.bottom() - src.bottom());
    default: return std::max<qreal>(1, src.top() - dst.top());
    }
}

qreal minor(int key, const QRectF &src, const QRectF &dst)
{
    return horizontal(key) ? std::abs(src.center().y() - dst.center().y())
                           : std::abs(src.center().x() - dst.center().x());
}

// True when `a` is a better target than `b`. A candidate lined up with the
// source (in its beam) wins over one that is not, unless the other is
// entirely nearer; otherwise the nearer one wins, the major axis weighing
// most, so a control straight ahead beats a closer one far off to the side.
bool better(int key, const QRectF &src, const QRectF &a, const QRectF &b)
{
    const bool aBeam = inBeam(key, src, a);
    const bool bBeam = inBeam(key, src, b);
    if (aBeam != bBeam) {
        const QRectF &in = aBeam ? a : b;
        const QRectF &out = aBeam ? b : a;
        const bool inWins = horizontal(key) || major(key, src, in) < majorToFarEdge(key, src, out);
        if (inWins)
            return aBeam;
    }
    const auto score = [&](const QRectF &r) {
        const qreal m = major(key, src, r);
        const qreal n = minor(key, src, r);
        return 13 * m * m + n * n;
    };
    return score(a) < score(b);
}

// Scrolls every scrolling ancestor so that the item is in view.
void revealInFlickables(QQuickItem *item)
{
    for (QQuickItem *p = item->parentItem(); p; p = p->parentItem()) {
        if (!isFlickable(p))
            continue;
        auto *content = p->property("contentItem").value<QQuickItem *>();
        if (!content)
            continue;
        const QRectF r = item->mapRectToItem(content, QRectF(0, 0, item->width(), item->height()));
        const auto scroll = [&](const char *pos, const char *origin, const char *size, const char *before,
                                const char *after, qreal viewSize, qreal lo, qreal hi) {
            const qreal current = p->property(pos).toReal();
            qreal target = current;
            if (lo < current)
                target = lo;
            else if (hi > current + viewSize)
                target = hi - viewSize;
            const qreal minPos = p->property(origin).toReal() - p->property(before).toReal();
            const qreal maxPos = std::max(minPos, p->property(origin).toReal() + p->property(size).toReal()
                                                      + p->property(after).toReal() - viewSize);
            target = std::clamp(target, minPos, maxPos);
            if (target != current)
                p->setProperty(pos, target);
        };
        scroll("contentY", "originY", "contentHeight", "topMargin", "bottomMargin", p->height(), r.top(), r.bottom());
        scroll("contentX", "originX", "contentWidth", "leftMargin", "rightMargin", p->width(), r.left(), r.right());
    }
}

} // namespace

QQuickItem *FocusNavigator::next(QQuickItem *root, int key)
{
    if (!root || !(key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down))
        return nullptr;
    QQuickWindow *window = root->window();
    QQuickItem *focused = window ? window->activeFocusItem() : nullptr;

    // Start from the focus stop that holds the focus (the focused item may be
    // inside one, such as the text input of a field).
    QQuickItem *origin = nullptr;
    for (QQuickItem *p = focused; p && p != root; p = p->parentItem())
        if (isStop(p)) {
            origin = p;
            break;
        }

    const QRectF windowRect = window ? QRectF(0, 0, window->width(), window->height()) : QRectF();
    QList<QQuickItem *> stops;
    collect(root, origin, windowRect, stops);
    // Stops around the origin (its ancestors) are not destinations.
    stops.erase(std::remove_if(stops.begin(), stops.end(),
                               [&](QQuickItem *s) { return origin && s->isAncestorOf(origin); }),
                stops.end());
    if (stops.isEmpty())
        return nullptr;

    if (!origin) {
        // Nothing focused yet: down or right starts at the top left, up or left
        // at the bottom right.
        const bool forward = key == Qt::Key_Down || key == Qt::Key_Right;
        const auto before = [](QQuickItem *a, QQuickItem *b) {
            const QRectF ra = sceneRect(a), rb = sceneRect(b);
            return ra.top() != rb.top() ? ra.top() < rb.top() : ra.left() < rb.left();
        };
        return forward ? *std::min_element(stops.begin(), stops.end(), before)
                       : *std::max_element(stops.begin(), stops.end(), before);
    }

    const QRectF src = sceneRect(origin);
    QQuickItem *best = nullptr;
    QRectF bestRect;
    for (QQuickItem *s : std::as_const(stops)) {
        const QRectF r = sceneRect(s);
        if (!inDirection(key, src, r))
            continue;
        if (!best || better(key, src, r, bestRect)) {
            best = s;
            bestRect = r;
        }
    }
    return best;
}

bool FocusNavigator::move(QObject *root, int key)
{
    QQuickItem *rootItem = qobject_cast<QQuickItem *>(root);
    if (auto *window = qobject_cast<QQuickWindow *>(root))
        rootItem = window->contentItem();
    QQuickItem *target = next(rootItem, key);
    if (!target)
        return false;
    // A keyboard reason, so controls show their keyboard-focus look.
    target->forceActiveFocus(Qt::TabFocusReason);
    revealInFlickables(target);
    return true;
}

} // namespace corvane
