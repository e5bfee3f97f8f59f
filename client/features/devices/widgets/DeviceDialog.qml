import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// A question or a notice of the devices screen: a title, a text, and one or
// two buttons. Escape or a tap outside counts as "no".
Dialog {
    id: dialog

    property string titleText
    property string bodyText
    // Empty: a single button (cancelText) that closes.
    property string confirmText
    property string cancelText: "Отмена"

    signal answered(bool yes)

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 32 : 380, 380)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    padding: 24

    property bool _yes: false

    Overlay.modal: Rectangle {
        color: Theme.scrim
    }
    background: Rectangle {
        radius: Theme.radiusLarge
        color: Theme.dialogBackground
        border.width: 1
        border.color: Theme.sheetBorder
    }

    // The quiet choice takes the focus: Enter alone never removes anything.
    onAboutToShow: _yes = false
    onOpened: cancelButton.forceActiveFocus(Qt.TabFocusReason)
    onClosed: answered(_yes)

    contentItem: FocusScope {
        implicitHeight: column.implicitHeight
        focus: true

        ColumnLayout {
            id: column
            width: parent.width
            spacing: 0

            Text {
                Layout.fillWidth: true
                textFormat: Text.PlainText
                text: dialog.titleText
                font.family: Theme.fontFamily
                color: Theme.textPrimary
                font.pixelSize: 20
                font.weight: Font.Bold
                wrapMode: Text.WordWrap
            }
            Text {
                Layout.fillWidth: true
                Layout.topMargin: 10
                textFormat: Text.PlainText
                text: dialog.bodyText
                font.family: Theme.fontFamily
                color: Theme.textSecondary
                font.pixelSize: 14
                lineHeight: 1.15
                wrapMode: Text.WordWrap
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 24
                spacing: 12
                AppButton {
                    id: cancelButton
                    objectName: "dialogCancelButton"
                    compact: true
                    horizontalPadding: 20
                    implicitHeight: 46
                    minimumWidth: 110
                    Layout.fillWidth: true
                    text: dialog.cancelText
                    variant: (dialog.confirmText === "") ? "filled" : "outlined"
                    onClicked: dialog.close()
                    KeyNavigation.right: confirmButton.visible ? confirmButton : null
                }
                AppButton {
                    id: confirmButton
                    objectName: "dialogConfirmButton"
                    compact: true
                    horizontalPadding: 20
                    implicitHeight: 46
                    minimumWidth: 110
                    Layout.fillWidth: true
                    visible: dialog.confirmText !== ""
                    text: dialog.confirmText
                    onClicked: {
                        dialog._yes = true
                        dialog.close()
                    }
                    KeyNavigation.left: cancelButton
                }
            }
        }
    }
}
