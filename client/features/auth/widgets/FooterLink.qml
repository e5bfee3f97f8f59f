import QtQuick
import QtQuick.Controls
import Corvane

// A link inside the legal footer.
Label {
    id: link
    property QtObject controller
    property string path
    text: ""
    color: Theme.accent
    font.pixelSize: 12
    font.underline: mouse.containsMouse || activeFocus
    activeFocusOnTab: true
    Accessible.role: Accessible.Link
    Accessible.name: text
    Accessible.onPressAction: link.controller.openLegal(link.path)
    Rectangle {
        anchors.fill: parent
        anchors.margins: -3
        radius: 4
        color: "transparent"
        border.width: link.activeFocus ? 1 : 0
        border.color: Theme.keyFocusRing
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: link.controller.openLegal(link.path)
    }
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            link.controller.openLegal(link.path)
            event.accepted = true
        }
    }
}
