import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// "Добавить сайт": a domain and an optional name. `accept` decides whether
// the site was taken; the dialog stays open otherwise.
Dialog {
    id: dialog
    objectName: "addSiteDialog"

    // function(domain, name) -> bool
    property var accept

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 32 : 380, 420)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    padding: 24

    Overlay.modal: Rectangle {
        color: Theme.scrim
    }
    background: Rectangle {
        radius: Theme.radiusLarge
        color: Theme.dialogBackground
        border.width: 1
        border.color: Theme.sheetBorder
    }
    onAboutToShow: {
        domainField.text = ""
        nameField.text = ""
    }
    onOpened: domainField.forceActiveFocus(Qt.TabFocusReason)

    function _submit() {
        if (dialog.accept && dialog.accept(domainField.text, nameField.text))
            dialog.close()
    }

    contentItem: FocusScope {
        implicitHeight: column.implicitHeight
        focus: true
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 12
            Text {
                Layout.fillWidth: true
                text: "Добавить сайт"
                font.family: Theme.fontFamily
                font.pixelSize: 20
                font.weight: Font.Bold
                color: Theme.textPrimary
            }
            SettingsTextField {
                id: domainField
                objectName: "siteDomainField"
                Layout.fillWidth: true
                placeholderText: "Домен (example.ru)"
                inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
                maximumLength: 260
                onAccepted: nameField.forceActiveFocus(Qt.TabFocusReason)
            }
            SettingsTextField {
                id: nameField
                objectName: "siteNameField"
                Layout.fillWidth: true
                placeholderText: "Название (необязательно)"
                maximumLength: 128
                onAccepted: dialog._submit()
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 8
                spacing: 12
                AppButton {
                    objectName: "siteCancelButton"
                    compact: true
                    Layout.fillWidth: true
                    text: "Отмена"
                    color: Theme.focusFill
                    onClicked: dialog.close()
                }
                AppButton {
                    objectName: "siteAddButton"
                    compact: true
                    Layout.fillWidth: true
                    text: "Добавить"
                    onClicked: dialog._submit()
                }
            }
        }
    }
}
