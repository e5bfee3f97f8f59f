import QtQuick
import Corvane

// A collapsible card: a header row that toggles, and a body under a hairline
// while expanded. The header is one focus stop; Select, Enter or Space runs
// the tap action. Controls inside the header keep their own taps.
Rectangle {
    id: card

    property bool expanded: false
    property alias headerContent: headerHolder.data
    default property alias bodyContent: bodyHolder.data
    property alias headerObjectName: header.objectName
    property string accessibleName
    readonly property bool headerFocused: header.activeFocus

    signal tapped()

    implicitHeight: column.implicitHeight
    radius: Theme.radius
    color: Theme.card
    border.width: Tv.isTv && header.activeFocus ? 2 : 1
    border.color: Tv.isTv && header.activeFocus ? Theme.accent : Theme.settingsCardBorder

    Column {
        id: column
        width: parent.width

        // A plain item, not a focus scope: a control inside the header (the
        // subscription's sync button) must not take the header's Tab stop.
        Item {
            id: header
            width: parent.width
            height: Math.max(64, headerHolder.childrenRect.height + 24)
            activeFocusOnTab: true
            Accessible.role: Accessible.Button
            Accessible.name: card.accessibleName
            Accessible.onPressAction: card.tapped()

            Rectangle {
                anchors.fill: parent
                anchors.margins: 1
                radius: card.radius
                color: headerMouse.pressed ? Theme.rowPressed : headerMouse.containsMouse ? Theme.rowHover : "transparent"
            }
            // The desktop's keyboard focus: a white ring (the TV gets the red border).
            Rectangle {
                anchors.fill: parent
                radius: card.radius
                color: "transparent"
                border.width: 2
                border.color: Theme.keyFocusRing
                visible: header.activeFocus && !Tv.isTv
            }
            MouseArea {
                id: headerMouse
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: card.tapped()
            }
            Item {
                id: headerHolder
                anchors.left: parent.left
                anchors.leftMargin: 16
                anchors.right: chevron.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                height: childrenRect.height
            }
            Text {
                id: chevron
                anchors.right: parent.right
                anchors.rightMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                text: "expand_more"
                font.family: Theme.iconFont
                font.pixelSize: 24
                color: Theme.textMuted
                rotation: card.expanded ? 180 : 0
                Behavior on rotation {
                    NumberAnimation {
                        duration: Theme.settingsExpandMs
                        easing.type: Easing.InOutQuad
                    }
                }
            }
            Keys.onPressed: event => {
                if (event.isAutoRepeat)
                    return
                if (event.key === Qt.Key_Select || event.key === Qt.Key_Enter || event.key === Qt.Key_Return
                        || event.key === Qt.Key_Space) {
                    event.accepted = true
                    card.tapped()
                }
            }
        }
        Rectangle {
            width: parent.width
            height: 1
            color: Theme.divider
            visible: card.expanded
        }
        Item {
            id: bodyHolder
            width: parent.width
            height: childrenRect.height
            visible: card.expanded
        }
    }
}
