import QtQuick
import QtQuick.Controls
import Corvane

// Test host: loads a page as the root does and moves focus with the arrow
// keys that no control consumed.
FocusScope {
    id: host

    property bool bindRouter: false
    // The shell's pages: this one for every location (so the shell's tests do
    // not depend on the tab screens), or the router's when empty.
    property url shellPage
    property url source
    readonly property Item page: loader.item

    focus: true

    FocusNavigator {
        id: navigator
    }

    Loader {
        id: loader
        anchors.fill: parent
        focus: true
        source: host.source
        onLoaded: {
            if (host.bindRouter) {
                item.location = Qt.binding(() => Router.location)
                item.pageUrl = Qt.binding(() => host.shellPage.toString() !== "" ? host.shellPage : Router.pageUrl)
            }
        }
    }

    Keys.onPressed: event => {
        if (event.key === Qt.Key_Left || event.key === Qt.Key_Right || event.key === Qt.Key_Up
                || event.key === Qt.Key_Down)
            event.accepted = navigator.move(host, event.key)
    }
}
