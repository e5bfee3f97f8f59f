import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Corvane

// "/settings": the subscription with promo codes, the split-tunnel
// exclusions, the kill switch, the account, support and "about", on one
// scrolling page.
FocusScope {
    id: root
    objectName: "settingsScreen"

    readonly property real columnWidth: Math.min(width - 32, 640)
    readonly property real columnX: Math.round((width - columnWidth) / 2)
    readonly property int bottomReserve: Theme.navBarHeight + 16
    // The promo and Telegram blocks only on windows up to 800 wide.
    readonly property bool compact: (root.Window.width > 0 ? root.Window.width : width) <= 800

    property bool subscriptionExpanded: false
    property bool exclusionsExpanded: false

    readonly property string exclusionsTooltip: "Split Tunneling — сайты и приложения из этого списка работают без VPN.\n\nНапример, российские банки и Госуслуги могут не работать через зарубежный VPN."
    readonly property string killSwitchTooltip: "Блокирует весь интернет если VPN соединение внезапно оборвётся.\n\nЭто защищает ваш реальный IP от утечки."

    SettingsController {
        id: ctl
        onNoticeRequested: (text, isError, durationMs) => snack.show(text, isError, durationMs)
        onNavigateRequested: location => Router.go(location)
        onPushRequested: location => Router.push(location)
    }

    function _showTooltip(topic, text) {
        infoDialog.title = topic
        infoDialog.bodyText = text
        infoDialog.open()
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.page
    }

    Item {
        id: titleBar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 64
        Text {
            anchors.left: parent.left
            anchors.leftMargin: root.columnX + 4
            anchors.verticalCenter: parent.verticalCenter
            text: "Настройки"
            font.family: Theme.fontFamily
            font.pixelSize: 24
            font.weight: Font.Bold
            color: Theme.textPrimary
        }
    }

    Flickable {
        id: flick
        objectName: "settingsList"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: titleBar.bottom
        anchors.bottom: parent.bottom
        contentWidth: width
        contentHeight: content.height + root.bottomReserve + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        // Keeps the item with the keyboard focus clear of the tab bar.
        function reveal(item) {
            if (!item || !visible)
                return
            const top = item.mapToItem(content, 0, 0).y + content.y
            const bottom = top + Math.min(item.height, 120)
            const room = height - root.bottomReserve - 8
            if (top < contentY)
                contentY = Math.max(0, top - 8)
            else if (bottom > contentY + room)
                contentY = Math.min(Math.max(0, contentHeight - height), bottom - room + 8)
        }
        Connections {
            target: root.Window.window
            function onActiveFocusItemChanged() {
                const item = root.Window.activeFocusItem
                if (item && root.Window.window && item !== root && content.contains(item.mapToItem(content, 0, 0)))
                    flick.reveal(item)
            }
        }

        Column {
            id: content
            x: root.columnX
            y: 4
            width: root.columnWidth
            spacing: 0

            // ---- subscription ---------------------------------------------------------------------

            SettingsSectionHeader {
                title: "Подписка"
            }
            Item { width: 1; height: 8 }
            SettingsCard {
                id: subscriptionCard
                width: parent.width
                headerObjectName: "subscriptionCard"
                accessibleName: ctl.planTitle + ", " + ctl.planStatus
                expanded: root.subscriptionExpanded
                onTapped: root.subscriptionExpanded = !root.subscriptionExpanded
                headerContent: RowLayout {
                    width: parent.width
                    spacing: 14
                    Text {
                        text: "verified"
                        font.family: Theme.iconFont
                        font.pixelSize: 28
                        color: ctl.subscriptionActive ? Theme.badgeActive : Theme.accent
                    }
                    Column {
                        Layout.fillWidth: true
                        spacing: 2
                        Text {
                            width: parent.width
                            textFormat: Text.PlainText
                            text: ctl.planTitle
                            font.family: Theme.fontFamily
                            font.pixelSize: 16
                            font.weight: Font.DemiBold
                            color: Theme.textPrimary
                            elide: Text.ElideRight
                        }
                        Text {
                            width: parent.width
                            textFormat: Text.PlainText
                            text: ctl.planStatus
                            font.family: Theme.fontFamily
                            font.pixelSize: 13
                            color: ctl.subscriptionActive ? Theme.textSecondary : Theme.accent
                            wrapMode: Text.WordWrap
                        }
                    }
                    // The bot sync: its own tap, not the card's.
                    Item {
                        id: syncButton
                        objectName: "syncButton"
                        Layout.preferredWidth: 40
                        Layout.preferredHeight: 40
                        activeFocusOnTab: true
                        Accessible.role: Accessible.Button
                        Accessible.name: "Обновить подписку из бота"
                        Accessible.onPressAction: ctl.syncBotSubscription()
                        Rectangle {
                            anchors.fill: parent
                            radius: 10
                            color: syncMouse.containsMouse ? Theme.rowHover : "transparent"
                            border.width: syncButton.activeFocus ? 2 : 0
                            border.color: Tv.isTv ? Theme.accent : Theme.keyFocusRing
                        }
                        Text {
                            anchors.centerIn: parent
                            visible: !ctl.syncRunning
                            text: "sync"
                            font.family: Theme.iconFont
                            font.pixelSize: 22
                            color: Theme.textMuted
                        }
                        BusyIndicator {
                            anchors.centerIn: parent
                            width: 22
                            height: 22
                            visible: ctl.syncRunning
                            running: visible
                            Material.accent: Theme.textMuted
                        }
                        MouseArea {
                            id: syncMouse
                            anchors.fill: parent
                            hoverEnabled: true
                            cursorShape: Qt.PointingHandCursor
                            onClicked: ctl.syncBotSubscription()
                        }
                        Keys.onPressed: event => {
                            if (!event.isAutoRepeat && (event.key === Qt.Key_Select || event.key === Qt.Key_Enter
                                                        || event.key === Qt.Key_Return || event.key === Qt.Key_Space)) {
                                event.accepted = true
                                ctl.syncBotSubscription()
                            }
                        }
                    }
                }
                Item {
                    width: parent.width
                    height: manageButton.height + 32
                    AppButton {
                        id: manageButton
                        objectName: "manageSubscriptionButton"
                        compact: true
                        x: 16
                        y: 16
                        width: parent.width - 32
                        icon: "open_in_new"
                        text: "Управлять подпиской"
                        onClicked: ctl.openBillingCabinet()
                    }
                }
            }

            // ---- promo code -----------------------------------------------------------------------

            Column {
                width: parent.width
                visible: root.compact
                topPadding: 16
                spacing: 8
                Text {
                    leftPadding: 4
                    text: "Промокод"
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                    font.weight: Font.Bold
                    color: Theme.textMuted
                }
                RowLayout {
                    width: parent.width
                    spacing: 10
                    SettingsTextField {
                        id: promoField
                        objectName: "promoField"
                        Layout.fillWidth: true
                        placeholderText: "Введите промокод"
                        inputMethodHints: Qt.ImhUppercaseOnly | Qt.ImhNoPredictiveText
                        maximumLength: 64
                        text: ctl.promoText
                        onTextEdited: ctl.promoText = text
                        onAccepted: ctl.applyPromo()
                    }
                    AppButton {
                        objectName: "promoApplyButton"
                        compact: true
                        text: "Применить"
                        loading: ctl.promoApplying
                        enabled: !ctl.promoApplying
                        onClicked: ctl.applyPromo()
                    }
                }
                Text {
                    objectName: "promoError"
                    width: parent.width
                    leftPadding: 4
                    visible: ctl.promoError !== ""
                    textFormat: Text.PlainText
                    text: ctl.promoError
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                    color: Theme.accent
                    wrapMode: Text.WordWrap
                }
                Text {
                    objectName: "promoSuccess"
                    width: parent.width
                    leftPadding: 4
                    visible: ctl.promoSuccess !== ""
                    textFormat: Text.PlainText
                    text: ctl.promoSuccess
                    font.family: Theme.fontFamily
                    font.pixelSize: 13
                    color: Theme.successText
                    wrapMode: Text.WordWrap
                }
            }

            // ---- exclusions -----------------------------------------------------------------------

            Item { width: 1; height: Theme.settingsSectionGap }
            SettingsSectionHeader {
                id: exclusionsHeader
                title: "Исключения (Split Tunneling)"
                tooltip: root.exclusionsTooltip
                helpName: "exclusionsHelp"
                onTooltipRequested: text => root._showTooltip(exclusionsHeader.title, text)
            }
            Item { width: 1; height: 8 }
            SettingsCard {
                width: parent.width
                headerObjectName: "exclusionsCard"
                accessibleName: "Настроить исключения, " + ctl.summary
                expanded: root.exclusionsExpanded
                onTapped: root.exclusionsExpanded = !root.exclusionsExpanded
                headerContent: RowLayout {
                    width: parent.width
                    spacing: 14
                    Text {
                        text: "tune"
                        font.family: Theme.iconFont
                        font.pixelSize: 26
                        color: Theme.accent
                    }
                    Column {
                        Layout.fillWidth: true
                        spacing: 2
                        Text {
                            width: parent.width
                            text: "Настроить исключения"
                            font.family: Theme.fontFamily
                            font.pixelSize: 16
                            font.weight: Font.DemiBold
                            color: Theme.textPrimary
                            elide: Text.ElideRight
                        }
                        Text {
                            objectName: "exclusionsSummary"
                            width: parent.width
                            textFormat: Text.PlainText
                            text: ctl.summary
                            font.family: Theme.fontFamily
                            font.pixelSize: 13
                            color: Theme.textSecondary
                            elide: Text.ElideRight
                        }
                    }
                }
                Column {
                    width: parent.width
                    topPadding: 4
                    bottomPadding: 4
                    // By count, so a switch change keeps the tiles (their
                    // opened state and the keyboard focus) and only rebinds.
                    Repeater {
                        model: root.exclusionsExpanded ? ctl.groups.length : 0
                        delegate: PresetGroupTile {
                            required property int index
                            width: parent.width
                            group: ctl.groups[index]
                            controller: ctl
                        }
                    }
                    Rectangle {
                        width: parent.width
                        height: 1
                        color: Theme.divider
                    }
                    MyListTile {
                        width: parent.width
                        controller: ctl
                        onAddSiteRequested: addSiteDialog.open()
                        onAddAppRequested: {
                            const sheet = appPickerComponent.createObject(root, {controller: ctl})
                            sheet.open()
                        }
                    }
                }
            }

            // ---- kill switch ----------------------------------------------------------------------

            Item { width: 1; height: Theme.settingsSectionGap }
            SettingsSectionHeader {
                title: "VPN"
            }
            Item { width: 1; height: 8 }
            Rectangle {
                width: parent.width
                // The explanatory line wraps on narrow windows: the card grows with it.
                height: Math.max(72, killSwitchTexts.implicitHeight + 28)
                radius: Theme.radius
                color: Theme.card
                border.width: 1
                border.color: ctl.killSwitch ? Theme.killSwitchBorder : Theme.settingsCardBorder
                Behavior on border.color {
                    ColorAnimation {
                        duration: Theme.settingsExpandMs
                    }
                }
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 10
                    spacing: 14
                    Text {
                        text: "shield"
                        font.family: Theme.iconFont
                        font.pixelSize: 26
                        color: ctl.killSwitch ? Theme.accent : Theme.textMuted
                    }
                    Column {
                        id: killSwitchTexts
                        Layout.fillWidth: true
                        spacing: 2
                        Row {
                            spacing: 6
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: "Kill Switch"
                                font.family: Theme.fontFamily
                                font.pixelSize: 16
                                font.weight: Font.DemiBold
                                color: Theme.textPrimary
                            }
                            SettingsQuestionMark {
                                objectName: "killSwitchHelp"
                                anchors.verticalCenter: parent.verticalCenter
                                accessibleName: "Kill Switch"
                                onClicked: root._showTooltip(accessibleName, root.killSwitchTooltip)
                            }
                        }
                        Text {
                            textFormat: Text.PlainText
                            text: ctl.killSwitch ? "Включён" : "Выключен"
                            font.family: Theme.fontFamily
                            font.pixelSize: 13
                            color: Theme.textSecondary
                        }
                        Text {
                            objectName: "killSwitchNeedsService"
                            visible: !ctl.killSwitchEnforced
                            width: parent.width
                            text: "Для Kill Switch нужна системная служба Corvane"
                            font.family: Theme.fontFamily
                            font.pixelSize: 12
                            color: Theme.textMuted
                            wrapMode: Text.WordWrap
                        }
                    }
                    TvFocusSwitch {
                        objectName: "killSwitch"
                        value: ctl.killSwitch
                        Accessible.name: "Kill Switch"
                        onToggled: v => ctl.setKillSwitch(v)
                    }
                }
            }

            // ---- account --------------------------------------------------------------------------

            Item { width: 1; height: Theme.settingsSectionGap }
            SettingsSectionHeader {
                title: "Аккаунт"
            }
            Item { width: 1; height: 8 }
            Rectangle {
                width: parent.width
                height: accountColumn.implicitHeight
                radius: Theme.radius
                color: Theme.card
                border.width: 1
                border.color: Theme.settingsCardBorder
                Column {
                    id: accountColumn
                    width: parent.width
                    SettingsRow {
                        objectName: "emailRow"
                        width: parent.width
                        visible: ctl.email !== ""
                        icon: "email"
                        title: "Email"
                        subtitle: ctl.email
                        trailingIcon: "content_copy"
                        onClicked: ctl.copyEmail()
                    }
                    Column {
                        width: parent.width
                        visible: ctl.telegramId === "" && root.compact
                        padding: 16
                        spacing: 8
                        AppButton {
                            objectName: "bindTelegramButton"
                            compact: true
                            width: parent.width - 32
                            color: Theme.telegramBlue
                            icon: "send"
                            text: "Привязать Telegram"
                            subtitle: "Перенести подписку из бота"
                            onClicked: ctl.bindTelegram()
                        }
                        Text {
                            width: parent.width - 32
                            horizontalAlignment: Text.AlignHCenter
                            text: "Перед нажатием подключите VPN, если Telegram не работает."
                            font.family: Theme.fontFamily
                            font.pixelSize: 12
                            color: Theme.accent
                            wrapMode: Text.WordWrap
                        }
                    }
                    SettingsRow {
                        objectName: "telegramRow"
                        width: parent.width
                        visible: ctl.telegramId !== ""
                        icon: "send"
                        iconColor: Theme.telegramBlue
                        title: "Telegram ID"
                        subtitle: ctl.telegramId
                        trailingIcon: "content_copy"
                        onClicked: ctl.copyTelegramId()
                    }
                    Rectangle {
                        width: parent.width
                        height: 1
                        color: Theme.divider
                    }
                    SettingsRow {
                        objectName: "logoutRow"
                        width: parent.width
                        icon: "logout"
                        title: "Выйти"
                        onClicked: ctl.signOut()
                    }
                }
            }

            // ---- support --------------------------------------------------------------------------

            Item { width: 1; height: Theme.settingsSectionGap }
            SettingsSectionHeader {
                title: "Поддержка"
            }
            Item { width: 1; height: 8 }
            Rectangle {
                width: parent.width
                height: supportRow.implicitHeight
                radius: Theme.radius
                color: Theme.card
                border.width: 1
                border.color: Theme.settingsCardBorder
                SettingsRow {
                    id: supportRow
                    objectName: "supportRow"
                    width: parent.width
                    icon: "support_agent"
                    iconColor: Theme.accent
                    title: "Написать в поддержку"
                    subtitle: "Ответим в чате"
                    trailingIcon: "chevron_right"
                    onClicked: ctl.openSupport()
                }
            }

            // ---- about ----------------------------------------------------------------------------

            Item { width: 1; height: Theme.settingsSectionGap }
            SettingsSectionHeader {
                title: "О приложении"
            }
            Item { width: 1; height: 8 }
            Rectangle {
                width: parent.width
                height: aboutColumn.implicitHeight
                radius: Theme.radius
                color: Theme.card
                border.width: 1
                border.color: Theme.settingsCardBorder
                Column {
                    id: aboutColumn
                    width: parent.width
                    SettingsRow {
                        objectName: "privacyRow"
                        width: parent.width
                        icon: "policy"
                        title: "Политика конфиденциальности"
                        trailingIcon: "open_in_new"
                        onClicked: ctl.openLegalPage("privacy")
                    }
                    Rectangle { width: parent.width; height: 1; color: Theme.divider }
                    SettingsRow {
                        objectName: "ofertaRow"
                        width: parent.width
                        icon: "description"
                        title: "Лицензионное соглашение"
                        trailingIcon: "open_in_new"
                        onClicked: ctl.openLegalPage("oferta")
                    }
                    Rectangle { width: parent.width; height: 1; color: Theme.divider }
                    SettingsRow {
                        objectName: "versionRow"
                        width: parent.width
                        interactive: false
                        icon: "info"
                        title: "Версия"
                        trailingText: ctl.versionText
                    }
                }
            }
            Item { width: 1; height: 32 }
        }
    }

    AppNotice {
        id: snack
        objectName: "settingsNotice"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: root.bottomReserve + 8
        z: 20
    }

    SettingsInfoDialog {
        id: infoDialog
    }

    AddSiteDialog {
        id: addSiteDialog
        accept: (domain, name) => ctl.addSite(domain, name)
        refusal: domain => ctl.siteRefusal(domain)
    }

    Component {
        id: appPickerComponent
        AppPickerSheet {}
    }
}
