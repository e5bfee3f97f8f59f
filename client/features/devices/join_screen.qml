import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// JoinScreen: adds this device to an account with an invitation token from
// another device. Nothing is sent until "Подключиться".
FocusScope {
    id: screen
    objectName: "joinScreen"

    anchors.fill: parent
    focus: true

    JoinController {
        id: ctl
        token: Router.params.token !== undefined ? Router.params.token : ""
        onNavigate: location => Router.go(location)
    }

    Keys.onPressed: event => {
        if ((event.key === Qt.Key_Escape || event.key === Qt.Key_Back) && !event.isAutoRepeat) {
            event.accepted = true
            ctl.cancel()
        }
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.page
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, body.implicitHeight + 64)
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: body
            width: Math.min(flick.width - 48, 420)
            x: (flick.width - width) / 2
            y: Math.max(32, (flick.height - implicitHeight) / 2)
            spacing: 0

            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 88
                Layout.preferredHeight: 88
                radius: 44
                color: Theme.accentTint
                Text {
                    anchors.centerIn: parent
                    text: "link"
                    font.family: Theme.iconFont
                    font.pixelSize: 46
                    color: Theme.accent
                }
            }
            Text {
                font.family: Theme.fontFamily
                Layout.fillWidth: true
                Layout.topMargin: 24
                text: "Подключиться к аккаунту"
                color: Theme.textPrimary
                font.pixelSize: 24
                font.weight: Font.Bold
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }
            Text {
                font.family: Theme.fontFamily
                Layout.fillWidth: true
                Layout.topMargin: 10
                text: "Вы будете добавлены как новое устройство к существующему аккаунту."
                color: Theme.textMuted
                font.pixelSize: 15
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }

            Rectangle {
                visible: ctl.error !== ""
                Layout.fillWidth: true
                Layout.topMargin: 24
                implicitHeight: errorRow.implicitHeight + 24
                radius: Theme.radius
                color: Theme.accentTint
                border.width: 1
                border.color: Theme.accentFaintBorder
                RowLayout {
                    id: errorRow
                    anchors.fill: parent
                    anchors.margins: 12
                    spacing: 10
                    Text {
                        Layout.alignment: Qt.AlignTop
                        text: "error_outline"
                        font.family: Theme.iconFont
                        font.pixelSize: 22
                        color: Theme.accent
                    }
                    Text {
                        font.family: Theme.fontFamily
                        Layout.fillWidth: true
                        textFormat: Text.PlainText
                        text: ctl.error
                        color: Theme.accent
                        font.pixelSize: 14
                        wrapMode: Text.WordWrap
                    }
                }
            }

            AppButton {
                id: joinButton
                objectName: "joinButton"
                glow: true
                Layout.fillWidth: true
                Layout.topMargin: 28
                focus: true
                text: "Подключиться"
                loading: ctl.loading
                onClicked: ctl.join()
            }
            AppButton {
                objectName: "backButton"
                variant: "text"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 12
                text: "Отмена"
                onClicked: ctl.cancel()
            }
        }
    }
}
