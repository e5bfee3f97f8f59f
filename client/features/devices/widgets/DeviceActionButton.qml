import QtQuick
import Corvane

// A button with an icon and a text: red and filled ("Добавить устройство",
// "Повторить"), or quiet and outlined ("Закрыть", "Обновить").
Item {
    id: root

    property string text
    property string icon
    property bool quiet: false
    signal clicked()

    implicitWidth: row.implicitWidth + 48
    implicitHeight: quiet ? 44 : Theme.tvButtonHeight
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: root.clicked()

    FocusGlow {
        anchors.fill: parent
        radius: Theme.radius
        color: Theme.tvButtonGlow
        blur: 12
        spread: 2
        shown: root.activeFocus && !root.quiet
    }
    Rectangle {
        anchors.fill: parent
        radius: Theme.radius
        color: root.quiet ? (mouse.containsMouse || root.activeFocus ? Theme.focusFill : "transparent")
                          : (root.activeFocus ? Theme.accentBright : Theme.accent)
        border.width: root.activeFocus ? 2 : (root.quiet ? 1 : 0)
        border.color: root.activeFocus ? Theme.textPrimary : Theme.outline
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: "black"
            opacity: mouse.pressed ? 0.15 : 0
        }
    }
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 8
        Text {
            anchors.verticalCenter: parent.verticalCenter
            visible: root.icon !== ""
            textFormat: Text.PlainText
            text: root.icon
            font.family: Theme.iconFont
            font.pixelSize: 20
            color: Theme.textPrimary
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            textFormat: Text.PlainText
            text: root.text
            font.family: Theme.fontFamily
            color: Theme.textPrimary
            font.pixelSize: root.quiet ? 15 : 16
            font.weight: Font.DemiBold
        }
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
