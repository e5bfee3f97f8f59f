import QtQuick
import Corvane

// The root's question before a link acts on the account (Main.qml asks it).
Rectangle {
    id: root
    objectName: "linkPrompt"

    property alias title: titleLabel.text
    property alias text: textLabel.text
    property alias confirmText: confirmButton.text

    signal answered(bool accepted)

    function focusConfirm() {
        confirmButton.forceActiveFocus(Qt.OtherFocusReason)
    }

    visible: false
    anchors.fill: parent
    color: Theme.promptScrim

    MouseArea {
        anchors.fill: parent
    }

    Rectangle {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 360)
        height: promptColumn.implicitHeight + 40
        radius: 16
        color: Theme.surface
        // A screen reader meets the question as a dialog; Main.qml takes the
        // pages out of its reach meanwhile.
        Accessible.role: Accessible.Dialog
        Accessible.name: root.title
        Accessible.description: root.text

        Column {
            id: promptColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 20
            spacing: 16

            Text {
                id: titleLabel
                width: parent.width
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.textPrimary
                font.family: Theme.fontFamily
                font.pixelSize: 18
                font.bold: true
            }
            Text {
                id: textLabel
                width: parent.width
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.textSecondary
                font.family: Theme.fontFamily
                font.pixelSize: 14
            }
            // The theme's own buttons, with its focus look. Tab goes
            // round the two: the page under the question is out of reach.
            Row {
                anchors.right: parent.right
                spacing: 8
                AppButton {
                    id: cancelButton
                    objectName: "linkPromptCancel"
                    variant: "text"
                    KeyNavigation.tab: confirmButton
                    KeyNavigation.backtab: confirmButton
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Отмена"
                    Keys.onEscapePressed: root.answered(false)
                    onClicked: root.answered(false)
                }
                AppButton {
                    id: confirmButton
                    objectName: "linkPromptConfirm"
                    glow: true
                    KeyNavigation.tab: cancelButton
                    KeyNavigation.backtab: cancelButton
                    implicitWidth: 150
                    implicitHeight: 44
                    Keys.onEscapePressed: root.answered(false)
                    onClicked: root.answered(true)
                }
            }
        }
    }
}
