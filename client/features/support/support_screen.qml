import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import Corvane

// "/support": the conversation with support staff, live while shown. Pushed
// on top of settings; the back arrow returns there.
FocusScope {
    id: root
    objectName: "supportScreen"

    readonly property real columnWidth: Math.min(width - 24, Theme.supportColumnMaxWidth)
    readonly property real columnX: Math.round((width - columnWidth) / 2)

    SupportController {
        id: ctl
        onBackRequested: {
            root.forceActiveFocus()
            if (!Router.pop())
                Router.go("/settings")
        }
        onSent: field.clear()
        onMessagesChanged: root._scrollToBottom()
    }

    Component.onCompleted: field.forceActiveFocus()
    Keys.onEscapePressed: ctl.back()
    Keys.onBackPressed: ctl.back()

    function _scrollToBottom() {
        Qt.callLater(() => {
            list.forceLayout()
            const end = Math.max(list.originY, list.originY + list.contentHeight - list.height)
            if (Math.abs(list.contentY - end) < 1)
                return
            scrollAnim.from = list.contentY
            scrollAnim.to = end
            scrollAnim.restart()
        })
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.page
    }

    // ---- title bar --------------------------------------------------------------------------------

    Rectangle {
        id: titleBar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 60
        color: Theme.surface
        z: 1

        AppButton {
            id: backButton
            objectName: "backButton"
            variant: "icon"
            anchors.left: parent.left
            anchors.leftMargin: Math.max(8, root.columnX - 8)
            anchors.verticalCenter: parent.verticalCenter
            icon: "arrow_back"
            accessibleName: "Назад"
            onClicked: ctl.back()
        }
        Column {
            anchors.left: backButton.right
            anchors.leftMargin: 8
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            Text {
                text: "Поддержка"
                font.family: Theme.fontFamily
                font.pixelSize: 20
                font.weight: Font.Bold
                color: Theme.textPrimary
            }
            Text {
                objectName: "reconnectingNote"
                visible: ctl.reconnecting
                text: "Нет связи с чатом, переподключаемся…"
                font.family: Theme.fontFamily
                font.pixelSize: 12
                color: Theme.textMuted
                elide: Text.ElideRight
                width: parent.width
            }
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: Theme.hairline
        }
    }

    // ---- messages ---------------------------------------------------------------------------------

    Item {
        id: messageArea
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: titleBar.bottom
        anchors.bottom: errorLine.visible ? errorLine.top : composer.top

        // A tap anywhere here puts the keyboard away.
        TapHandler {
            onTapped: root.forceActiveFocus()
        }

        BusyIndicator {
            objectName: "loadingRing"
            anchors.centerIn: parent
            visible: ctl.loading
            running: visible
            Material.accent: Theme.accent
        }

        Column {
            objectName: "emptyView"
            anchors.centerIn: parent
            width: Math.min(parent.width - 48, 360)
            spacing: 10
            visible: !ctl.loading && ctl.messages.length === 0

            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "support_agent"
                font.family: Theme.iconFont
                font.pixelSize: 64
                color: Theme.accent
            }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "Напишите нам"
                font.family: Theme.fontFamily
                font.pixelSize: 20
                font.weight: Font.DemiBold
                color: Theme.textPrimary
            }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "Опишите проблему — ответим в этом чате."
                font.family: Theme.fontFamily
                font.pixelSize: 14
                lineHeight: 1.2
                wrapMode: Text.Wrap
                color: Theme.textSecondary
            }
        }

        ListView {
            id: list
            objectName: "messageList"
            anchors.fill: parent
            visible: !ctl.loading && ctl.messages.length > 0
            clip: true
            model: ctl.messages
            spacing: 8
            topMargin: 12
            bottomMargin: 12
            boundsBehavior: Flickable.StopAtBounds
            // Dragging the list puts the keyboard away.
            onMovementStarted: if (field.activeFocus) root.forceActiveFocus()
            ScrollBar.vertical: ScrollBar {
                policy: ScrollBar.AsNeeded
            }

            delegate: Item {
                required property var modelData
                width: list.width
                height: bubble.height
                SupportBubble {
                    id: bubble
                    x: root.columnX
                    width: root.columnWidth
                    maxBubbleWidth: Math.round(root.columnWidth * 0.78)
                    isAdmin: modelData.isAdmin
                    text: modelData.text
                    time: modelData.time
                    photoUrl: modelData.photoUrl
                }
            }

            NumberAnimation {
                id: scrollAnim
                target: list
                property: "contentY"
                duration: Theme.supportScrollMs
                easing.type: Easing.OutCubic
            }
        }
    }

    // ---- composer ---------------------------------------------------------------------------------

    Text {
        id: errorLine
        objectName: "sendError"
        anchors.left: parent.left
        anchors.leftMargin: root.columnX + 16
        anchors.right: parent.right
        anchors.rightMargin: root.columnX + 16
        anchors.bottom: composer.top
        visible: ctl.error.length > 0
        text: ctl.error
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        topPadding: 6
        font.family: Theme.fontFamily
        font.pixelSize: 12
        color: Theme.accent
    }

    Rectangle {
        id: composer
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: Math.max(64, fieldBox.height + 20)
        color: Theme.surface

        Rectangle {
            anchors.top: parent.top
            width: parent.width
            height: 1
            color: Theme.hairline
        }

        AppButton {
            id: attachButton
            objectName: "attachButton"
            variant: "icon"
            anchors.left: parent.left
            anchors.leftMargin: root.columnX
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 10
            icon: "add_photo_alternate"
            contentColor: Theme.textSecondary
            accessibleName: "Отправить фото"
            // Only a service that said it takes photos gets them.
            visible: ctl.photosAccepted
            enabled: !ctl.sending
            onClicked: photoDialog.open()
        }

        Rectangle {
            id: fieldBox
            anchors.left: attachButton.visible ? attachButton.right : parent.left
            anchors.leftMargin: attachButton.visible ? 6 : root.columnX
            anchors.right: sendButton.left
            anchors.rightMargin: 8
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 10
            // One line up to four, then it scrolls.
            height: Math.min(Math.max(44, field.contentHeight + field.topPadding + field.bottomPadding),
                             field.font.pixelSize * 1.35 * 4 + field.topPadding + field.bottomPadding)
            radius: 22
            color: Theme.fieldFill
            border.width: field.activeFocus ? 2 : 1
            border.color: field.activeFocus ? Theme.accent : Theme.outline

            Flickable {
                id: fieldFlick
                anchors.fill: parent
                anchors.leftMargin: 4
                anchors.rightMargin: 4
                contentWidth: width
                contentHeight: field.implicitHeight
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}

                TextArea.flickable: TextArea {
                    id: field
                    objectName: "messageField"
                    placeholderText: "Сообщение…"
                    placeholderTextColor: Theme.textMuted
                    color: Theme.textPrimary
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    wrapMode: TextArea.Wrap
                    textFormat: TextEdit.PlainText
                    inputMethodHints: Qt.ImhNoPredictiveText
                    selectByMouse: true
                    leftPadding: 14
                    rightPadding: 14
                    topPadding: 11
                    bottomPadding: 11
                    background: null
                    activeFocusOnTab: true
                    Accessible.name: "Сообщение"
                    // No counter: the text simply stops at the limit.
                    onTextChanged: if (length > ctl.maxLength) remove(ctl.maxLength, length)
                    // Enter sends; Shift+Enter starts a new line.
                    Keys.onPressed: event => {
                        // Tab leaves the field instead of typing a tab.
                        if (event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab) {
                            event.accepted = true
                            const next = nextItemInFocusChain(event.key === Qt.Key_Tab)
                            if (next)
                                next.forceActiveFocus(event.key === Qt.Key_Tab ? Qt.TabFocusReason : Qt.BacktabFocusReason)
                            return
                        }
                        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                                && !(event.modifiers & Qt.ShiftModifier)) {
                            event.accepted = true
                            ctl.send(text)
                        }
                    }
                }
            }
        }

        AppButton {
            id: sendButton
            objectName: "sendButton"
            variant: "icon"
            color: Theme.accent
            icon: "arrow_upward"
            iconSize: 22
            spinnerSize: 22
            accessibleName: "Отправить"
            anchors.right: parent.right
            anchors.rightMargin: root.columnX
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 10
            loading: ctl.sending
            onClicked: ctl.send(field.text)
        }
    }

    FileDialog {
        id: photoDialog
        title: "Выберите фото"
        fileMode: FileDialog.OpenFile
        nameFilters: ["Изображения (*.png *.jpg *.jpeg *.gif *.webp)"]
        onAccepted: ctl.sendPhoto(selectedFile)
    }
}
