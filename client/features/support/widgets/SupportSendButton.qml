import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Corvane

// The round red send button with an upward arrow; a small white spinner
// while a message is being posted.
Item {
    id: root

    property bool busy: false
    signal clicked()

    implicitWidth: 44
    implicitHeight: 44
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: "Отправить"
    Accessible.onPressAction: root.clicked()

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: mouse.pressed ? Qt.darker(Theme.accent, 1.15) : mouse.containsMouse ? Theme.accentBright : Theme.accent
        border.width: root.activeFocus ? 2 : 0
        border.color: Theme.keyFocusRing
    }
    Text {
        anchors.centerIn: parent
        visible: !root.busy
        text: "arrow_upward"
        font.family: Theme.iconFont
        font.pixelSize: 22
        color: Theme.textPrimary
    }
    BusyIndicator {
        objectName: "sendSpinner"
        anchors.centerIn: parent
        width: 22
        height: 22
        visible: root.busy
        running: root.busy
        Material.accent: Theme.textPrimary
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
