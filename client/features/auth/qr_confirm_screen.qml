import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane

// QrConfirmScreen: this signed-in device admits the device that shows the QR
// code. "Готово", "Назад", the close icon and the back key all lead home.
FocusScope {
    id: screen
    objectName: "qrConfirmScreen"

    anchors.fill: parent
    focus: true

    QrConfirmController {
        id: ctl
        token: Router.params.token !== undefined ? Router.params.token : ""
        onNavigate: location => Router.go(location)
        onChanged: {
            // The result's action takes the keyboard focus when it appears.
            if (ctl.loading)
                return
            if (ctl.confirmed)
                done.forceActiveFocus(Qt.OtherFocusReason)
            else
                back.forceActiveFocus(Qt.OtherFocusReason)
        }
    }

    Keys.onPressed: event => {
        if ((event.key === Qt.Key_Escape || event.key === Qt.Key_Back) && !event.isAutoRepeat) {
            event.accepted = true
            ctl.close()
        }
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.page
    }

    // Title bar: the close icon at the leading side, the title in the middle.
    Item {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 60

        AppButton {
            objectName: "backButton"
            variant: "icon"
            implicitWidth: 40
            implicitHeight: 40
            anchors.left: parent.left
            anchors.leftMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            icon: "close"
            accessibleName: "Закрыть"
            onClicked: ctl.close()
        }
        Text {
            font.family: Theme.fontFamily
            anchors.centerIn: parent
            text: "QR авторизация"
            color: Theme.textPrimary
            font.pixelSize: 18
            font.weight: Font.DemiBold
        }
    }

    Flickable {
        id: flick
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        contentWidth: width
        contentHeight: Math.max(height, body.implicitHeight + 48)
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        Item {
            width: flick.width
            height: flick.contentHeight

            BusyIndicator {
                anchors.centerIn: parent
                visible: ctl.loading
                running: ctl.loading
                Material.accent: Theme.accent
            }

            ColumnLayout {
                id: body
                visible: !ctl.loading
                width: Math.min(flick.width - 48, 420)
                anchors.centerIn: parent
                spacing: 0

                // success
                Rectangle {
                    visible: ctl.confirmed
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: 88
                    Layout.preferredHeight: 88
                    radius: 24
                    color: Theme.successTint
                    Text {
                        anchors.centerIn: parent
                        text: "check"
                        font.family: Theme.iconFont
                        font.pixelSize: 52
                        color: Theme.successBright
                    }
                }
                Text {
                    font.family: Theme.fontFamily
                    visible: ctl.confirmed
                    Layout.fillWidth: true
                    Layout.topMargin: 24
                    text: "Устройство добавлено!"
                    color: Theme.textPrimary
                    font.pixelSize: 24
                    font.weight: Font.Bold
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }
                Text {
                    font.family: Theme.fontFamily
                    visible: ctl.confirmed
                    Layout.fillWidth: true
                    Layout.topMargin: 10
                    textFormat: Text.PlainText
                    text: ctl.admittedText
                    color: Theme.textSecondary
                    font.pixelSize: 15
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }
                Text {
                    font.family: Theme.fontFamily
                    visible: ctl.confirmed && ctl.subscriptionText !== ""
                    Layout.fillWidth: true
                    Layout.topMargin: 10
                    textFormat: Text.PlainText
                    text: ctl.subscriptionText
                    color: Theme.successBright
                    font.pixelSize: 14
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }
                AppButton {
                    id: done
                    visible: ctl.confirmed
                    Layout.fillWidth: true
                    Layout.topMargin: 32
                    text: "Готово"
                    onClicked: ctl.close()
                }

                // error
                Text {
                    visible: !ctl.confirmed
                    Layout.alignment: Qt.AlignHCenter
                    text: "error_outline"
                    font.family: Theme.iconFont
                    font.pixelSize: 72
                    color: Theme.accent
                }
                Text {
                    font.family: Theme.fontFamily
                    visible: !ctl.confirmed
                    Layout.fillWidth: true
                    Layout.topMargin: 16
                    textFormat: Text.PlainText
                    text: ctl.error
                    color: Theme.accent
                    font.pixelSize: 15
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }
                AppButton {
                    id: back
                    variant: "text"
                    visible: !ctl.confirmed
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 20
                    text: "Назад"
                    onClicked: ctl.close()
                }
            }
        }
    }
}
