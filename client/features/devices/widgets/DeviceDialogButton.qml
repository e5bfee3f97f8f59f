import QtQuick
import Corvane

// A dialog button of the devices screen: filled in its colour, or quiet
// (outlined). A white ring while focused.
Item {
    id: root

    property string text
    property color color: Theme.accent
    property bool filled: true
    signal clicked()

    implicitWidth: Math.max(110, label.implicitWidth + 40)
    implicitHeight: 46
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: root.clicked()

    Rectangle {
        anchors.fill: parent
        anchors.margins: -4
        radius: Theme.radius + 4
        visible: root.activeFocus
        color: "transparent"
        border.width: 2
        border.color: Theme.keyFocusRing
    }
    Rectangle {
        anchors.fill: parent
        radius: Theme.radius
        color: root.filled ? root.color : (mouse.containsMouse ? Theme.focusFill : "transparent")
        border.width: root.filled ? 0 : 1
        border.color: Theme.outline
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: "black"
            opacity: mouse.pressed ? 0.16 : 0
        }
    }
    Text {
        id: label
        anchors.centerIn: parent
        width: Math.min(implicitWidth, root.width - 16)
        textFormat: Text.PlainText
        text: root.text
        font.family: Theme.fontFamily
        color: Theme.textPrimary
        font.pixelSize: 15
        font.weight: Font.DemiBold
        elide: Text.ElideRight
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.clicked()
    }
    Keys.onPressed: event => {
        if (!event.isAutoRepeat && (event.key === Qt.Key_Select || event.key === Qt.Key_Enter
                                    || event.key === Qt.Key_Return || event.key === Qt.Key_Space)) {
            event.accepted = true
            root.clicked()
        }
    }
}
