import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// An explanation over a dimmed page, with one button "Понятно". Its title,
// the topic explained, is for screen readers.
AppDialog {
    id: dialog
    objectName: "settingsInfoDialog"

    property string bodyText

    summary: bodyText.split("\n")[0]

    maxWidth: 400
    scrimColor: Theme.tooltipScrim
    initialFocus: okButton
    contentSpacing: 20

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
