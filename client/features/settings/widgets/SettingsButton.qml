import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Corvane

// A filled button of the settings screen: an optional icon, a label and an
// optional second line; a small white spinner instead while busy.
Item {
    id: root

    property string text
    property string subtitle
    property string icon
    property color color: Theme.accent
    property bool busy: false

    signal clicked()

    implicitWidth: Math.max(120, content.implicitWidth + 36)
    implicitHeight: subtitle !== "" ? 60 : 48
    activeFocusOnTab: enabled
    opacity: enabled ? 1 : 0.6
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: if (enabled) root.clicked()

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
        color: root.color
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: "black"
            opacity: mouse.pressed ? 0.16 : mouse.containsMouse ? 0.06 : 0
        }
    }
    Row {
        id: content
        anchors.centerIn: parent
        spacing: 10
        visible: !root.busy
        Text {
            anchors.verticalCenter: parent.verticalCenter
            visible: root.icon !== ""
            textFormat: Text.PlainText
            text: root.icon
            font.family: Theme.iconFont
            font.pixelSize: 20
            color: Theme.textPrimary
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                textFormat: Text.PlainText
                text: root.text
                font.family: Theme.fontFamily
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: Theme.textPrimary
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                visible: root.subtitle !== ""
                textFormat: Text.PlainText
                text: root.subtitle
                font.family: Theme.fontFamily
                font.pixelSize: 12
                color: Theme.textSecondary
            }
        }
    }
    BusyIndicator {
        anchors.centerIn: parent
        width: 24
        height: 24
        visible: root.busy
        running: root.busy
        Material.accent: Theme.textPrimary
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        enabled: root.enabled && !root.busy
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.clicked()
    }
    Keys.onPressed: event => {
        if (root.enabled && !root.busy && !event.isAutoRepeat && (event.key === Qt.Key_Select || event.key === Qt.Key_Enter
                                    || event.key === Qt.Key_Return || event.key === Qt.Key_Space)) {
            event.accepted = true
            root.clicked()
        }
    }
}
