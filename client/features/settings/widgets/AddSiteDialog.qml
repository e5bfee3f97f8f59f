import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// "Добавить сайт": a domain and an optional name. `accept` decides whether
// the site was taken; the dialog stays open otherwise, saying why under the
// domain when `refusal` gives a reason.
AppDialog {
    id: dialog
    objectName: "addSiteDialog"

    // function(domain, name) -> bool
    property var accept
    // function(domain) -> the reason a domain is refused, or ""
    property var refusal
    property string error

    heading: "Добавить сайт"
    maxWidth: 420

    onAboutToShow: {
        domainField.text = ""
        nameField.text = ""
        error = ""
    }
    initialFocus: domainField

    function _submit() {
        if (dialog.accept && dialog.accept(domainField.text, nameField.text))
            dialog.close()
        else if (dialog.refusal)
            dialog.error = dialog.refusal(domainField.text)
    }

    contentSpacing: 12

    SettingsTextField {
        id: domainField
        objectName: "siteDomainField"
        Layout.fillWidth: true
        placeholderText: "Домен (example.ru)"
        inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
        // Far above a host name's 253 characters: a longer text is refused
        // with the hint below, never cut into another domain.
        maximumLength: 1024
        onAccepted: nameField.forceActiveFocus(Qt.TabFocusReason)
        onTextEdited: dialog.error = ""
    }
    Text {
        objectName: "siteDomainError"
        visible: dialog.error !== ""
        Layout.fillWidth: true
        Layout.topMargin: -4
        textFormat: Text.PlainText
        text: dialog.error
        color: Theme.accent
        font.family: Theme.fontFamily
        font.pixelSize: 13
        wrapMode: Text.WordWrap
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
