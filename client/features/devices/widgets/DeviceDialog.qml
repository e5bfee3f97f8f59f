import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// A question or a notice of the devices screen: a title, a text, and one or
// two buttons. Escape or a tap outside counts as "no".
AppDialog {
    id: dialog

    // Empty: a single button (cancelText) that closes.
    property string confirmText
    property string cancelText: "Отмена"

    signal answered(bool yes)

    property bool _yes: false

    // The quiet choice takes the focus: Enter alone never removes anything.
    onAboutToShow: _yes = false
    initialFocus: cancelButton
    onClosed: answered(_yes)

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
