import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// An explanation over a dimmed page, with one button "Понятно".
Dialog {
    id: dialog
    objectName: "settingsInfoDialog"

    property string bodyText

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 32 : 380, 400)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    padding: 24

    Overlay.modal: Rectangle {
        color: Theme.tooltipScrim
    }
    background: Rectangle {
        radius: Theme.radiusLarge
        color: Theme.dialogBackground
        border.width: 1
        border.color: Theme.sheetBorder
    }
    onOpened: okButton.forceActiveFocus(Qt.TabFocusReason)

    contentItem: FocusScope {
        implicitHeight: column.implicitHeight
        focus: true
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 20
            Text {
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: dialog.bodyText
                font.family: Theme.fontFamily
                font.pixelSize: 15
                lineHeight: 1.2
                color: Theme.textPrimary
                wrapMode: Text.WordWrap
            }
            AppButton {
                id: okButton
                objectName: "infoOkButton"
                compact: true
                Layout.alignment: Qt.AlignRight
                text: "Понятно"
                onClicked: dialog.close()
            }
        }
    }
}
