import QtQuick
import Corvane

// The keyboard focus of a switch on the desktop: a white ring around it (the
// switch's own glow is red on red and easy to miss).
Rectangle {
    anchors.fill: parent
    anchors.margins: -2
    radius: height / 2
    color: "transparent"
    border.width: 2
    border.color: Theme.keyFocusRing
    visible: parent.activeFocus && !Tv.isTv
}
