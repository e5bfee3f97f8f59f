#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

class QQuickItem;

namespace corvane {

// Arrow-key focus traversal: moves active focus to the nearest focus stop in
// the arrow's direction. A focus stop is a visible, enabled item with
// activeFocusOnTab (so the text input inside a TvField, and a TvFocusable off
// a television, are never landed on). The root calls it for arrow keys that
// no control consumed.
class FocusNavigator : public QObject {
    Q_OBJECT
    QML_ELEMENT
public:
    using QObject::QObject;

    // `root` is a QQuickWindow or the QQuickItem whose subtree is searched;
    // `key` is Qt.Key_Left, Key_Right, Key_Up or Key_Down. True when focus moved.
    Q_INVOKABLE bool move(QObject *root, int key);

    // The focus stop that `key` leads to from the window's focused item, or
    // null when there is none in that direction.
    static QQuickItem *next(QQuickItem *root, int key);
};

} // namespace corvane
