import QtQuick
import QtQuick.Controls
import Corvane

// A button of the home screen's dialogs: filled in its colour, or quiet
// (outlined) for the secondary choice. Glows white while focused.
FocusScope {
    id: root

    property string text
    property color color: Theme.accent
    property bool filled: true
    readonly property bool focused: activeFocus

    signal clicked()

    implicitWidth: Math.max(120, label.implicitWidth + 40)
    implicitHeight: 48
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: root.clicked()

    Rectangle {
        anchors.fill: parent
        anchors.margins: -4
        radius: Theme.radius + 4
        visible: root.focused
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
        font.family: Theme.fontFamily
        id: label
        anchors.centerIn: parent
        width: Math.min(implicitWidth, root.width - 16)
        textFormat: Text.PlainText
        text: root.text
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
        if (event.isAutoRepeat)
            return
        if (event.key === Qt.Key_Select || event.key === Qt.Key_Enter || event.key === Qt.Key_Return
                || event.key === Qt.Key_Space) {
            event.accepted = true
            root.clicked()
        }
    }
}
