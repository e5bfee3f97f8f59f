import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// The one-time welcome for a trial account. Only its button closes it.
AppDialog {
    id: dialog
    objectName: "welcomeDialog"

    dismissable: false
    initialFocus: thanksButton
    title: titleText.text
    summary: bodyText.text

    Rectangle {
        Layout.alignment: Qt.AlignHCenter
        Layout.preferredWidth: 72
        Layout.preferredHeight: 72
        radius: 36
        color: Qt.rgba(Theme.statusConnected.r, Theme.statusConnected.g, Theme.statusConnected.b, 0.14)
        Text {
            anchors.centerIn: parent
            text: "card_giftcard"
            font.family: Theme.iconFont
            font.pixelSize: 38
            color: Theme.statusConnected
        }
    }
    Text {
        id: titleText
        font.family: Theme.fontFamily
        Layout.fillWidth: true
        Layout.topMargin: 16
        text: "Добро пожаловать!"
        color: Theme.textPrimary
        font.pixelSize: 22
        font.weight: Font.Bold
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
    }
    Text {
        id: bodyText
        font.family: Theme.fontFamily
        Layout.fillWidth: true
        Layout.topMargin: 8
        text: "В подарок за регистрацию — 3 дня бесплатного доступа к Corvane VPN."
        color: Theme.textSecondary
        font.pixelSize: 14
        lineHeight: 1.15
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
    }
    AppButton {
        id: thanksButton
        objectName: "welcomeThanksButton"
        compact: true
        horizontalPadding: 20
        Layout.fillWidth: true
        Layout.topMargin: 24
        text: "Спасибо!"
        color: Theme.statusConnected
        onClicked: dialog.close()
    }
}
