import QtQuick
import QtQuick.Templates as T
import Corvane

// The frame of the four tab screens: the current screen edge to edge, and a
// floating, blurred tab bar over its bottom. The root sets `location` and
// `pageUrl` on every navigation and keeps this one instance across tabs.
FocusScope {
    id: shell
    objectName: "mainShell"

    property string location
    property url pageUrl

    readonly property int currentIndex: controller._locationToIndex(location)

    anchors.fill: parent
    focus: true

    function _onTap(index) {
        const target = controller.locationOfTab(index)
        if (target !== "")
            Router.go(target)
    }

    // System back (Escape on a keyboard): the first press brings focus to the
    // tab bar, a second one, with a tab focused, leaves the application.
    function _back() {
        if (navBar.hasTabFocus)
            Qt.quit()
        else
            navBar.focusTab(navBar.currentIndex, Qt.TabFocusReason)
    }

    Keys.onPressed: event => {
        if ((event.key === Qt.Key_Back || event.key === Qt.Key_Escape) && !event.isAutoRepeat) {
            event.accepted = true
            shell._back()
        }
    }

    MainShellController {
        id: controller
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.page
    }

    // The current tab screen. Each new location fades in over the previous
    // screen, which goes once the fade is over.
    FocusScope {
        id: content
        objectName: "shellContent"
        anchors.fill: parent
        focus: true

        property Item current
        property Item leaving
        property string shownKey

        function show() {
            const key = shell.location + "\n" + shell.pageUrl
            if (key === shownKey || shell.pageUrl.toString() === "")
                return
            shownKey = key
            const component = Qt.createComponent(shell.pageUrl)
            if (component.status !== Component.Ready) {
                console.error("cannot show", shell.pageUrl, component.errorString())
                return
            }
            // A fade still running ends here: its page is complete, the one
            // under it goes.
            fade.stop()
            if (leaving) {
                leaving.destroy()
                leaving = null
            }
            if (current)
                current.opacity = 1
            const first = current === null
            const page = component.createObject(content, { opacity: first ? 1 : 0 })
            page.anchors.fill = content
            if (!first) {
                leaving = current
                leaving.enabled = false
            }
            current = page
            if (!first)
                fade.start()
        }

        NumberAnimation {
            id: fade
            objectName: "pageFade"
            target: content.current
            property: "opacity"
            to: 1
            duration: Theme.pageFadeMs
            onFinished: {
                if (content.leaving) {
                    content.leaving.destroy()
                    content.leaving = null
                }
            }
        }
    }

    property bool _settled: false

    // Location and page arrive as two assignments; show once both are in.
    onLocationChanged: {
        Qt.callLater(content.show)
        if (!_settled)
            Qt.callLater(() => shell._settled = true)
    }
    onPageUrlChanged: Qt.callLater(content.show)
    Component.onCompleted: content.show()

    // At most one update banner floats above the tab bar: the "updated" one
    // first; closing it lets a pending offer take its place.
    Item {
        id: bannerArea
        objectName: "bannerArea"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        anchors.bottomMargin: controller.navBarHeight + 10
        height: bannerLoader.item ? bannerLoader.item.height : 0

        Loader {
            id: bannerLoader
            width: parent.width
            sourceComponent: controller.justUpdatedVersion !== "" ? updatedBanner
                           : Object.keys(controller.offeredUpdate).length > 0 ? updateBanner : null
        }
        Component {
            id: updatedBanner
            UpdatedBanner {
                width: bannerArea.width
                version: controller.justUpdatedVersion
                closeAction: () => controller.clearJustUpdated()
            }
        }
        Component {
            id: updateBanner
            UpdateBanner {
                width: bannerArea.width
                info: controller.offeredUpdate
                closeAction: () => controller.clearOfferedUpdate()
            }
        }
    }

    TvBottomNav {
        id: navBar
        objectName: "tabBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        currentIndex: shell.currentIndex
        animate: shell._settled
        isTv: Tv.isTv
        backdrop: content
        backdropStill: content.current !== null && content.current.backdropStill === true && !fade.running
        onTabTapped: index => shell._onTap(index)
    }

    // The floating tab bar: a blurred capsule with a pill that slides (and
    // stretches half-way) to the selected tab.
    component TvBottomNav: Item {
        id: bar

        property int currentIndex: 0
        property bool isTv: false
        // What the capsule blurs: the screen behind it, and whether it stands
        // still apart from redraws that do not show behind the bar. Only a
        // page that keeps redrawing at rest (the home screen's dot) says so; a
        // still page costs nothing live, and a frozen blur could go stale.
        property Item backdrop
        property bool backdropStill: false
        readonly property bool hasTabFocus: {
            for (let i = 0; i < tabs.count; ++i) {
                const tab = tabs.itemAt(i)
                if (tab && tab.activeFocus)
                    return true
            }
            return false
        }
        property int _shownIndex: -1

        signal tabTapped(int index)

        function focusTab(index, reason) {
            const tab = tabs.itemAt(index)
            if (tab)
                tab.forceActiveFocus(reason)
        }

        height: Theme.navCapsuleHeight + controller.systemBottomInset + Theme.navBottomGap

        // Off while the shell takes its first location, so entering on a
        // later tab does not slide there.
        property bool animate: true

        onCurrentIndexChanged: {
            const from = _shownIndex
            _shownIndex = currentIndex
            pill.toIndex = currentIndex
            if (animate && from >= 0) {
                pill.fromIndex = from
                slide.restart()
            } else {
                slide.stop()
                pill.fromIndex = currentIndex
                pill.progress = 1
            }
            if (isTv)
                Qt.callLater(() => bar.focusTab(bar.currentIndex, Qt.OtherFocusReason))
        }
        // The flag usually arrives after the first frame.
        onIsTvChanged: if (isTv) Qt.callLater(() => bar.focusTab(bar.currentIndex, Qt.OtherFocusReason))
        Component.onCompleted: {
            _shownIndex = currentIndex
            pill.fromIndex = currentIndex
            pill.toIndex = currentIndex
            pill.progress = 1
            if (isTv)
                Qt.callLater(() => bar.focusTab(bar.currentIndex, Qt.OtherFocusReason))
        }

        PillLayout {
            id: pill
            objectName: "pillLayout"
            barWidth: capsule.width
        }

        NumberAnimation {
            id: slide
            objectName: "pillSlide"
            target: pill
            property: "progress"
            from: 0
            to: 1
            duration: Theme.tabSlideMs
        }

        Item {
            id: capsule
            objectName: "tabCapsule"
            // Full width on a narrow window; on a wide one a centred bar keeps
            // the tabs within reach of each other.
            x: (bar.width - width) / 2
            y: 0
            width: Math.min(bar.width - 2 * Theme.navSideMargin, Theme.navMaxWidth)
            height: Theme.navCapsuleHeight

            // The blurred screen behind the capsule. Shader effects need a
            // GPU; on the software renderer the capsule's fill alone keeps it
            // legible, and none of the blur's layers is made.
            Loader {
                id: frosted
                anchors.fill: parent
                active: bar.backdrop !== null && GraphicsInfo.api !== GraphicsInfo.Software
                source: "widgets/FrostedBackdrop.qml"
                onLoaded: {
                    item.backdrop = Qt.binding(() => bar.backdrop)
                    item.origin = Qt.binding(() => Qt.point(bar.x + capsule.x, bar.y + capsule.y))
                    item.still = Qt.binding(() => bar.backdropStill)
                }
            }

            Rectangle {
                anchors.fill: parent
                radius: height / 2
                color: Theme.navCapsule
                border.width: 1
                border.color: Theme.navCapsuleOutline
            }

            Rectangle {
                objectName: "pill"
                x: pill.left
                y: pill.top
                width: pill.width
                height: pill.height
                radius: pill.radius
                color: Theme.navPill
                border.width: 1
                border.color: Theme.navPillOutline
            }

            // What a screen reader meets: a page tab list of four page tabs,
            // the current one selected.
            Item {
                anchors.fill: parent
                Accessible.role: Accessible.PageTabList
                Repeater {
                    id: tabs
                    model: controller.tabs
                    NavItem {
                        required property int index
                        required property var modelData
                        objectName: "tab" + index
                        x: index * width
                        width: capsule.width / 4
                        height: capsule.height
                        isTv: bar.isTv
                        glyph: modelData.icon
                        label: modelData.label
                        selected: index === bar.currentIndex
                        onTapped: bar.tabTapped(index)
                        onMoveLeft: if (index > 0) bar.focusTab(index - 1, Qt.TabFocusReason)
                        onMoveRight: if (index < 3) bar.focusTab(index + 1, Qt.TabFocusReason)
                    }
                }
            }
        }
    }

    // One tab: icon over label, red when selected. Keyboard focus comes only
    // from keys (arrows, Tab, back), never from a click, so a click does not
    // arm the back action's second step. A tab button, because a plain
    // control resets its accessible role once accessibility comes on: a
    // screen reader would meet a nameless filler instead of a page tab.
    component NavItem: T.TabButton {
        id: tab

        property bool isTv: false
        property string glyph
        property string label
        property bool selected: false
        readonly property bool hasFocus: activeFocus
        readonly property color tint: selected ? Theme.accent : Theme.tabIdle

        signal tapped()
        signal moveLeft()
        signal moveRight()

        focusPolicy: Qt.TabFocus
        hoverEnabled: false
        // Selection follows the location, never a press of the button itself.
        checkable: false
        padding: 0
        text: label
        Accessible.name: label
        Accessible.selected: selected
        Accessible.onPressAction: tab.tapped()

        background: Item {
            Rectangle {
                objectName: "tvFocusHighlight"
                anchors.fill: parent
                anchors.leftMargin: 3
                anchors.rightMargin: 3
                anchors.topMargin: 4
                anchors.bottomMargin: 4
                radius: Theme.radius
                visible: tab.isTv && tab.hasFocus
                color: Theme.navTvFocusFill
                border.width: 2
                border.color: Theme.accent
            }
            // Keyboard focus off a television.
            Rectangle {
                objectName: "keyboardFocusRing"
                anchors.fill: parent
                anchors.leftMargin: 3
                anchors.rightMargin: 3
                anchors.topMargin: 4
                anchors.bottomMargin: 4
                radius: Theme.radius
                visible: !tab.isTv && tab.visualFocus
                color: "transparent"
                border.width: Theme.raisedFocusOutlineWidth
                border.color: Theme.raisedFocusOutline
            }
        }

        contentItem: Item {
            Column {
                anchors.centerIn: parent
                spacing: 2
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    textFormat: Text.PlainText
                    text: tab.glyph
                    font.family: tab.selected ? Theme.iconFont : Theme.iconFontOutlined
                    font.pixelSize: 22
                    color: tab.tint
                }
                Text {
                    objectName: "tabLabel"
                    anchors.horizontalCenter: parent.horizontalCenter
                    textFormat: Text.PlainText
                    text: tab.label
                    font.pixelSize: 10
                    font.weight: tab.selected ? Font.DemiBold : Font.Normal
                    font.letterSpacing: -0.3
                    color: tab.tint
                    maximumLineCount: 1
                    wrapMode: Text.NoWrap
                }
            }
        }

        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: tab.tapped()
        }

        // Key-down only; repeats, releases and other keys travel on.
        Keys.onPressed: event => {
            if (event.isAutoRepeat)
                return
            switch (event.key) {
            case Qt.Key_Left:
                tab.moveLeft()
                event.accepted = true
                break
            case Qt.Key_Right:
                tab.moveRight()
                event.accepted = true
                break
            case Qt.Key_Select:
            case Qt.Key_Enter:
            case Qt.Key_Return:
                tab.tapped()
                event.accepted = true
                break
            }
        }
    }
}
