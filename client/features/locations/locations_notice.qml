import QtQuick
import Corvane

// A short notice floating over the bottom of the window, above the tab bar.
// The locations screen makes it in the window itself, so that it stays while
// the next screen comes in; it goes by itself after a few seconds.
AppNotice {
    objectName: "floatingNotice"

    z: 1000
    anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
    anchors.bottom: parent ? parent.bottom : undefined
    anchors.bottomMargin: Theme.navBarHeight + 20
    icon: "lock"
    color: Theme.accent
    border.width: 0
    fontWeight: Font.Medium

    Component.onCompleted: appear()
}
