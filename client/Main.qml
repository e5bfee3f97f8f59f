import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Corvane

ApplicationWindow {
    id: window
    title: "Corvane"
    width: 460
    height: 760
    minimumWidth: 360
    minimumHeight: 520
    visible: true
    color: Theme.scaffold
    font.family: Theme.fontFamily

    Material.theme: Material.Dark
    Material.accent: Theme.accent
    Material.primary: Theme.accent
    Material.background: Theme.scaffold
    Material.foreground: Theme.textPrimary

    // The router's pages fill the window. Every new page fades in; the shell
    // stays while its tabs change and fades its own content.
    Item {
        id: routeArea
        objectName: "routeArea"
        anchors.fill: parent

        readonly property bool useShell: Router.inShell && Router.shellUrl.toString() !== ""
        readonly property string pageKey: useShell ? "shell" : Router.location
        onPageKeyChanged: show()
        Component.onCompleted: show()

        function show() {
            page.active = false
            page.source = useShell ? Router.shellUrl : Router.pageUrl
            page.active = true
            fadeIn.restart()
        }

        FocusNavigator {
            id: navigator
        }

        // Arrow keys that no control consumed move focus to the nearest control
        // in that direction, so the keyboard (and a remote) reaches everything.
        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Left || event.key === Qt.Key_Right
                    || event.key === Qt.Key_Up || event.key === Qt.Key_Down) {
                event.accepted = navigator.move(window, event.key)
            }
        }

        Loader {
            id: page
            anchors.fill: parent
            focus: true
            onLoaded: {
                if (routeArea.useShell) {
                    item.location = Qt.binding(() => Router.location)
                    item.pageUrl = Qt.binding(() => Router.pageUrl)
                }
            }
        }

        NumberAnimation {
            id: fadeIn
            target: page
            property: "opacity"
            from: 0
            to: 1
            duration: Theme.pageFadeMs
        }
    }

    // A transient message at the bottom of the window (the app links' confirmations).
    property bool noticeShown: false
    function showSuccess(text) {
        rootNotice.text = text
        noticeShown = true
        rootNoticeTimer.restart()
    }

    Rectangle {
        id: rootNoticeBox
        objectName: "rootNotice"
        visible: window.noticeShown
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 96
        width: Math.min(parent.width - 32, rootNotice.implicitWidth + 32)
        height: rootNotice.implicitHeight + 24
        radius: 8
        color: Theme.noticeSuccess

        Text {
            id: rootNotice
            anchors.centerIn: parent
            width: Math.min(implicitWidth, rootNoticeBox.parent.width - 64)
            wrapMode: Text.Wrap
            color: "white"
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }
    }

    Timer {
        id: rootNoticeTimer
        interval: 4000
        onTriggered: window.noticeShown = false
    }

    // A question before a link acts on the account; the answer goes back
    // through linkPromptAnswered with linkPromptAccepted set.
    property bool linkPromptAccepted: false
    signal linkPromptAnswered()
    function askConfirm(title, text) {
        linkPromptTitle.text = title
        linkPromptText.text = text
        linkPrompt.visible = true
        linkPromptConfirm.forceActiveFocus(Qt.OtherFocusReason)
    }
    function answerLinkPrompt(accepted) {
        linkPrompt.visible = false
        linkPromptAccepted = accepted
        linkPromptAnswered()
    }

    Rectangle {
        id: linkPrompt
        objectName: "linkPrompt"
        visible: false
        anchors.fill: parent
        color: Theme.promptScrim

        MouseArea {
            anchors.fill: parent
        }

        Rectangle {
            anchors.centerIn: parent
            width: Math.min(parent.width - 48, 360)
            height: promptColumn.implicitHeight + 40
            radius: 16
            color: Theme.surface

            Column {
                id: promptColumn
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 20
                spacing: 16

                Text {
                    id: linkPromptTitle
                    width: parent.width
                    wrapMode: Text.Wrap
                    color: Theme.textPrimary
                    font.family: Theme.fontFamily
                    font.pixelSize: 18
                    font.bold: true
                }
                Text {
                    id: linkPromptText
                    width: parent.width
                    wrapMode: Text.Wrap
                    color: Theme.textSecondary
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
                Row {
                    anchors.right: parent.right
                    spacing: 8
                    Button {
                        text: "Отмена"
                        flat: true
                        Keys.onEscapePressed: window.answerLinkPrompt(false)
                        onClicked: window.answerLinkPrompt(false)
                    }
                    Button {
                        id: linkPromptConfirm
                        text: "Подтвердить"
                        highlighted: true
                        Keys.onEscapePressed: window.answerLinkPrompt(false)
                        onClicked: window.answerLinkPrompt(true)
                    }
                }
            }
        }
    }
}
