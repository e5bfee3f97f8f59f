import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane

// The add-device sheet: choose "show QR", then an invitation as a QR code
// with its validity. Made on demand; it destroys itself once closed, which
// also ends its countdown.
AppSheet {
    id: sheet
    objectName: "shareSheet"

    readonly property alias controller: share

    topPadding: 12
    title: titleText.text
    summary: share.mode === "show" ? scanText.text : chooseText.text

    ShareSheetController {
        id: share
        onModeChanged: Qt.callLater(sheet._focusMode)
    }

    // Keyboard focus follows the mode, so Tab starts at its first control.
    function _focusMode() {
        if (!sheet.opened)
            return
        if (share.mode === "show")
            backArrow.forceActiveFocus(Qt.TabFocusReason)
        else
            qrTile.forceActiveFocus(Qt.TabFocusReason)
    }
    onOpened: qrTile.forceActiveFocus(Qt.TabFocusReason)

    contentItem: Flickable {
        implicitHeight: column.implicitHeight
        contentHeight: column.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: contentHeight > height
        interactive: contentHeight > height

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

            // ------------------------------------------------ choose
            ColumnLayout {
                visible: share.mode === "choose"
                Layout.fillWidth: true
                spacing: 0

                Text {
                    id: titleText
                    Layout.fillWidth: true
                    text: "Добавить устройство"
                    font.family: Theme.fontFamily
                    color: Theme.textPrimary
                    font.pixelSize: 22
                    font.weight: Font.Bold
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }
                Text {
                    id: chooseText
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    text: "Выберите способ"
                    font.family: Theme.fontFamily
                    color: Theme.textMuted
                    font.pixelSize: 14
                    horizontalAlignment: Text.AlignHCenter
                }
                // A remote selects it like any TvFocusable; a keyboard reaches
                // it with Tab.
                TvFocusable {
                    id: qrTile
                    objectName: "shareQrTile"
                    Layout.fillWidth: true
                    Layout.topMargin: 22
                    implicitWidth: 320
                    implicitHeight: 84
                    activeFocusOnTab: true
                    Accessible.name: "Показать QR код"
                    onTapped: share.showQr()
                    KeyNavigation.down: closeButton
                    OptionTile {
                        anchors.fill: parent
                        interactive: false
                        highlighted: qrTile.activeFocus && !Tv.isTv
                        borderColor: Theme.outline
                        iconBoxSize: 52
                        iconBoxRadius: 14
                        iconSize: 34
                        subtitleLines: 2
                        icon: "qr_code_2"
                        title: "Показать QR код"
                        subtitle: "Отсканируйте с нового устройства"
                    }
                    // TvFocusable answers Enter only on a television; a keyboard
                    // needs it too. These run before its own handler and accept
                    // the key, so one tap each.
                    Keys.onReturnPressed: event => {
                        if (!event.isAutoRepeat)
                            qrTile.tapped()
                    }
                    Keys.onEnterPressed: event => {
                        if (!event.isAutoRepeat)
                            qrTile.tapped()
                    }
                    Keys.onSpacePressed: event => {
                        if (!event.isAutoRepeat)
                            qrTile.tapped()
                    }
                }
                AppButton {
                    id: closeButton
                    objectName: "backButton"
                    variant: "outlined"
                    implicitHeight: 44
                    horizontalPadding: 24
                    Layout.fillWidth: true
                    Layout.topMargin: 14
                    text: "Закрыть"
                    onClicked: sheet.close()
                    KeyNavigation.up: qrTile
                }
            }

            // ------------------------------------------------ show
            ColumnLayout {
                visible: share.mode === "show"
                Layout.fillWidth: true
                spacing: 0

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    AppButton {
                        id: backArrow
                        objectName: "backButton"
                        variant: "icon"
                        Layout.alignment: Qt.AlignTop
                        icon: "arrow_back"
                        accessibleName: "Назад"
                        onClicked: share.back()
                    }
                    Text {
                        id: scanText
                        Layout.fillWidth: true
                        Layout.alignment: Qt.AlignVCenter
                        text: "Отсканируйте QR код на новом устройстве"
                        font.family: Theme.fontFamily
                        color: Theme.textPrimary
                        font.pixelSize: 17
                        font.weight: Font.DemiBold
                        wrapMode: Text.WordWrap
                    }
                }

                // loading
                Item {
                    visible: share.loading
                    Layout.fillWidth: true
                    Layout.topMargin: 16
                    Layout.preferredHeight: 200
                    BusyIndicator {
                        objectName: "shareSpinner"
                        anchors.centerIn: parent
                        running: parent.visible && sheet.visible
                        Material.accent: Theme.accent
                    }
                }

                // error
                Column {
                    visible: !share.loading && share.error !== ""
                    Layout.fillWidth: true
                    Layout.topMargin: 16
                    Layout.preferredHeight: 200
                    topPadding: 48
                    spacing: 10
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "error_outline"
                        font.family: Theme.iconFont
                        font.pixelSize: 48
                        color: Theme.accent
                    }
                    Text {
                        objectName: "shareError"
                        width: parent.width
                        textFormat: Text.PlainText
                        text: share.error
                        font.family: Theme.fontFamily
                        color: Theme.accent
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                    }
                }

                // the code
                Column {
                    visible: !share.loading && share.error === "" && share.token !== ""
                    Layout.fillWidth: true
                    Layout.topMargin: 16
                    spacing: 12

                    Rectangle {
                        objectName: "shareQrBox"
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 216
                        height: 216
                        radius: 16
                        color: Theme.qrLight
                        opacity: share.secondsLeft > 0 ? 1 : 0.3
                        Behavior on opacity {
                            NumberAnimation {
                                duration: 300
                            }
                        }
                        Image {
                            objectName: "shareQrImage"
                            anchors.centerIn: parent
                            width: 200
                            height: 200
                            source: qrImage.source
                            smooth: false
                            cache: false
                            Accessible.role: Accessible.Graphic
                            Accessible.name: "QR-код для нового устройства"
                        }
                        QrCodeImage {
                            id: qrImage
                            text: share.deepLink
                            side: Math.round(200 * Screen.devicePixelRatio)
                            margin: Math.round(10 * Screen.devicePixelRatio)
                        }
                    }

                    Row {
                        visible: share.secondsLeft >= 1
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
                            objectName: "shareValidity"
                            anchors.verticalCenter: parent.verticalCenter
                            textFormat: Text.PlainText
                            text: share.validityText
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                            color: share.validityLow ? Theme.accent : Theme.textMuted
                        }
                    }

                    Column {
                        visible: share.expired
                        anchors.horizontalCenter: parent.horizontalCenter
                        spacing: 8
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: "QR-код истёк"
                            font.family: Theme.fontFamily
                            color: Theme.textPrimary
                            font.pixelSize: 15
                            font.weight: Font.DemiBold
                        }
                        AppButton {
                            id: renewButton
                            objectName: "shareRenewButton"
                            variant: "outlined"
                            implicitHeight: 44
                            horizontalPadding: 24
                            anchors.horizontalCenter: parent.horizontalCenter
                            icon: "refresh"
                            text: "Обновить"
                            onClicked: share.refresh()
                        }
                    }

                    // On a desktop the new device is often another computer:
                    // the same link, to open there.
                    Rectangle {
                        visible: share.secondsLeft >= 1
                        width: parent.width
                        height: 44
                        radius: Theme.radiusSmall
                        color: Theme.card
                        border.width: 1
                        border.color: Theme.outline
                        Text {
                            objectName: "shareLink"
                            anchors.left: parent.left
                            anchors.leftMargin: 12
                            anchors.right: copyButton.left
                            anchors.rightMargin: 4
                            anchors.verticalCenter: parent.verticalCenter
                            textFormat: Text.PlainText
                            text: share.deepLink
                            font.family: Theme.fontFamily
                            font.pixelSize: 12
                            color: Theme.textSecondary
                            elide: Text.ElideMiddle
                        }
                        AppButton {
                            id: copyButton
                            objectName: "shareCopyButton"
                            variant: "icon"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            width: 40
                            height: 40
                            icon: copied ? "check" : "content_copy"
                            iconSize: 20
                            contentColor: copied ? Theme.successBright : Theme.textSecondary
                            accessibleName: "Скопировать ссылку"
                            property bool copied: false
                            onClicked: {
                                linkCopy.text = share.deepLink
                                linkCopy.selectAll()
                                linkCopy.copy()
                                linkCopy.text = ""
                                copied = true
                            }
                            Connections {
                                target: share
                                function onChanged() { copyButton.copied = false }
                            }
                        }
                        // The clipboard is reached through an input that never shows.
                        TextInput {
                            id: linkCopy
                            visible: false
                        }
                    }
                }
            }
        }
    }
}
