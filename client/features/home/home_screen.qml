import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Corvane

// "/": the subscription on top, one big button that switches the tunnel on
// and off, the status in words, the location card, the errors the user can
// act on and, while connected, a quote. The state and every decision live in
// HomeController; this file lays them out.
FocusScope {
    id: root
    objectName: "homeScreen"

    readonly property bool tv: Tv.isTv
    // The button follows the window's height, so that everything fits
    // without scrolling from 800×600 up and the big screen is not empty.
    readonly property bool shortWindow: height < 700
    readonly property bool tinyWindow: height < 600
    readonly property bool tallWindow: height >= 900
    // The floating tab bar covers the bottom of the page.
    readonly property int bottomReserve: Theme.navBarHeight + (tinyWindow ? 8 : 16)

    HomeController {
        id: ctl
        onNavigateRequested: location => Router.go(location)
        onNoticeRequested: text => notice.show(text)
        onWelcomeDialogRequested: root.dialog(welcomeDialog).open()
        onSubscriptionWarningRequested: days => {
            const warning = root.dialog(warningDialog)
            warning.days = days
            warning.open()
        }
    }

    function colorOf(status) {
        switch (status) {
        case "connected":
            return Theme.statusConnected
        case "connecting":
            return Theme.statusConnecting
        case "disconnecting":
            return Theme.statusDisconnecting
        default:
            return Theme.statusDisconnected
        }
    }

    // The status colour: set at once when the screen takes the state, then
    // animated from the colour it has to the new one.
    property color statusColor: colorOf(ctl.status)
    Behavior on statusColor {
        enabled: ctl.synced
        ColorAnimation {
            id: statusColorAnimation
            duration: Theme.statusColorMs
        }
    }

    // On a television the button takes the focus when the screen opens (and
    // when the answer that this is a television arrives a moment later).
    function focusButtonOnTv() {
        if (root.tv)
            connectButton.forceActiveFocus(Qt.OtherFocusReason)
    }
    Component.onCompleted: focusButtonOnTv()

    // Nothing but the location dot moves: the shell's blurred tab bar need
    // not follow the redraws of its pulse.
    readonly property bool backdropStill: !flick.moving && !notice.visible && !statusColorAnimation.running
                                          && !quoteArea.fading
    onTvChanged: focusButtonOnTv()

    // The shell's own background is the same colour; this one is needed only
    // while the screen fades in over another, and at rest it would be one
    // more full-window layer to draw on each step of the location dot.
    Rectangle {
        anchors.fill: parent
        color: Theme.page
        visible: root.opacity < 1
    }

    Flickable {
        id: flick
        objectName: "homeFlick"
        anchors.fill: parent
        contentWidth: width
        contentHeight: page.height
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentHeight > height + 1
        clip: true
        T.ScrollBar.vertical: AppScrollBar {
            policy: flick.interactive ? T.ScrollBar.AsNeeded : T.ScrollBar.AlwaysOff
        }

        Item {
            id: page
            width: flick.width
            height: Math.max(flick.height, column.implicitHeight + root.bottomReserve + 12)

            ColumnLayout {
                id: column
                anchors.top: parent.top
                anchors.topMargin: 12
                anchors.bottom: parent.bottom
                anchors.bottomMargin: root.bottomReserve
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(parent.width - 40, root.tv ? 640 : 520)
                spacing: 0

                // ---- header -------------------------------------------------------------------

                RowLayout {
                    Layout.fillWidth: true
                    Layout.preferredHeight: root.tinyWindow ? 48 : 56
                    spacing: 12

                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Text {
                            font.family: Theme.fontFamily
                            objectName: "planName"
                            Layout.fillWidth: true
                            textFormat: Text.PlainText
                            text: ctl.planName
                            color: Theme.textPrimary
                            font.pixelSize: 22
                            font.weight: Font.Bold
                            elide: Text.ElideRight
                        }
                        Text {
                            font.family: Theme.fontFamily
                            objectName: "subscriptionText"
                            Layout.fillWidth: true
                            textFormat: Text.PlainText
                            text: ctl.subscriptionText
                            color: ctl.hasActiveSubscription ? Theme.textMuted : Theme.statusDisconnected
                            font.pixelSize: 13
                            font.weight: ctl.hasActiveSubscription ? Font.Normal : Font.Medium
                            elide: Text.ElideRight
                        }
                    }

                    AppButton {
                        id: settingsButton
                        objectName: "settingsButton"
                        variant: "icon"
                        icon: "settings"
                        iconSize: 22
                        color: Theme.card
                        bordered: true
                        borderColor: Theme.hairline
                        contentColor: activeFocus ? Theme.textPrimary : Theme.textSecondary
                        accessibleName: "Настройки"
                        onClicked: ctl.openSettings()
                    }
                }

                // ---- crash banner -------------------------------------------------------------

                StatusBanner {
                    id: crashBanner
                    objectName: "crashBanner"
                    Layout.fillWidth: true
                    Layout.topMargin: 10
                    visible: ctl.crashLog !== ""
                    icon: "report"
                    text: ctl.crashLog
                    tappable: true
                    dismissible: true
                    onClicked: ctl.dismissCrashLog()
                }

                Item {
                    Layout.fillHeight: true
                    Layout.minimumHeight: 8
                }

                // ---- the button and the status ------------------------------------------------

                ConnectButton {
                    id: connectButton
                    objectName: "connectButton"
                    Layout.alignment: Qt.AlignHCenter
                    compact: root.tv || root.tinyWindow
                    reduced: root.shortWindow
                    large: root.tallWindow
                    color: root.statusColor
                    busy: ctl.busy
                    accessibleName: ctl.status === "disconnected" ? "Подключить" : "Отключить"
                    onClicked: ctl.tap()
                }

                Item {
                    Layout.fillHeight: true
                    Layout.minimumHeight: 4
                    Layout.maximumHeight: 28
                }

                Text {
                    font.family: Theme.fontFamily
                    objectName: "statusWord"
                    Layout.alignment: Qt.AlignHCenter
                    textFormat: Text.PlainText
                    text: ctl.statusWord
                    color: root.statusColor
                    font.pixelSize: root.tv ? 20 : 22
                    font.weight: Font.Bold
                    font.letterSpacing: 2

                    // Both lines in one message, heard at each change.
                    Announcer {
                        objectName: "statusAnnouncer"
                        text: ctl.statusWord + ". " + ctl.statusLine
                    }
                }
                Text {
                    font.family: Theme.fontFamily
                    objectName: "statusLine"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: 4
                    textFormat: Text.PlainText
                    text: ctl.statusLine
                    color: Theme.textMuted
                    font.pixelSize: 14
                }

                Item {
                    Layout.fillHeight: true
                    Layout.minimumHeight: 14
                    Layout.maximumHeight: 36
                }

                // ---- location -----------------------------------------------------------------

                Text {
                    font.family: Theme.fontFamily
                    Layout.leftMargin: 4
                    text: "ЛОКАЦИЯ"
                    color: Theme.textMuted
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    font.letterSpacing: 1.4
                }
                LocationCard {
                    id: locationCard
                    objectName: "locationCard"
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    flagKind: ctl.cardFlag
                    flagCode: ctl.cardFlagCode
                    flagAvailable: ctl.cardFlagAvailable
                    title: ctl.cardTitle
                    line: ctl.cardLine
                    lineHighlighted: ctl.cardLineHighlighted
                    connected: ctl.cardConnected
                    onClicked: ctl.openLocations()
                }

                // ---- the errors the user can act on -------------------------------------------

                StatusBanner {
                    objectName: "noNetworkBanner"
                    Layout.fillWidth: true
                    Layout.topMargin: 12
                    visible: ctl.errorBanner === "noNetwork"
                    icon: "wifi_off"
                    text: "Нет подключения к сети"
                }
                StatusBanner {
                    objectName: "engineStoppedBanner"
                    Layout.fillWidth: true
                    Layout.topMargin: 12
                    visible: ctl.errorBanner === "engineStopped"
                    icon: "error_outline"
                    text: "Служба туннеля остановилась"
                    tone: Theme.statusDisconnected
                    tint: Theme.accentTint
                    border: Theme.bannerRedBorder
                }
                StatusBanner {
                    objectName: "expiredBanner"
                    Layout.fillWidth: true
                    Layout.topMargin: 12
                    visible: ctl.errorBanner === "expired"
                    icon: "warning"
                    text: "Подписка истекла"
                    tone: Theme.statusDisconnected
                    tint: Theme.accentTint
                    border: Theme.bannerRedBorder
                    actionText: "Продлить"
                    onActionClicked: ctl.openSettings()
                }

                StatusBanner {
                    objectName: "killSwitchBanner"
                    Layout.fillWidth: true
                    Layout.topMargin: 12
                    visible: ctl.errorBanner === "killSwitch"
                    icon: "block"
                    text: "Kill Switch: интернет заблокирован до переподключения"
                    tone: Theme.statusDisconnected
                    tint: Theme.accentTint
                    border: Theme.bannerRedBorder
                }

                // ---- the quote ----------------------------------------------------------------

                Item {
                    Layout.fillHeight: true
                    Layout.minimumHeight: 8
                }
                QuoteArea {
                    id: quoteArea
                    objectName: "quoteArea"
                    Layout.fillWidth: true
                    Layout.preferredHeight: root.tinyWindow ? 44 : root.shortWindow ? 52 : 64
                    quote: ctl.quote
                    attribution: ctl.quoteAttribution
                }
                Item {
                    Layout.fillHeight: true
                    Layout.minimumHeight: 4
                }
            }
        }
    }

    // ---- the floating notice of an automatic switch ----------------------------------------------

    Rectangle {
        id: notice
        objectName: "switchNotice"
        z: 10
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: root.bottomReserve + 4
        // From the label's own width: through the row it would be a loop
        // that keeps the first, empty text's width.
        width: Math.min(noticeIcon.width + noticeRow.spacing + noticeLabel.implicitWidth + 36, root.width - 32)
        height: Math.max(48, noticeLabel.implicitHeight + 26)
        radius: Theme.radius
        color: Theme.noticeBackground
        border.width: 1
        border.color: Theme.sheetBorder
        opacity: 0
        visible: opacity > 0

        function show(text) {
            noticeLabel.text = text
            noticeOut.stop()
            noticeIn.restart()
            noticeTimer.restart()
            noticeAnnouncer.announce()
        }

        Announcer {
            id: noticeAnnouncer
            text: noticeLabel.text
        }

        Timer {
            id: noticeTimer
            interval: 3500
            onTriggered: noticeOut.start()
        }
        NumberAnimation {
            id: noticeIn
            target: notice
            property: "opacity"
            to: 1
            duration: 150
        }
        NumberAnimation {
            id: noticeOut
            target: notice
            property: "opacity"
            to: 0
            duration: 250
        }

        Row {
            id: noticeRow
            anchors.centerIn: parent
            spacing: 10
            Text {
                id: noticeIcon
                anchors.verticalCenter: parent.verticalCenter
                text: "swap_horiz"
                font.family: Theme.iconFont
                font.pixelSize: 20
                color: Theme.statusConnected
            }
            Text {
                font.family: Theme.fontFamily
                id: noticeLabel
                anchors.verticalCenter: parent.verticalCenter
                textFormat: Text.PlainText
                width: Math.min(implicitWidth, root.width - 32 - 36 - noticeIcon.width - noticeRow.spacing)
                color: Theme.textPrimary
                font.pixelSize: 14
                font.weight: Font.Medium
                wrapMode: Text.Wrap
            }
        }
    }

    // ---- dialogs ---------------------------------------------------------------------------------

    // Made when first asked for, by file name: the dialogs and the controls'
    // style they load are memory that a resting home screen does not need.
    function dialog(loader) {
        loader.active = true
        return loader.item
    }
    Loader {
        id: welcomeDialog
        active: false
        source: "widgets/WelcomeDialog.qml"
    }
    Connections {
        target: welcomeDialog.item
        function onClosed() { ctl.welcomeDialogClosed() }
    }
    Loader {
        id: warningDialog
        active: false
        source: "widgets/SubscriptionWarningDialog.qml"
    }
    Connections {
        target: warningDialog.item
        function onRenewRequested() { ctl.openSettings() }
    }

    // ---- parts -----------------------------------------------------------------------------------

    // "«quote»" in italics with the attribution under it, scaled down to fit.
    // A new quote fades in over the old one.
    component QuoteArea: Item {
        id: area
        property string quote
        property string attribution
        property bool showingA: true
        readonly property bool fading: layerA.fading || layerB.fading

        onQuoteChanged: {
            if (showingA)
                layerB.text = quote
            else
                layerA.text = quote
            showingA = !showingA
        }

        QuoteLayer {
            id: layerA
            anchors.fill: parent
            attribution: area.attribution
            opacity: area.showingA ? 1 : 0
        }
        QuoteLayer {
            id: layerB
            anchors.fill: parent
            attribution: area.attribution
            opacity: area.showingA ? 0 : 1
        }
    }

    component QuoteLayer: Item {
        id: layer
        property string text
        property string attribution

        readonly property bool fading: quoteFade.running
        visible: opacity > 0 && text !== ""
        Behavior on opacity {
            NumberAnimation {
                id: quoteFade
                duration: Theme.quoteFadeMs
            }
        }

        Text {
            font.family: Theme.fontFamily
            id: quoteText
            objectName: "quoteText"
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: attributionText.top
            anchors.bottomMargin: 2
            textFormat: Text.PlainText
            text: layer.text !== "" ? "«" + layer.text + "»" : ""
            color: Theme.textSecondary
            font.pixelSize: 15
            // Italic only with a quote to show: an empty one would load the
            // italic face for nothing while disconnected.
            font.italic: layer.text !== ""
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignBottom
            wrapMode: Text.WordWrap
            fontSizeMode: Text.Fit
            minimumPixelSize: 10
        }
        Text {
            font.family: Theme.fontFamily
            id: attributionText
            anchors.bottom: parent.bottom
            anchors.horizontalCenter: parent.horizontalCenter
            width: parent.width
            textFormat: Text.PlainText
            text: layer.attribution
            color: Theme.textMuted
            font.pixelSize: 12
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
        }
    }
}
