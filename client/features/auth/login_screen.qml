import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane

// LoginScreen: sign-in with a one-time code mailed to the address typed.
// Two layouts with one behaviour: narrow up to 800 px of window width, two
// panes (e-mail beside QR sign-in) above that.
FocusScope {
    id: screen
    objectName: "loginScreen"

    anchors.fill: parent
    focus: true

    readonly property bool wide: width > 800
    property var _deviceLimitDialog: null

    LoginController {
        id: ctl
        onDeviceLimitChanged: {
            if (ctl.deviceLimitOpen)
                screen._showDeviceLimitDialog()
            else
                screen._closeDeviceLimitDialog()
        }
    }

    // System back (Escape on a keyboard): the first press takes keyboard focus
    // off whatever control holds it (an input, a button); with nothing
    // focused, the press closes the application.
    function _back() {
        const item = Window.activeFocusItem
        if (item && item !== restFocus && item !== screen && item !== layout && item !== layout.item) {
            _dropFocus()
            return
        }
        Qt.quit()
    }

    // Keyboard focus off every control; keys still reach this screen.
    function _dropFocus() {
        restFocus.forceActiveFocus(Qt.OtherFocusReason)
    }

    Item {
        id: restFocus
        objectName: "restFocus"
    }

    function _showQrBottomSheet() {
        const component = Qt.createComponent(Qt.resolvedUrl("widgets/qr_login_sheet.qml"))
        if (component.status !== Component.Ready) {
            console.error("cannot open the QR sheet:", component.errorString())
            return
        }
        component.createObject(screen).open()
    }

    function _showDeviceLimitDialog() {
        if (_deviceLimitDialog)
            return
        const component = Qt.createComponent(Qt.resolvedUrl("widgets/device_limit_dialog.qml"))
        if (component.status !== Component.Ready) {
            console.error("cannot open the device-limit dialog:", component.errorString())
            ctl.cancelDeviceLimit()
            return
        }
        const dialog = component.createObject(screen, {email: ctl.pendingEmail, code: ctl.pendingCode})
        dialog.deviceRemoved.connect(ctl.deviceRemoved)
        dialog.cancelled.connect(ctl.cancelDeviceLimit)
        dialog.closed.connect(dialog.destroy)
        _deviceLimitDialog = dialog
        dialog.open()
    }

    function _closeDeviceLimitDialog() {
        if (_deviceLimitDialog) {
            _deviceLimitDialog.close()
            _deviceLimitDialog = null
        }
    }

    Keys.onPressed: event => {
        if ((event.key === Qt.Key_Escape || event.key === Qt.Key_Back) && !event.isAutoRepeat) {
            event.accepted = true
            screen._back()
        }
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.page
    }

    Loader {
        id: layout
        anchors.fill: parent
        focus: true
        sourceComponent: screen.wide ? tvLayout : phoneLayout
    }

    // ================================================================ narrow

    Component {
        id: phoneLayout

        FocusScope {
            id: phone
            focus: true

            Flickable {
                id: flick
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.bottom: footer.top
                contentWidth: width
                contentHeight: Math.max(height, form.implicitHeight + 48)
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}

                ColumnLayout {
                    id: form
                    width: Math.min(flick.width - 48, 420)
                    x: (flick.width - width) / 2
                    y: Math.max(24, (flick.height - implicitHeight) / 2)
                    spacing: 0

                    Image {
                        Layout.alignment: Qt.AlignHCenter
                        Layout.preferredWidth: 88
                        Layout.preferredHeight: 88
                        source: "qrc:/assets/icon.png"
                        sourceSize: Qt.size(176, 176)
                        fillMode: Image.PreserveAspectFit
                        smooth: true
                        mipmap: true
                    }
                    Text {
                        font.family: Theme.fontFamily
                        Layout.alignment: Qt.AlignHCenter
                        Layout.topMargin: 18
                        text: "Corvane"
                        color: Theme.textPrimary
                        font.pixelSize: 32
                        font.weight: Font.Bold
                    }
                    Text {
                        font.family: Theme.fontFamily
                        Layout.alignment: Qt.AlignHCenter
                        Layout.topMargin: 4
                        text: "Всегда на связи!"
                        color: Theme.textMuted
                        font.pixelSize: 15
                    }

                    LoginField {
                        id: emailField
                        objectName: "emailField"
                        Layout.fillWidth: true
                        Layout.topMargin: 36
                        label: "Email"
                        icon: "mail"
                        enabled: !ctl.codeSent
                        text: ctl.email
                        inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                        onEdited: value => ctl.email = value
                        onAccepted: ctl.submitEmail()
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

                    RowLayout {
                        visible: ctl.codeSent
                        Layout.fillWidth: true
                        Layout.topMargin: 10
                        spacing: 10

                        LoginField {
                            id: codeField
                            objectName: "codeField"
                            Layout.fillWidth: true
                            label: "Код из письма"
                            icon: "lock"
                            maximumLength: 6
                            inputMethodHints: Qt.ImhDigitsOnly
                            text: ctl.code
                            onEdited: value => {
                                if (ctl.codeTyped(value))
                                    screen._dropFocus()
                            }
                            onAccepted: ctl.submitCode()
                        }
                        AppButton {
                            spinnerSize: 26
                            Layout.preferredWidth: 60
                            Layout.preferredHeight: 60
                            icon: "arrow_forward"
                            loading: ctl.loading
                            enabled: !ctl.loading
                            Accessible.name: "Войти"
                            onClicked: ctl.submitCode()
                        }
                    }

                    RowLayout {
                        visible: ctl.codeSent
                        Layout.fillWidth: true
                        Layout.topMargin: 6
                        AppButton {
                            objectName: "changeEmailButton"
                            variant: "text"
                            text: "Изменить email"
                            onClicked: {
                                ctl.changeEmail()
                                emailField.input.forceActiveFocus(Qt.OtherFocusReason)
                            }
                        }
                        Item {
                            Layout.fillWidth: true
                        }
                        AppButton {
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
                        spinnerSize: 26
                        visible: !ctl.codeSent
                        Layout.fillWidth: true
                        Layout.topMargin: 20
                        text: "Получить код"
                        icon: "arrow_forward"
                        iconAfter: true
                        loading: ctl.loading
                        enabled: !ctl.loading
                        onClicked: ctl.requestCode()
                    }

                    RowLayout {
                        Layout.fillWidth: true
                        Layout.topMargin: 28
                        spacing: 14
                        Rectangle {
                            Layout.fillWidth: true
                            Layout.preferredHeight: 1
                            color: Theme.hairline
                        }
                        Text {
                            font.family: Theme.fontFamily
                            text: "или"
                            color: Theme.textMuted
                            font.pixelSize: 13
                        }
                        Rectangle {
                            Layout.fillWidth: true
                            Layout.preferredHeight: 1
                            color: Theme.hairline
                        }
                    }

                    OptionTile {
                        objectName: "qrLoginTile"
                        Layout.fillWidth: true
                        Layout.topMargin: 28
                        icon: "qr_code_scanner"
                        title: "Войти по QR-коду"
                        subtitle: "Быстрое сканирование для входа"
                        onTapped: screen._showQrBottomSheet()
                    }
                }
            }

            // Legal footer, pinned under the scrolling form.
            Column {
                id: footer
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 16
                topPadding: 8
                spacing: 3
                Text {
                    font.family: Theme.fontFamily
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Продолжая, вы соглашаетесь с"
                    color: Theme.textMuted
                    font.pixelSize: 12
                }
                // One line when it fits, else the second link goes below.
                Row {
                    id: links
                    readonly property bool fits: firstLink.implicitWidth + and.implicitWidth
                                                 + secondLink.implicitWidth <= footer.width - 24
                    anchors.horizontalCenter: parent.horizontalCenter
                    FooterLink {
                        id: firstLink
                        controller: ctl
                        text: "Условиями использования"
                        path: "/oferta"
                    }
                    Text {
                        font.family: Theme.fontFamily
                        id: and
                        text: " и "
                        color: Theme.textMuted
                        font.pixelSize: 12
                    }
                    FooterLink {
                        id: secondLink
                        visible: links.fits
                        controller: ctl
                        text: "Политикой конфиденциальности"
                        path: "/privacy"
                    }
                }
                FooterLink {
                    visible: !links.fits
                    anchors.horizontalCenter: parent.horizontalCenter
                    controller: ctl
                    text: "Политикой конфиденциальности"
                    path: "/privacy"
                }
            }

            Connections {
                target: ctl
                // The code input takes focus when it appears.
                function onStepChanged() {
                    if (ctl.codeSent)
                        Qt.callLater(() => codeField.input.forceActiveFocus(Qt.OtherFocusReason))
                }
            }
            Component.onCompleted: {
                if (ctl.codeSent)
                    codeField.input.forceActiveFocus(Qt.OtherFocusReason)
            }
        }
    }

    // ================================================================ wide

    Component {
        id: tvLayout

        FocusScope {
            id: tv
            focus: true

            // E-mail pane.
            Flickable {
                id: left
                anchors.left: parent.left
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                width: Math.floor((parent.width - 1) / 2)
                contentWidth: width
                contentHeight: Math.max(height, pane.implicitHeight + 64)
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}

                ColumnLayout {
                    id: pane
                    width: Math.min(left.width - 96, 440)
                    x: (left.width - width) / 2
                    y: Math.max(32, (left.height - implicitHeight) / 2)
                    spacing: 0

                    RowLayout {
                        spacing: 14
                        Image {
                            Layout.preferredWidth: 48
                            Layout.preferredHeight: 48
                            source: "qrc:/assets/icon.png"
                            sourceSize: Qt.size(96, 96)
                            fillMode: Image.PreserveAspectFit
                            smooth: true
                            mipmap: true
                        }
                        Column {
                            spacing: 2
                            Text {
                                font.family: Theme.fontFamily
                                text: "Corvane"
                                color: Theme.textPrimary
                                font.pixelSize: 22
                                font.weight: Font.Bold
                            }
                            Text {
                                font.family: Theme.fontFamily
                                text: "Всегда на связи!"
                                color: Theme.textMuted
                                font.pixelSize: 13
                            }
                        }
                    }

                    Text {
                        font.family: Theme.fontFamily
                        Layout.topMargin: 36
                        text: "Войти по Email"
                        color: Theme.textPrimary
                        font.pixelSize: 24
                        font.weight: Font.Bold
                    }

                    TvField {
                        id: tvEmail
                        Layout.fillWidth: true
                        Layout.topMargin: 20
                        placeholderText: "Email"
                        enabled: !ctl.codeSent
                        text: ctl.email
                        inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                        input.leftPadding: 50
                        input.onTextEdited: ctl.email = tvEmail.text
                        Component.onCompleted: input.objectName = "emailField"
                        Text {
                            anchors.left: parent.left
                            anchors.leftMargin: 16
                            anchors.verticalCenter: parent.verticalCenter
                            text: "mail"
                            font.family: Theme.iconFontOutlined
                            font.pixelSize: 22
                            color: tvEmail.focused ? Theme.accent : Theme.textMuted
                            opacity: tvEmail.enabled ? 1 : 0.5
                        }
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

                    TvField {
                        id: tvCode
                        visible: ctl.codeSent
                        Layout.fillWidth: true
                        Layout.topMargin: 10
                        placeholderText: "Код из письма"
                        maximumLength: 6
                        inputMethodHints: Qt.ImhDigitsOnly
                        text: ctl.code
                        input.leftPadding: 50
                        input.onTextEdited: ctl.code = tvCode.text
                        onSubmitted: ctl.submitCode()
                        Component.onCompleted: input.objectName = "codeField"
                        Text {
                            anchors.left: parent.left
                            anchors.leftMargin: 16
                            anchors.verticalCenter: parent.verticalCenter
                            text: "lock"
                            font.family: Theme.iconFontOutlined
                            font.pixelSize: 22
                            color: tvCode.focused ? Theme.accent : Theme.textMuted
                        }
                    }

                    RowLayout {
                        visible: ctl.codeSent
                        Layout.fillWidth: true
                        Layout.topMargin: 8
                        spacing: 8
                        AppButton {
                            objectName: "changeEmailButton"
                            variant: "text"
                            text: "Изменить email"
                            onClicked: {
                                ctl.changeEmail()
                                tvEmail.forceActiveFocus(Qt.OtherFocusReason)
                            }
                        }
                        Item {
                            Layout.fillWidth: true
                        }
                        AppButton {
                            variant: "text"
                            text: ctl.resendLabel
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
                        glow: true
                        Layout.fillWidth: true
                        Layout.topMargin: 24
                        text: ctl.codeSent ? "Войти" : "Получить код"
                        loading: ctl.loading
                        onClicked: ctl.mainAction()
                    }
                }
            }

            Rectangle {
                id: split
                anchors.left: left.right
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                width: 1
                color: Theme.hairline
            }

            // QR pane.
            Flickable {
                id: right
                anchors.left: split.right
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.bottom: parent.bottom
                contentWidth: width
                contentHeight: Math.max(height, qrPane.implicitHeight + 64)
                clip: true
                boundsBehavior: Flickable.StopAtBounds

                QrLoginBottomSheetContent {
                    id: qrPane
                    embedded: true
                    width: Math.min(right.width - 96, 400)
                    height: implicitHeight
                    x: (right.width - width) / 2
                    y: Math.max(32, (right.height - implicitHeight) / 2)
                }
            }

            Connections {
                target: ctl
                // The code field takes focus when it appears; submit verifies.
                function onStepChanged() {
                    if (ctl.codeSent)
                        Qt.callLater(() => tvCode._activate())
                }
            }
            Component.onCompleted: {
                if (ctl.codeSent)
                    tvCode._activate()
            }
        }
    }
}
