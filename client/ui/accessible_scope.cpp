/*
 * Gives the accessibility tree a node whose contents can be switched off, and separately tracks
 * whether a modal popup is open. The first scope built installs a factory, through which Qt
 * obtains an interface that answers from the live item tree: downwards through
 * accessibleChildren(), upwards by climbing to the nearest ancestor in the tree. Hiding a scope
 * empties its child list and sends events for what went away. The popup tracker reads all watched
 * popups again on each of their signals and reports only a change in the overall answer.
 */
#include "accessible_scope.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QQmlContext>
#include <QQmlProperty>
#include <QQuickWindow>

namespace corvane {

namespace {

// Whether Qt Quick puts `item` in the accessibility tree: it carries
// Accessible properties and is not ignored.
bool inTree(const QQuickItem *item)
{
    // The attached object is a child of the item, and its class is private to Qt Quick, so it is
    // recognised by name.
    for (const QObject *child : item->children())
        if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0)
            return !child->property("ignored").toBool();
    return false;
}

void collect(const QQuickItem *item, QList<QQuickItem *> &out)
{
    // Each branch stops at its first item in the tree, as what lies below is that item's to
    // report. An accessible button inside a plain item is listed; a label inside that button is
    // not.
    for (QQuickItem *child : item->childItems()) {
        if (inTree(child))
            out.append(child);
        else
            collect(child, out);
    }
}

class ScopeInterface : public QAccessibleObject {
public:
    explicit ScopeInterface(AccessibleScope *scope) : QAccessibleObject(scope) {}

    AccessibleScope *scope() const { return static_cast<AccessibleScope *>(object()); }

    QWindow *window() const override { return scope()->window(); }
    QAccessibleInterface *parent() const override
    {
        QQuickWindow *w = scope()->window();
        QQuickItem *root = w ? w->contentItem() : nullptr;
        QQuickItem *p = scope()->parentItem();
        // Passes over the same items that collect() passes over on the way down, so that parent
        // and child agree. At the content item the window itself is the parent.
        while (p && p != root && !inTree(p))
            p = p->parentItem();
        if (!p)
            return nullptr;
        return p == root ? QAccessible::queryAccessibleInterface(w) : QAccessible::queryAccessibleInterface(p);
    }
    int childCount() const override { return int(scope()->accessibleChildren().size()); }
    QAccessibleInterface *child(int index) const override
    {
        const QList<QQuickItem *> kids = scope()->accessibleChildren();
        return index >= 0 && index < kids.size() ? QAccessible::queryAccessibleInterface(kids.at(index)) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (!child)
            return -1;
        return int(scope()->accessibleChildren().indexOf(qobject_cast<QQuickItem *>(child->object())));
    }
    QString text(QAccessible::Text) const override { return {}; }
    QAccessible::Role role() const override { return QAccessible::Client; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        s.invisible = scope()->hidden() || !scope()->isVisible();
        return s;
    }
    QRect rect() const override
    {
        const QQuickItem *item = scope();
        if (!item->window() || !item->isVisible())
            return {};
        const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        return QRect(item->window()->mapToGlobal(r.topLeft().toPoint()), r.size().toSize());
    }
};

QAccessibleInterface *scopeFactory(const QString &className, QObject *object)
{
    // Asked first with the most derived class: ahead of Qt Quick's own
    // interface, which it gives at the QQuickItem level.
    auto *scope = qobject_cast<AccessibleScope *>(object);
    if (scope && className == QLatin1String(object->metaObject()->className()))
        return new ScopeInterface(scope);
    return nullptr;
}

void notify(QObject *object, QAccessible::Event type)
{
    QAccessibleEvent event(object, type);
    QAccessible::updateAccessibility(&event);
}

} // namespace

AccessibleScope::AccessibleScope(QQuickItem *parent) : QQuickItem(parent)
{
    static const bool installed = (QAccessible::installFactory(scopeFactory), true);
    Q_UNUSED(installed)
}

// Writing the property creates the attached object that inTree() looks for. The context is needed
// to find the name Accessible; a scope without a QML context skips this step.
void AccessibleScope::componentComplete()
{
    QQuickItem::componentComplete();
    // Qt Quick puts an item with Accessible properties in the tree; without
    // one, the scope would be passed over and its children asked directly.
    if (QQmlContext *context = qmlContext(this))
        QQmlProperty(this, QStringLiteral("Accessible.ignored"), context).write(false);
}

void AccessibleScope::setHidden(bool hidden)
{
    if (m_hidden == hidden)
        return;
    // Screen readers hear the children go and come back, and the scope
    // stop and start showing.
    const QList<QQuickItem *> before = accessibleChildren();
    // The list had to be taken first: from here on accessibleChildren() gives nothing for a hidden
    // scope.
    m_hidden = hidden;
    emit hiddenChanged();
    if (!QAccessible::isActive())
        return;
    if (hidden) {
        for (QQuickItem *child : before)
            notify(child, QAccessible::ObjectDestroyed);
        notify(this, QAccessible::ObjectHide);
    } else {
        notify(this, QAccessible::ObjectShow);
        for (QQuickItem *child : accessibleChildren())
            notify(child, QAccessible::ObjectCreated);
    }
}

QList<QQuickItem *> AccessibleScope::accessibleChildren() const
{
    QList<QQuickItem *> out;
    if (!m_hidden)
        collect(this, out);
    return out;
}

void ModalPopups::watch(QObject *popup)
{
    if (!popup || m_popups.contains(popup))
        return;
    m_popups.append(popup);
    connect(popup, SIGNAL(visibleChanged()), this, SLOT(update()));
    connect(popup, SIGNAL(modalChanged()), this, SLOT(update()));
    // By the time destroyed is sent, the popup's own part is gone, so it leaves the list before
    // update() reads any properties.
    connect(popup, &QObject::destroyed, this, [this](QObject *gone) {
        m_popups.removeAll(gone);
        update();
    });
    // The popup may already be open when it is handed over.
    update();
}

void ModalPopups::update()
{
    bool open = false;
    // Visible and modal have to hold for the same popup. With two such popups open, closing one
    // leaves the result true and sends no signal.
    for (const QObject *popup : std::as_const(m_popups))
        open = open || (popup->property("visible").toBool() && popup->property("modal").toBool());
    if (open == m_open)
        return;
    m_open = open;
    emit openChanged();
}

} // namespace corvane
