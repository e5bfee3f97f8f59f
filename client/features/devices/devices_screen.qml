import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Corvane

// "/devices": the account's devices with their last sign-in, removal, the
// plan's device limit and the add-device sheet with an invitation QR code.
FocusScope {
    id: root
    objectName: "devicesScreen"

    // On a wide window the content keeps a readable column in the middle.
    readonly property real columnWidth: Math.min(width - 32, 640)
    readonly property real columnX: Math.round((width - columnWidth) / 2)

    DevicesController {
        id: ctl
        // A minimised window, or a page laid over this one, does not reload the list.
        resting: !root.visible || root.Window.visibility === Window.Minimized || root.Window.visibility === Window.Hidden
        onNavigateRequested: location => Router.go(location)
        onRemovalAsked: text => {
            removeDialog.body = text
            removeDialog.open()
        }
        onUpgradeRequested: upgradeDialog.open()
        onShareSheetRequested: {
            const sheet = shareSheetComponent.createObject(root)
            sheet.open()
        }
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.page
    }

    // ---- title bar --------------------------------------------------------------------------------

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
            text: "Устройства"
            font.family: Theme.fontFamily
            color: Theme.textPrimary
            font.pixelSize: 24
            font.weight: Font.Bold
        }

        AppButton {
            id: refreshButton
            objectName: "refreshButton"
            variant: "icon"
            anchors.right: parent.right
            anchors.rightMargin: root.columnX - 6
            anchors.verticalCenter: parent.verticalCenter
            icon: "refresh"
            accessibleName: "Обновить"
            onClicked: ctl.refresh()
            Keys.onDownPressed: {
                if (ctl.view === "offline")
                    retryButton.forceActiveFocus(Qt.TabFocusReason)
                else if (flick.visible)
                    root._focusCard(0)
            }
        }
    }

    // Up and Down walk the bins, the title bar above them and the add button below.
    function _focusCard(i) {
        if (i < 0)
            refreshButton.forceActiveFocus(Qt.BacktabFocusReason)
        else if (i >= cards.count)
            addButton.forceActiveFocus(Qt.TabFocusReason)
        else
            cards.itemAt(i).removeButton.forceActiveFocus(Qt.TabFocusReason)
    }

    // ---- body -------------------------------------------------------------------------------------

    Item {
        id: body
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: titleBar.bottom
        anchors.bottom: parent.bottom

        BusyIndicator {
            objectName: "loadingRing"
            anchors.centerIn: parent
            anchors.verticalCenterOffset: -Theme.navBarHeight / 2
            visible: ctl.view === "loading"
            running: visible
            Material.accent: Theme.accent
        }

        // The offline view.
        Column {
            objectName: "offlineView"
            anchors.centerIn: parent
            anchors.verticalCenterOffset: -Theme.navBarHeight / 2
            width: Math.min(parent.width - 48, 360)
            spacing: 12
            visible: ctl.view === "offline"

            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "wifi_off"
                font.family: Theme.iconFont
                font.pixelSize: 64
                color: Theme.textMuted
            }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "Нет подключения к сети"
                font.family: Theme.fontFamily
                color: Theme.textPrimary
                font.pixelSize: 18
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
            }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "Список устройств загрузится после появления сети"
                font.family: Theme.fontFamily
                color: Theme.textSecondary
                font.pixelSize: 14
                lineHeight: 1.2
                wrapMode: Text.Wrap
            }
            Item {
                width: 1
                height: 8
            }
            AppButton {
                id: retryButton
                objectName: "retryButton"
                glow: true
                horizontalPadding: 24
                anchors.horizontalCenter: parent.horizontalCenter
                icon: "refresh"
                text: "Повторить"
                onClicked: ctl.refresh()
                KeyNavigation.up: refreshButton
            }
        }

        // The list (or its empty state), the limit line and the add button.
        Flickable {
            id: flick
            objectName: "deviceList"
            anchors.fill: parent
            visible: ctl.view === "list" || ctl.view === "empty"
            contentWidth: width
            contentHeight: content.height + Theme.navBarHeight + 32
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            ScrollBar.vertical: ScrollBar {}

            // Keeps a control that takes the keyboard focus clear of the
            // title bar and of the floating tab bar.
            function reveal(item) {
                if (!item || !visible)
                    return
                const top = item.mapToItem(content, 0, 0).y + content.y
                const bottom = top + item.height
                const room = height - Theme.navBarHeight - 16
                if (top < contentY)
                    contentY = Math.max(0, top - 8)
                else if (bottom > contentY + room)
                    contentY = Math.min(contentHeight - height, bottom - room + 8)
            }

            Column {
                id: content
                x: root.columnX
                y: 8
                width: root.columnWidth
                spacing: 8

                // Empty list.
                Column {
                    visible: ctl.view === "empty"
                    width: parent.width
                    topPadding: 32
                    bottomPadding: 16
                    spacing: 12
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "devices"
                        font.family: Theme.iconFont
                        font.pixelSize: 64
                        color: Theme.textMuted
                    }
                    Text {
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        text: "Нет подключённых устройств"
                        font.family: Theme.fontFamily
                        color: Theme.textSecondary
                        font.pixelSize: 16
                        wrapMode: Text.Wrap
                    }
                }

                Repeater {
                    id: cards
                    model: ctl.devices
                    delegate: DeviceCard {
                        id: card
                        required property int index
                        required property var modelData
                        width: content.width
                        icon: modelData.icon
                        name: modelData.name
                        lastSeen: modelData.lastSeen
                        removeName: "removeButton" + index
                        onRemoveClicked: ctl.askRemove(index)
                        onRemoveFocused: flick.reveal(card)
                        onStepRequested: step => root._focusCard(index + step)
                    }
                }

                Item {
                    width: 1
                    height: 8
                }

                Text {
                    objectName: "deviceLimit"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    textFormat: Text.PlainText
                    text: ctl.limitText
                    font.family: Theme.fontFamily
                    color: ctl.limitHighlighted ? Theme.accent : Theme.textMuted
                    font.pixelSize: 14
                    wrapMode: Text.Wrap
                }

                Item {
                    width: 1
                    height: 4
                }

                AppButton {
                    id: addButton
                    objectName: "addDeviceButton"
                    glow: true
                    horizontalPadding: 24
                    width: parent.width
                    icon: "add"
                    text: "Добавить устройство"
                    onClicked: ctl.addDevice()
                    onActiveFocusChanged: if (activeFocus) flick.reveal(addButton)
                    Keys.onUpPressed: root._focusCard(cards.count - 1)
                }
            }
        }
    }

    DeviceDialog {
        id: removeDialog
        objectName: "removeDialog"
        heading: "Удалить устройство?"
        confirmText: "Удалить"
        onAnswered: yes => yes ? ctl.confirmRemove() : ctl.cancelRemove()
    }

    DeviceDialog {
        id: upgradeDialog
        objectName: "upgradeDialog"
        heading: "Платная подписка"
        body: "Функция добавления устройств по QR доступна только на платных планах."
        cancelText: "Понятно"
    }

    Component {
        id: shareSheetComponent
        ShareBottomSheet {}
    }
}
