import QtQuick
import Corvane

// One device: its platform icon, its name, when it was last seen and a bin.
Rectangle {
    id: root

    property string icon
    property string name
    property string lastSeen
    property string removeName
    readonly property alias removeButton: bin
    signal removeClicked()
    // The bin took the keyboard focus (the list scrolls the card into view).
    signal removeFocused()
    // Up or Down on the bin: the list moves the focus to the card there.
    signal stepRequested(int step)

    implicitHeight: 76
    radius: Theme.radius
    color: Theme.card
    border.width: 1
    border.color: bin.activeFocus ? Theme.accentFaintBorder : Theme.outline

    Rectangle {
        id: badge
        anchors.left: parent.left
        anchors.leftMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        width: 44
        height: 44
        radius: 12
        color: Theme.accentTint
        Text {
            anchors.centerIn: parent
            textFormat: Text.PlainText
            text: root.icon
            font.family: Theme.iconFont
            font.pixelSize: 24
            color: Theme.accent
        }
    }
    Column {
        anchors.left: badge.right
        anchors.leftMargin: 14
        anchors.right: bin.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        Text {
            width: parent.width
            textFormat: Text.PlainText
            text: root.name
            font.family: Theme.fontFamily
            font.pixelSize: 16
            font.weight: Font.Bold
            color: Theme.textPrimary
            elide: Text.ElideRight
        }
        Text {
            width: parent.width
            textFormat: Text.PlainText
            text: root.lastSeen
            font.family: Theme.fontFamily
            font.pixelSize: 13
            color: Theme.textMuted
            elide: Text.ElideRight
        }
    }
    AppButton {
        id: bin
        objectName: root.removeName
        variant: "icon"
        anchors.right: parent.right
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        icon: "delete_outline"
        contentColor: activeFocus ? Theme.accentBright : Theme.textSecondary
        accessibleName: "Удалить " + root.name
        onClicked: root.removeClicked()
        onActiveFocusChanged: if (activeFocus) root.removeFocused()
        Keys.onUpPressed: root.stepRequested(-1)
        Keys.onDownPressed: root.stepRequested(1)
    }
}
