#pragma once

#include <QList>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace corvane {

// A part of the window that screen readers can be kept out of: while
// `hidden`, nothing under it is in the accessibility tree, so that a modal
// dialog over it is all a screen reader finds. Accessible.ignored cannot do
// this: it drops one item and lifts its children into its parent. The scope
// itself is a filler in the tree.
class AccessibleScope : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool hidden READ hidden WRITE setHidden NOTIFY hiddenChanged)

public:
    explicit AccessibleScope(QQuickItem *parent = nullptr);

    bool hidden() const { return m_hidden; }
    void setHidden(bool hidden);

    // What screen readers find right under the scope: the nearest descendants
    // that Qt Quick puts in the tree; none while hidden.
    QList<QQuickItem *> accessibleChildren() const;

signals:
    void hiddenChanged();

protected:
    void componentComplete() override;

private:
    bool m_hidden = false;
};

// The modal popups that are open. The kit's dialogs and sheets are watched
// from their start; the root keeps the pages out of a screen reader's reach
// while `open`.
class ModalPopups : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool open READ isOpen NOTIFY openChanged)

public:
    using QObject::QObject;

    bool isOpen() const { return m_open; }
    // Follows `popup` (a Popup) until it is destroyed.
    Q_INVOKABLE void watch(QObject *popup);

signals:
    void openChanged();

private slots:
    void update();

private:
    QList<QObject *> m_popups;
    bool m_open = false;
};

} // namespace corvane
