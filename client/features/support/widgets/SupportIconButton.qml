import QtQuick
import Corvane

// A round icon button of the chat: the back arrow and the photo picker. A red
// ring while it has the keyboard focus.
Item {
    id: root

    property string icon
    property string accessibleName
    property color iconColor: Theme.textPrimary
    property int iconSize: 24
    signal clicked()

    implicitWidth: 44
    implicitHeight: 44
    activeFocusOnTab: true
    opacity: enabled ? 1 : 0.4
    Accessible.role: Accessible.Button
    Accessible.name: accessibleName
    Accessible.onPressAction: root.clicked()

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: mouse.pressed ? Theme.rowPressed : mouse.containsMouse || root.activeFocus ? Theme.focusFill
                                                                                          : "transparent"
        border.width: root.activeFocus ? 2 : 0
        border.color: Theme.accent
    }
    Text {
        anchors.centerIn: parent
        textFormat: Text.PlainText
        text: root.icon
        font.family: Theme.iconFont
        font.pixelSize: root.iconSize
        color: root.iconColor
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.clicked()
    }
    Keys.onPressed: event => {
        if (!event.isAutoRepeat && (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                                    || event.key === Qt.Key_Space || event.key === Qt.Key_Select)) {
            event.accepted = true
            root.clicked()
        }
    }
}
