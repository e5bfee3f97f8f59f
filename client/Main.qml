import QtQuick
import QtQuick.Templates as T
import Corvane

// The application window of the templates, not of the controls: importing
// the controls loads the whole Material style (a third of the start's time
// before the first frame, and megabytes of memory). Neither the splash nor
// the home screen holds a control, so the style loads with the first screen
// that does, configured by qtquickcontrols2.conf.
T.ApplicationWindow {
    id: window
    title: "Corvane"
    width: 460
    height: 760
    minimumWidth: 360
    minimumHeight: 520
    visible: true
    color: Theme.scaffold
    font.family: Theme.fontFamily

    // Called on the user's first input (CorvaneApp): the controls' style
    // loads on the QML loader's thread while the pointer travels to a tab.
    // The component is kept, so its types stay loaded.
    property Component _controlsWarmup: null
    function warmControls() {
        if (!_controlsWarmup)
            _controlsWarmup = Qt.createComponent("root/ControlsWarmup.qml", Component.Asynchronous)
    }

    // The router's stack of pages, bottom first, each filling the window. A
    // push lays the new page over the old one, which stays alive but hidden
    // (its screens rest as when the window is minimised); a pop uncovers it as
    // it was; a go replaces the stack. The shell stays while its tab changes.
    // A new page fades in, a popped one fades out. Screen readers lose the
    // pages while a modal dialog or the link question is over them.
    AccessibleScope {
        id: routeArea
        objectName: "routeArea"
        anchors.fill: parent
        hidden: ModalPopups.open || window.linkPromptShown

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
            for (let i = keep; i < pages.length; ++i) {
                list.push({ key: pages[i].key, holder: holderComponent.createObject(routeArea, { page: pages[i] }) })
            }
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

    // A transient message at the bottom of the window (the app links'
    // confirmations), made the first time one shows.
    property bool noticeShown: false
    function showSuccess(text) {
        noticeLoader.active = true
        noticeLoader.item.text = text
        noticeLoader.item.announce()
        noticeShown = true
        rootNoticeTimer.restart()
    }

    Loader {
        id: noticeLoader
        anchors.fill: parent
        active: false
        visible: window.noticeShown
        source: "root/RootNotice.qml"
    }

    Timer {
        id: rootNoticeTimer
        interval: 4000
        onTriggered: window.noticeShown = false
    }

    // A question before a link acts on the account; the answer goes back
    // through linkPromptAnswered with linkPromptAccepted set. Made the first
    // time one is asked.
    property bool linkPromptAccepted: false
    readonly property bool linkPromptShown: promptLoader.item !== null && promptLoader.item.visible
    signal linkPromptAnswered()
    function askConfirm(title, text, confirmText) {
        promptLoader.active = true
        const prompt = promptLoader.item
        prompt.title = title
        prompt.text = text
        prompt.confirmText = confirmText
        prompt.visible = true
        prompt.focusConfirm()
    }
    function answerLinkPrompt(accepted) {
        if (promptLoader.item)
            promptLoader.item.visible = false
        linkPromptAccepted = accepted
        linkPromptAnswered()
    }

    Loader {
        id: promptLoader
        anchors.fill: parent
        active: false
        source: "root/LinkPrompt.qml"
    }
    Connections {
        target: promptLoader.item
        function onAnswered(accepted) { window.answerLinkPrompt(accepted) }
    }
}
