import QtQuick
import QtQuick.Controls
import Corvane

// A round icon button (back arrow, close, bin) with a visible keyboard focus.
FocusScope {
    id: root

    property string icon
    property color color: Theme.textPrimary
    property string label // for screen readers
    property int iconSize: 24

    signal clicked()

    implicitWidth: 40
    implicitHeight: 40
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.onPressAction: if (root.enabled) root.clicked()

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: mouse.pressed ? Theme.hairline : (mouse.containsMouse || root.activeFocus ? Theme.focusFill : "transparent")
        border.width: root.activeFocus ? 2 : 0
        border.color: Theme.keyFocusRing
    }

    Text {
        anchors.centerIn: parent
        textFormat: Text.PlainText
        text: root.icon
        font.family: Theme.iconFont
        font.pixelSize: root.iconSize
        color: root.color
        opacity: root.enabled ? 1 : 0.4
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        enabled: root.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: root.clicked()
    }

    Keys.onPressed: event => {
        if (event.isAutoRepeat)
            return
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space
                || event.key === Qt.Key_Select) {
            if (root.enabled)
                root.clicked()
            event.accepted = true
        }
    }
}
