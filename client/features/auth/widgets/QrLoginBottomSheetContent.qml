import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane

// QR sign-in on the signed-out device: choose "show my code", then the code
// with its countdown, expiry and errors. Used inside the bottom sheet of the
// narrow sign-in layout and embedded in the wide one.
FocusScope {
    id: content

    // Embedded in a page: "Отмена" has no sheet to close and returns to choosing.
    property bool embedded: false
    readonly property alias controller: qr

    // What the sheet around it tells a screen reader.
    readonly property string title: titleText.text
    readonly property string summary: qr.mode === "show" ? scanText.text : chooseText.text

    // The sheet closes on this.
    signal closeRequested()

    implicitWidth: 380
    implicitHeight: column.implicitHeight

    QrLoginController {
        id: qr
        onFinished: content.closeRequested()
        onModeChanged: Qt.callLater(content._focusMode)
    }

    // Keyboard focus follows the mode, so Tab starts at its first control.
    function _focusMode() {
        if (!content.activeFocus)
            return
        if (qr.mode === "show")
            backArrow.forceActiveFocus(Qt.TabFocusReason)
        else
            showTile.forceActiveFocus(Qt.TabFocusReason)
    }

    function _cancel() {
        if (content.embedded)
            qr.backToChoose()
        else
            content.closeRequested()
    }

    ColumnLayout {
        id: column
        width: parent.width
        spacing: 0

        // Grab handle.
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 18
            Layout.preferredWidth: 40
            Layout.preferredHeight: 4
            radius: 2
            color: Theme.sheetHandle
        }

        // ---------------------------------------------------- choose
        ColumnLayout {
            visible: qr.mode === "choose"
            Layout.fillWidth: true
            spacing: 0

            Text {
                id: titleText
                font.family: Theme.fontFamily
                Layout.fillWidth: true
                text: "Войти по QR-коду"
                color: Theme.textPrimary
                font.pixelSize: 22
                font.weight: Font.Bold
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }
            Text {
                id: chooseText
                font.family: Theme.fontFamily
                Layout.fillWidth: true
                Layout.topMargin: 6
                text: "Выберите способ"
                color: Theme.textMuted
                font.pixelSize: 14
                horizontalAlignment: Text.AlignHCenter
            }
            OptionTile {
                id: showTile
                objectName: "qrShowTile"
                Layout.fillWidth: true
                Layout.topMargin: 22
                focus: true
                icon: "qr_code"
                title: "Показать мой QR"
                subtitle: "Другое устройство сканирует ваш код"
                onTapped: qr.showMyCode()
            }
            AppButton {
                variant: "outlined"
                color: Theme.cardRaised
                borderColor: Theme.hairline
                fontSize: 16
                Layout.fillWidth: true
                Layout.topMargin: 14
                text: "Отмена"
                onClicked: content._cancel()
            }
        }

        // ---------------------------------------------------- show
        ColumnLayout {
            visible: qr.mode === "show"
            Layout.fillWidth: true
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                AppButton {
                    id: backArrow
                    objectName: "backButton"
                    variant: "icon"
                    implicitWidth: 40
                    implicitHeight: 40
                    Layout.alignment: Qt.AlignTop
                    icon: "arrow_back"
                    accessibleName: "Назад"
                    onClicked: qr.backToChoose()
                }
                Text {
                    id: scanText
                    font.family: Theme.fontFamily
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                    text: "Отсканируйте QR код на авторизованном устройстве"
                    color: Theme.textPrimary
                    font.pixelSize: 17
                    font.weight: Font.DemiBold
                    wrapMode: Text.WordWrap
                }
            }

            // loading
            Item {
                visible: qr.status === "loading"
                Layout.fillWidth: true
                Layout.topMargin: 16
                Layout.preferredHeight: 220
                BusyIndicator {
                    anchors.centerIn: parent
                    running: parent.visible
                    Material.accent: Theme.accent
                }
            }

            // ready
            Column {
                visible: qr.status === "ready"
                Layout.fillWidth: true
                Layout.topMargin: 16
                spacing: 14

                Rectangle {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 216
                    height: 216
                    radius: 16
                    color: Theme.qrLight
                    Image {
                        objectName: "qrImage"
                        anchors.centerIn: parent
                        width: 200
                        height: 200
                        source: qrImage.source
                        smooth: false
                        cache: false
                        Accessible.role: Accessible.Graphic
                        Accessible.name: "QR-код для входа"
                    }
                    QrCodeImage {
                        id: qrImage
                        text: qr.payload
                        side: Math.round(200 * Screen.devicePixelRatio)
                        margin: Math.round(10 * Screen.devicePixelRatio)
                    }
                }
                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 6
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: "timer"
                        font.family: Theme.iconFontOutlined
                        font.pixelSize: 18
                        color: validity.color
                    }
                    Text {
                        id: validity
                        anchors.verticalCenter: parent.verticalCenter
                        textFormat: Text.PlainText
                        text: qr.validityText
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        color: qr.validityLow ? Theme.accent : Theme.textMuted
                    }
                }
            }

            // expired
            ColumnLayout {
                visible: qr.status === "expired"
                Layout.fillWidth: true
                Layout.topMargin: 16
                spacing: 12
                Text {
                    Layout.alignment: Qt.AlignHCenter
                    text: "qr_code_2"
                    font.family: Theme.iconFont
                    font.pixelSize: 96
                    color: Theme.textMuted
                }
                Text {
                    font.family: Theme.fontFamily
                    Layout.alignment: Qt.AlignHCenter
                    text: "Код истёк"
                    color: Theme.textPrimary
                    font.pixelSize: 17
                    font.weight: Font.DemiBold
                }
                AppButton {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: Math.max(implicitWidth, 200)
                    Layout.topMargin: 4
                    text: "Обновить"
                    icon: "refresh"
                    onClicked: qr.refresh()
                }
            }

            // error
            ColumnLayout {
                visible: qr.status === "error"
                Layout.fillWidth: true
                Layout.topMargin: 16
                spacing: 10
                Text {
                    Layout.alignment: Qt.AlignHCenter
                    text: "error_outline"
                    font.family: Theme.iconFont
                    font.pixelSize: 56
                    color: Theme.accent
                }
                Text {
                    font.family: Theme.fontFamily
                    Layout.alignment: Qt.AlignHCenter
                    text: "Ошибка генерации кода"
                    color: Theme.textPrimary
                    font.pixelSize: 17
                    font.weight: Font.DemiBold
                }
                Text {
                    font.family: Theme.fontFamily
                    Layout.fillWidth: true
                    visible: qr.errorDetail !== ""
                    textFormat: Text.PlainText
                    text: qr.errorDetail
                    color: Theme.accent
                    font.pixelSize: 12
                    wrapMode: Text.WrapAnywhere
                    maximumLineCount: 4
                    elide: Text.ElideRight
                    horizontalAlignment: Text.AlignHCenter
                }
                AppButton {
                    variant: "text"
                    Layout.alignment: Qt.AlignHCenter
                    text: "Попробовать снова"
                    onClicked: qr.refresh()
                }
            }
        }
    }
}
