import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Corvane

// BindEmailScreen: an e-mail address for the signed-in account, confirmed
// with the code mailed to it. "Пропустить пока" leads home at any time.
FocusScope {
    id: screen
    objectName: "bindEmailScreen"

    anchors.fill: parent
    focus: true

    BindEmailController {
        id: ctl
        onNavigate: location => Router.go(location)
        onStepChanged: {
            // The code input takes the focus when it appears; the address when it comes back.
            if (ctl.codeSent)
                codeField.input.forceActiveFocus(Qt.OtherFocusReason)
            else
                emailField.input.forceActiveFocus(Qt.OtherFocusReason)
        }
    }

    Component.onCompleted: emailField.input.forceActiveFocus(Qt.OtherFocusReason)

    // Escape leaves an input first, then does nothing more: skipping is a button.
    Keys.onPressed: event => {
        if ((event.key === Qt.Key_Escape || event.key === Qt.Key_Back) && !event.isAutoRepeat) {
            event.accepted = true
            screen.forceActiveFocus(Qt.OtherFocusReason)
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
        contentHeight: form.implicitHeight + 64
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: form
            width: Math.min(flick.width - 48, 440)
            x: (flick.width - width) / 2
            y: 32
            spacing: 0

            Text {
                font.family: Theme.fontFamily
                Layout.fillWidth: true
                text: "Привяжите email"
                color: Theme.textPrimary
                font.pixelSize: 26
                font.weight: Font.Bold
                wrapMode: Text.WordWrap
            }
            Text {
                font.family: Theme.fontFamily
                Layout.fillWidth: true
                Layout.topMargin: 8
                text: "Нужен для восстановления доступа и входа без Telegram."
                color: Theme.textMuted
                font.pixelSize: 15
                wrapMode: Text.WordWrap
            }

            LoginField {
                id: emailField
                objectName: "emailField"
                Layout.fillWidth: true
                Layout.topMargin: 28
                label: "Email"
                icon: "mail"
                enabled: !ctl.codeSent
                text: ctl.email
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                onEdited: value => ctl.email = value
            }

            Text {
                font.family: Theme.fontFamily
                visible: ctl.codeSent
                Layout.fillWidth: true
                Layout.topMargin: 16
                textFormat: Text.PlainText
                text: ctl.sentToText
                color: Theme.textSecondary
                font.pixelSize: 14
                wrapMode: Text.WrapAnywhere
            }

            LoginField {
                id: codeField
                objectName: "codeField"
                visible: ctl.codeSent
                Layout.fillWidth: true
                Layout.topMargin: 10
                label: "Код из письма"
                icon: "lock"
                maximumLength: 6
                inputMethodHints: Qt.ImhDigitsOnly
                text: ctl.code
                onEdited: value => ctl.code = value
                onAccepted: ctl.submitCode()
            }

            RowLayout {
                visible: ctl.codeSent
                Layout.fillWidth: true
                Layout.topMargin: 6
                AppButton {
                    objectName: "changeEmailButton"
                    variant: "text"
                    text: "Изменить email"
                    onClicked: ctl.changeEmail()
                }
                Item {
                    Layout.fillWidth: true
                }
                AppButton {
                    objectName: "resendButton"
                    // Grey while counting, red once a new code may go.
                    variant: "text"
                    horizontalPadding: 8
                    text: ctl.resendLabel
                    contentColor: ctl.canResend ? Theme.accent : Theme.textMuted
                    fontWeight: ctl.canResend ? Font.DemiBold : Font.Normal
                    disabledOpacity: 1
                    enabled: ctl.canResend && !ctl.loading
                    onClicked: ctl.resend()
                }
            }

            ErrorLine {
                controller: ctl
                Layout.fillWidth: true
                Layout.topMargin: 12
            }

            AppButton {
                id: mainButton
                objectName: "mainButton"
                spinnerSize: 26
                Layout.fillWidth: true
                Layout.topMargin: 20
                text: ctl.codeSent ? "Подтвердить" : "Получить код"
                loading: ctl.loading
                enabled: !ctl.loading
                onClicked: ctl.mainAction()
            }

            AppButton {
                objectName: "skipButton"
                variant: "text"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 14
                text: "Пропустить пока"
                onClicked: ctl.skip()
            }
        }
    }
}
