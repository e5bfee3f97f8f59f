import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// The subscription ends soon: one variant for two days left (orange clock),
// one for the last day (red warning sign). A tap outside or Escape closes it.
AppDialog {
    id: dialog
    objectName: "subscriptionWarningDialog"

    property int days: 2
    readonly property bool lastDay: days === 1
    readonly property color tone: lastDay ? Theme.statusDisconnected : Theme.statusConnecting

    signal renewRequested()

    initialFocus: renewButton
    title: titleText.text
    summary: bodyText.text

    Rectangle {
        Layout.alignment: Qt.AlignHCenter
        Layout.preferredWidth: 64
        Layout.preferredHeight: 64
        radius: 32
        color: Qt.rgba(dialog.tone.r, dialog.tone.g, dialog.tone.b, 0.14)
        Text {
            anchors.centerIn: parent
            textFormat: Text.PlainText
            text: dialog.lastDay ? "warning" : "schedule"
            font.family: Theme.iconFont
            font.pixelSize: 34
            color: dialog.tone
        }
    }
    Text {
        id: titleText
        font.family: Theme.fontFamily
        Layout.fillWidth: true
        Layout.topMargin: 16
        textFormat: Text.PlainText
        text: dialog.lastDay ? "Последний день подписки" : "Осталось 2 дня подписки"
        color: Theme.textPrimary
        font.pixelSize: 20
        font.weight: Font.Bold
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
    }
    Text {
        id: bodyText
        font.family: Theme.fontFamily
        Layout.fillWidth: true
        Layout.topMargin: 8
        textFormat: Text.PlainText
        text: dialog.lastDay ? "Сегодня истекает ваша подписка. Продлите чтобы не потерять доступ."
                             : "Через 2 дня истечёт подписка. Продлите заранее."
        color: Theme.textSecondary
        font.pixelSize: 14
        lineHeight: 1.15
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
    }
    RowLayout {
        Layout.fillWidth: true
        Layout.topMargin: 24
        spacing: 12
        AppButton {
            id: closeButton
            objectName: "warningCloseButton"
            compact: true
            horizontalPadding: 20
            Layout.fillWidth: true
            text: "Закрыть"
            variant: "outlined"
            onClicked: dialog.close()
            KeyNavigation.right: renewButton
        }
        AppButton {
            id: renewButton
            objectName: "warningRenewButton"
            compact: true
            horizontalPadding: 20
            Layout.fillWidth: true
            text: "Продлить"
            color: dialog.tone
            onClicked: {
                dialog.close()
                dialog.renewRequested()
            }
            KeyNavigation.left: closeButton
        }
    }
}
