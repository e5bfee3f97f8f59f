import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane

// BindTelegramScreen: opens Telegram's confirmation in the browser and waits;
// the app link at the end of the binding brings the user back to settings.
FocusScope {
    id: screen
    objectName: "bindTelegramScreen"

    anchors.fill: parent
    focus: true

    BindTelegramController {
        id: ctl
        onNavigate: location => Router.go(location)
        onChanged: {
            // Whichever action is showing takes the keyboard focus.
            if (ctl.loading)
                return
            if (ctl.error !== "")
                retryButton.forceActiveFocus(Qt.OtherFocusReason)
            else
                reopenButton.forceActiveFocus(Qt.OtherFocusReason)
        }
    }

    // The flow starts once the first frame is on screen.
    Connections {
        target: screen.Window.window
        enabled: !screen._started
        function onFrameSwapped() {
            screen._started = true
            ctl.shown()
        }
    }
    property bool _started: false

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
            text: "Привязать Telegram"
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

        ColumnLayout {
            id: body
            width: Math.min(flick.width - 48, 420)
            x: (flick.width - width) / 2
            y: Math.max(24, (flick.contentHeight - implicitHeight) / 2)
            spacing: 0

            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 96
                Layout.preferredHeight: 96
                radius: 48
                color: Qt.rgba(0x22 / 255, 0x9E / 255, 0xD9 / 255, 0.15)
                Text {
                    anchors.centerIn: parent
                    anchors.horizontalCenterOffset: 3
                    text: "send"
                    font.family: Theme.iconFont
                    font.pixelSize: 48
                    color: Theme.telegramBlue
                }
            }
            Text {
                font.family: Theme.fontFamily
                Layout.fillWidth: true
                Layout.topMargin: 24
                textFormat: Text.PlainText
                text: ctl.loading ? "Подготовка..." : "Подтвердите в Telegram"
                color: Theme.textPrimary
                font.pixelSize: 22
                font.weight: Font.Bold
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }
            Text {
                font.family: Theme.fontFamily
                visible: !ctl.loading && ctl.error === ""
                Layout.fillWidth: true
                Layout.topMargin: 12
                textFormat: Text.PlainText
                text: "В Telegram открылся диалог подтверждения.\nНажмите \"Log in\" — приложение получит результат автоматически."
                color: Theme.textSecondary
                font.pixelSize: 15
                lineHeight: 1.15
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }
            Text {
                font.family: Theme.fontFamily
                visible: ctl.error !== ""
                Layout.fillWidth: true
                Layout.topMargin: 12
                textFormat: Text.PlainText
                text: ctl.error
                color: Theme.accent
                font.pixelSize: 15
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }
            AppButton {
                id: retryButton
                objectName: "retryButton"
                compact: true
                visible: ctl.error !== ""
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: Math.min(body.width, 280)
                Layout.topMargin: 20
                color: Theme.telegramBlue
                icon: "refresh"
                text: "Попробовать снова"
                onClicked: ctl.retry()
            }
            BusyIndicator {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 24
                Layout.preferredWidth: 36
                Layout.preferredHeight: 36
                padding: 0
                // Waiting for the browser: it turns only while this window is in front.
                running: screen.visible && Qt.application.state === Qt.ApplicationActive
                Material.accent: Theme.telegramBlue
            }
            // "Открыть снова": a grey text action with the open-in-browser icon.
            AppButton {
                id: reopenButton
                objectName: "reopenButton"
                variant: "text"
                visible: !ctl.loading && ctl.error === ""
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 16
                implicitHeight: 40
                horizontalPadding: 14
                spacing: 6
                icon: "open_in_browser"
                iconSize: 18
                fontSize: 14
                contentColor: Theme.textMuted
                text: "Открыть снова"
                onClicked: ctl.retry()
            }
        }
    }
}
