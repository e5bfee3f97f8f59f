import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Shapes
import Corvane

// "/locations": where to connect. The automatic choice on top, then the
// servers grouped into locations with their latency, the reserve servers
// apart; an offline view while the list cannot be loaded.
FocusScope {
    id: root
    objectName: "locationsScreen"

    // On a wide window the list keeps a readable column in the middle.
    readonly property real columnWidth: Math.min(width, 760)
    readonly property real columnX: Math.round((width - columnWidth) / 2)

    LocationsController {
        id: ctl
        onNavigateRequested: location => Router.go(location)
        onNoticeRequested: text => ctl.showFloatingNotice(root, text)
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
            anchors.leftMargin: root.columnX + 20
            anchors.verticalCenter: parent.verticalCenter
            text: "Локации"
            color: Theme.textPrimary
            font.pixelSize: 24
            font.weight: Font.Bold
        }

        AppButton {
            id: refreshButton
            objectName: "refreshButton"
            variant: "icon"
            anchors.right: parent.right
            anchors.rightMargin: root.columnX + 12
            anchors.verticalCenter: parent.verticalCenter
            icon: "refresh"
            accessibleName: "Обновить"
            onClicked: ctl._refresh(true)
            KeyNavigation.down: ctl.view === "list" ? autoEntry : ctl.view === "offline" ? retryButton : null
        }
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

        // _buildOfflineStub
        Column {
            id: offlineStub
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
                color: Theme.textPrimary
                font.pixelSize: 18
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
            }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: "Список серверов загрузится\nавтоматически при появлении сети"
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
                icon: "refresh"
                text: "Повторить"
                anchors.horizontalCenter: parent.horizontalCenter
                onClicked: ctl._refresh(false)
                KeyNavigation.up: refreshButton
            }
        }

        // The list: the automatic entry stays on top; the rest scrolls.
        Item {
            id: listPane
            anchors.fill: parent
            visible: ctl.view === "list"

            ServerTile {
                id: autoEntry
                objectName: "autoEntry"
                x: root.columnX
                width: root.columnWidth
                anchors.top: parent.top
                isAuto: true
                title: ctl.autoTile.title
                subtitle: ctl.autoTile.subtitle
                selected: ctl.autoTile.selected
                badgeKind: ctl.autoTile.badgeKind
                badgeText: ctl.autoTile.badgeText
                badgeTone: ctl.autoTile.badgeTone
                highlighted: activeFocus
                activeFocusOnTab: true
                onTapped: ctl.chooseAuto()
                KeyNavigation.up: refreshButton
                KeyNavigation.down: list
                Keys.onPressed: event => {
                    if (root.isActivation(event)) {
                        event.accepted = true
                        ctl.chooseAuto()
                    }
                }
            }

            Rectangle {
                id: autoDivider
                x: root.columnX
                width: root.columnWidth
                anchors.top: autoEntry.bottom
                height: 1
                color: Theme.outline
            }

            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.top: autoDivider.bottom
                anchors.topMargin: 32
                visible: list.count === 0
                text: "Нет доступных серверов"
                color: Theme.textMuted
                font.pixelSize: 14
            }

            ListView {
                id: list
                objectName: "serverList"
                Accessible.role: Accessible.List
                Accessible.name: "Серверы"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: autoDivider.bottom
                anchors.bottom: parent.bottom
                clip: true
                // Rows are made as they scroll into view. They are not reused:
                // a pooled row stays "visible" where it was, and automation
                // and accessibility would still read it.
                model: ctl.model
                boundsBehavior: Flickable.StopAtBounds
                // Room for the floating tab bar over the end of the list.
                bottomMargin: Theme.navBarHeight + 24
                activeFocusOnTab: true
                keyNavigationEnabled: false
                currentIndex: 0
                ScrollBar.vertical: ScrollBar {}

                function move(step) {
                    let i = currentIndex + step
                    while (i >= 0 && i < count && ctl.model.isHeading(i))
                        i += step
                    if (i < 0) {
                        autoEntry.forceActiveFocus(Qt.BacktabFocusReason)
                        return
                    }
                    if (i >= count)
                        return
                    currentIndex = i
                    reveal(i)
                }

                // Scrolls the row into view, above the floating tab bar.
                function reveal(i) {
                    positionViewAtIndex(i, ListView.Contain)
                    const item = itemAtIndex(i)
                    if (!item)
                        return
                    const bottom = item.y + item.height - (contentY + height - bottomMargin)
                    if (bottom > 0)
                        contentY += bottom
                }

                onActiveFocusChanged: {
                    if (activeFocus && ctl.model.isHeading(currentIndex))
                        move(1)
                }

                Keys.onPressed: event => {
                    if (event.key === Qt.Key_Up) {
                        move(-1)
                    } else if (event.key === Qt.Key_Down) {
                        move(1)
                    } else if (event.key === Qt.Key_Right) {
                        if (ctl.model.isGroup(currentIndex) && !ctl.model.isExpanded(currentIndex))
                            ctl.toggleRow(currentIndex)
                    } else if (event.key === Qt.Key_Left) {
                        const g = ctl.model.groupRowOf(currentIndex)
                        if (ctl.model.isExpanded(g)) {
                            currentIndex = g
                            ctl.toggleRow(g)
                            reveal(g)
                        }
                    } else if (root.isActivation(event)) {
                        if (!event.isAutoRepeat)
                            ctl.chooseRow(currentIndex)
                    } else {
                        return
                    }
                    event.accepted = true
                }

                delegate: Item {
                    id: row
                    required property int index
                    required property string kind
                    required property string groupKey
                    required property string flagCode
                    required property string title
                    required property string subtitle
                    required property bool selected
                    required property string badgeKind
                    required property string badgeText
                    required property string badgeTone
                    required property bool youtube
                    required property bool expandable
                    required property bool expanded

                    width: ListView.view.width
                    height: kind === "heading" ? 48 : tile.height

                    Text {
                        visible: row.kind === "heading"
                        anchors.left: parent.left
                        anchors.leftMargin: root.columnX + 20
                        anchors.bottom: parent.bottom
                        anchors.bottomMargin: 10
                        textFormat: Text.PlainText
                        text: row.title
                        color: Theme.textMuted
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        font.letterSpacing: 0.4
                    }

                    ServerTile {
                        id: tile
                        visible: row.kind !== "heading"
                        x: root.columnX
                        width: root.columnWidth
                        indented: row.kind === "server"
                        flagCode: row.flagCode
                        title: row.title
                        subtitle: row.subtitle
                        selected: row.selected
                        badgeKind: row.badgeKind
                        badgeText: row.badgeText
                        badgeTone: row.badgeTone
                        youtube: row.youtube
                        expandable: row.expandable
                        expanded: row.expanded
                        expandName: "expand_" + row.groupKey
                        highlighted: list.activeFocus && row.ListView.isCurrentItem
                        onTapped: {
                            list.currentIndex = row.index
                            ctl.chooseRow(row.index)
                        }
                        onExpandTapped: {
                            list.currentIndex = row.index
                            ctl.toggleRow(row.index)
                        }
                    }
                }
            }
        }
    }

    // Enter, Return, Space or a remote's Select, key-down only.
    function isActivation(event) {
        return !event.isAutoRepeat && (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                                       || event.key === Qt.Key_Space || event.key === Qt.Key_Select)
    }

    // ---- parts ------------------------------------------------------------------------------------

    // The one row type: flag, title and subtitle, then the selection mark, the
    // badge and the expand button on the right.
    component ServerTile: Item {
        id: tileRoot

        property bool isAuto: false
        property bool indented: false
        property string flagCode
        property string title
        property string subtitle
        property bool selected: false
        property string badgeKind: "none"
        property string badgeText
        property string badgeTone: "good"
        property bool youtube: false
        property bool expandable: false
        property bool expanded: false
        property string expandName
        property bool highlighted: false

        signal tapped()
        signal expandTapped()

        implicitHeight: indented ? 60 : 68
        height: implicitHeight
        Accessible.role: Accessible.Button
        Accessible.name: title
        Accessible.onPressAction: tileRoot.tapped()

        readonly property color toneColor: badgeTone === "fair" ? Theme.latencyFair
                                         : badgeTone === "poor" ? Theme.latencyPoor : Theme.latencyGood

        // A server row sits on a faint band under its group.
        Rectangle {
            anchors.fill: parent
            visible: tileRoot.indented
            color: Theme.rowHover
            opacity: 0.6
        }
        Rectangle {
            anchors.fill: parent
            color: mouse.pressed ? Theme.rowPressed : mouse.containsMouse ? Theme.rowHover : "transparent"
        }

        // Keyboard or remote focus.
        Rectangle {
            objectName: "rowFocus"
            anchors.fill: parent
            anchors.leftMargin: 6
            anchors.rightMargin: 6
            anchors.topMargin: 3
            anchors.bottomMargin: 3
            radius: Theme.radiusSmall
            visible: tileRoot.highlighted
            color: Theme.tvFocusableFill
            border.width: 2
            border.color: Theme.accent
        }

        MouseArea {
            id: mouse
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: tileRoot.tapped()
        }

        // Flag.
        Item {
            id: flag
            anchors.left: parent.left
            anchors.leftMargin: tileRoot.indented ? 44 : 20
            anchors.verticalCenter: parent.verticalCenter
            width: 36
            height: 36

            // Video server: a red rounded square with a white play icon.
            Rectangle {
                anchors.centerIn: parent
                width: 32
                height: 24
                radius: 6
                visible: tileRoot.youtube
                color: Theme.accent
                Text {
                    anchors.centerIn: parent
                    text: "play_arrow"
                    font.family: Theme.iconFont
                    font.pixelSize: 20
                    color: Theme.textPrimary
                }
            }

            // Country: the picture, and the code in its place until it shows.
            Rectangle {
                anchors.centerIn: parent
                width: 32
                height: 24
                radius: 3
                visible: !tileRoot.youtube && tileRoot.flagCode !== ""
                color: Theme.cardRaised
                border.width: 1
                border.color: Theme.outline
                Text {
                    anchors.centerIn: parent
                    visible: flagImage.status !== Image.Ready
                    textFormat: Text.PlainText
                    text: tileRoot.flagCode.toUpperCase()
                    color: Theme.textSecondary
                    font.pixelSize: 11
                    font.weight: Font.DemiBold
                }
                Image {
                    id: flagImage
                    anchors.fill: parent
                    anchors.margins: 1
                    source: parent.visible ? "qrc:/assets/flags/" + tileRoot.flagCode + ".svg" : ""
                    sourceSize.width: 64
                    sourceSize.height: 48
                    fillMode: Image.PreserveAspectCrop
                    asynchronous: true
                    smooth: true
                }
            }

            // Automatic entry: a bolt painted gold to orange.
            Rectangle {
                anchors.centerIn: parent
                width: 36
                height: 36
                radius: 18
                visible: tileRoot.isAuto
                color: Theme.card
                border.width: 1
                border.color: Theme.outline
                Shape {
                    anchors.centerIn: parent
                    width: 24
                    height: 24
                    layer.enabled: true
                    layer.samples: 4
                    ShapePath {
                        strokeWidth: -1
                        fillGradient: LinearGradient {
                            x1: 12
                            y1: 2
                            x2: 12
                            y2: 22
                            GradientStop {
                                position: 0
                                color: Theme.boltGold
                            }
                            GradientStop {
                                position: 1
                                color: Theme.boltOrange
                            }
                        }
                        PathSvg {
                            path: "M 7 2 L 7 13 L 10 13 L 10 22 L 17 10 L 13 10 L 17 2 Z"
                        }
                    }
                }
            }
        }

        // Title and subtitle.
        Column {
            anchors.left: flag.right
            anchors.leftMargin: 14
            anchors.right: trailing.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2

            Text {
                width: parent.width
                textFormat: Text.PlainText
                text: tileRoot.title
                color: Theme.textPrimary
                font.pixelSize: tileRoot.indented ? 15 : 16
                font.weight: tileRoot.indented ? Font.Medium : Font.DemiBold
                elide: Text.ElideRight
            }
            Text {
                width: parent.width
                visible: text !== ""
                textFormat: Text.PlainText
                text: tileRoot.subtitle
                color: Theme.textSecondary
                font.pixelSize: 13
                elide: Text.ElideRight
            }
        }

        // Selection mark, badge, expand button.
        Row {
            id: trailing
            anchors.right: parent.right
            // Rows without an expand button keep its room, so badges line up.
            anchors.rightMargin: tileRoot.expandable ? 8 : 8 + 40 + spacing
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10

            Text {
                objectName: "selectedMark"
                anchors.verticalCenter: parent.verticalCenter
                visible: tileRoot.selected
                text: "check_circle"
                font.family: Theme.iconFont
                font.pixelSize: 22
                color: Theme.latencyGood
            }

            // "онлайн", a latency or "--".
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                visible: tileRoot.badgeKind === "online" || tileRoot.badgeKind === "latency"
                         || tileRoot.badgeKind === "dash"
                width: badgeLabel.implicitWidth + (tileRoot.badgeKind === "dash" ? 0 : 16)
                height: 24
                radius: 12
                color: tileRoot.badgeKind === "dash" ? "transparent"
                     : Qt.rgba(tileRoot.toneColor.r, tileRoot.toneColor.g, tileRoot.toneColor.b, 0.14)
                Text {
                    id: badgeLabel
                    anchors.centerIn: parent
                    textFormat: Text.PlainText
                    text: tileRoot.badgeText
                    color: tileRoot.badgeKind === "dash" ? Theme.textMuted : tileRoot.toneColor
                    font.pixelSize: tileRoot.badgeKind === "dash" ? 15 : 13
                    font.weight: Font.DemiBold
                }
            }

            BusyIndicator {
                objectName: "measuringRing"
                anchors.verticalCenter: parent.verticalCenter
                visible: tileRoot.badgeKind === "measuring"
                running: visible && tileRoot.visible
                width: 22
                height: 22
                padding: 0
                Material.accent: Theme.textSecondary
            }

            Item {
                anchors.verticalCenter: parent.verticalCenter
                visible: tileRoot.expandable
                width: 40
                height: 40

                Rectangle {
                    anchors.fill: parent
                    radius: width / 2
                    color: expandMouse.pressed ? Theme.rowPressed : expandMouse.containsMouse ? Theme.rowHover
                                                                                             : "transparent"
                }
                Text {
                    anchors.centerIn: parent
                    textFormat: Text.PlainText
                    text: tileRoot.expanded ? "expand_less" : "expand_more"
                    font.family: Theme.iconFont
                    font.pixelSize: 24
                    color: Theme.textSecondary
                }
                MouseArea {
                    id: expandMouse
                    objectName: tileRoot.expandName
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: tileRoot.expandTapped()
                }
            }
        }

        Rectangle {
            anchors.left: parent.left
            anchors.leftMargin: tileRoot.isAuto ? 0 : tileRoot.indented ? 44 : 20
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            visible: !tileRoot.isAuto
            color: Theme.divider
        }
    }
}
