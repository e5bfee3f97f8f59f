import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// "Добавить сайт": a domain and an optional name. `accept` decides whether
// the site was taken; the dialog stays open otherwise.
AppDialog {
    id: dialog
    objectName: "addSiteDialog"

    // function(domain, name) -> bool
    property var accept

    heading: "Добавить сайт"
    maxWidth: 420

    onAboutToShow: {
        domainField.text = ""
        nameField.text = ""
    }
    initialFocus: domainField

    function _submit() {
        if (dialog.accept && dialog.accept(domainField.text, nameField.text))
            dialog.close()
    }

    contentSpacing: 12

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
