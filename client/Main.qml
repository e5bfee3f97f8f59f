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

    // The router's stack of pages, bottom first, each filling the window. A
    // push lays the new page over the old one, which stays alive but hidden
    // (its screens rest as when the window is minimised); a pop uncovers it as
    // it was; a go replaces the stack. The shell stays while its tab changes.
    // A new page fades in, a popped one fades out.
    Item {
        id: routeArea
        objectName: "routeArea"
        anchors.fill: parent

        // [{key, holder}], bottom first, as Router.pages.
        property var entries: []

        function sync() {
            const pages = Router.pages
            let keep = 0
            while (keep < entries.length && keep < pages.length && entries[keep].key === pages[keep].key)
                ++keep
            const gone = entries.slice(keep)
            const uncovering = keep === pages.length && gone.length > 0
            for (let i = 0; i < gone.length; ++i) {
                if (uncovering && i === gone.length - 1)
                    gone[i].holder.leave()
                else
                    gone[i].holder.destroy()
            }
            const list = entries.slice(0, keep)
            for (let i = keep; i < pages.length; ++i)
                list.push({ key: pages[i].key, holder: holderComponent.createObject(routeArea, { page: pages[i] }) })
            entries = list
            for (let i = 0; i < list.length; ++i)
                list[i].holder.page = pages[i]
            const top = list.length > 0 ? list[list.length - 1].holder : null
            if (!top)
                return
            top.visible = true
            top.forceActiveFocus()
            // A page laid on top fades in over the one it covers, which hides after.
            if (keep < list.length)
                top.enter()
            else
                settle()
        }

        // Only the top page shows; those under it rest.
        function settle() {
            for (let i = 0; i < entries.length; ++i)
                entries[i].holder.visible = i === entries.length - 1
        }

        Connections {
            target: Router
            function onLocationChanged() { routeArea.sync() }
        }
        Component.onCompleted: sync()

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

        Component {
            id: holderComponent

            FocusScope {
                id: holder
                objectName: "routePage"
                anchors.fill: parent

                // One of Router.pages.
                property var page
                readonly property Item item: loader.item

                function enter() {
                    leaving.stop()
                    entering.restart()
                }
                function leave() {
                    enabled = false
                    focus = false
                    entering.stop()
                    leaving.start()
                }
                function bind() {
                    // The shell learns its location and tab screen; other pages take theirs from the router.
                    if (item && page && page.key === "shell") {
                        item.location = page.location
                        item.pageUrl = page.pageUrl
                    }
                }

                onPageChanged: bind()

                Loader {
                    id: loader
                    anchors.fill: parent
                    focus: true
                    source: holder.page ? holder.page.source : ""
                    onLoaded: holder.bind()
                }

                NumberAnimation {
                    id: entering
                    target: holder
                    property: "opacity"
                    from: 0
                    to: 1
                    duration: Theme.pageFadeMs
                    onFinished: routeArea.settle()
                }
                NumberAnimation {
                    id: leaving
                    target: holder
                    property: "opacity"
                    to: 0
                    duration: Theme.pageFadeMs
                    onFinished: holder.destroy()
                }
            }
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
            textFormat: Text.PlainText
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
    function askConfirm(title, text, confirmText) {
        linkPromptTitle.text = title
        linkPromptText.text = text
        linkPromptConfirm.text = confirmText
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
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.textPrimary
                    font.family: Theme.fontFamily
                    font.pixelSize: 18
                    font.bold: true
                }
                Text {
                    id: linkPromptText
                    width: parent.width
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.textSecondary
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                }
                // The theme's own buttons, with its focus look. Tab goes
                // round the two: the page under the question is out of reach.
                Row {
                    anchors.right: parent.right
                    spacing: 8
                    AppButton {
                        id: linkPromptCancel
                        objectName: "linkPromptCancel"
                        variant: "text"
                        KeyNavigation.tab: linkPromptConfirm
                        KeyNavigation.backtab: linkPromptConfirm
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Отмена"
                        Keys.onEscapePressed: window.answerLinkPrompt(false)
                        onClicked: window.answerLinkPrompt(false)
                    }
                    AppButton {
                        id: linkPromptConfirm
                        objectName: "linkPromptConfirm"
                        glow: true
                        KeyNavigation.tab: linkPromptCancel
                        KeyNavigation.backtab: linkPromptCancel
                        implicitWidth: 150
                        implicitHeight: 44
                        text: "Подтвердить"
                        Keys.onEscapePressed: window.answerLinkPrompt(false)
                        onClicked: window.answerLinkPrompt(true)
                    }
                }
            }
        }
    }
}
