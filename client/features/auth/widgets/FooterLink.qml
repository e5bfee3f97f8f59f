import QtQuick
import Corvane

// A link inside the legal footer: opens a page of the service's web site.
Item {
    id: link

    property QtObject controller
    property string path
    property alias text: label.text

    function _open() {
        if (link.controller)
            link.controller.openLegal(link.path)
    }

    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight
    activeFocusOnTab: true
    Accessible.role: Accessible.Link
    Accessible.name: label.text
    Accessible.onPressAction: link._open()

    Rectangle {
        anchors.fill: parent
        anchors.margins: -3
        radius: 4
        color: "transparent"
        border.width: link.activeFocus ? 1 : 0
        border.color: Theme.keyFocusRing
    }
    Text {
        id: label
        color: Theme.accent
        font.family: Theme.fontFamily
        font.pixelSize: 12
        font.underline: mouse.containsMouse || link.activeFocus
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: link._open()
    }
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            link._open()
            event.accepted = true
        }
    }
}
